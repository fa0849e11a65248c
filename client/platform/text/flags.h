#pragma once
// A set of named command-line flags holding text or signed 64-bit integer values.
//
// Syntax: "-name value", "-name=value", with one or two dashes. Parsing stops at the first argument that
// is not a flag ("-" alone counts as one) or after a lone "--", which is consumed. A flag given twice keeps
// its last value. Integers take an optional sign and a base prefix (see parseInt64). The names "h" and
// "help", when not defined, ask for help. The set never prints and never exits: parse() reports what
// happened and usage() gives the listing for the caller to show.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nodeclient {

struct FlagOutcome {
  enum class Kind { Ok, Help, Error };
  Kind kind = Kind::Ok;
  std::string message;  // for Error: the one line naming the problem, without line break
};

class FlagSet {
 public:
  // name: the program path shown in the usage listing's first line; empty gives "Usage:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag. The returned pointer holds the default until parse() sets the flag and stays valid
  // as long as the set. A name must be non-empty, must not begin with "-" and must not contain "=", and
  // may be defined once only; breaking that is a programming error and aborts.
  // In the description, a word in back quotes names the value in the usage listing ("read `file`").
  const std::string* addString(const std::string& name, std::string defaultValue, std::string description);
  const int64_t* addInt(const std::string& name, int64_t defaultValue, std::string description);
  // A flag that takes no value ("-version"), or "=true"/"=false" and the other spellings of a boolean.
  const bool* addBool(const std::string& name, bool defaultValue, std::string description);

  // Parses the arguments that follow the program path.
  FlagOutcome parse(std::span<const std::string> args);

  // The arguments behind the point where parsing stopped, the argument that stopped it first (a lone
  // "--" is not among them).
  const std::vector<std::string>& remaining() const { return remaining_; }
  // True when a lone "--" stopped the parsing.
  bool stoppedAtDashes() const { return stoppedAtDashes_; }

  // "Usage of NAME:\n", then for each flag in ascending byte order of names "  -name kind" and a line
  // of four blanks, a tab and the description, followed by " (default ...)" for a default that is not
  // empty or zero (a text default quoted).
  std::string usage() const;

 private:
  struct Flag {
    std::variant<std::string, int64_t, bool> value;
    std::string defaultText;  // the default as shown in the listing
    std::string description;
  };
  Flag& define(const std::string& name, Flag flag);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // node-based: values keep their addresses
  std::vector<std::string> remaining_;
  bool stoppedAtDashes_ = false;
};

}  // namespace nodeclient
