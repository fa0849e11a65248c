/*
 * Keeps flag definitions in a map ordered by name, fills their values from an argument list and
 * renders the usage listing. The add functions go through define() and hand out a pointer into the
 * stored variant, so parse() has to write into the alternative already held. A flag must be
 * defined before parse() meets it, since an unknown name other than the help names ends the
 * parsing with an error. Values set before an error stay set, while the listing works from the
 * default's text and so does not change with parsing.
 */
#include "platform/text/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/text/numbers.h"
#include "platform/text/quote.h"

namespace nodeclient {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(const std::string& name, Flag flag) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag %s has an invalid name\n", quoteString(name).c_str());
    std::abort();
  }
  auto [it, inserted] = flags_.emplace(name, std::move(flag));
  if (!inserted) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  return it->second;
}

const std::string* FlagSet::addString(const std::string& name, std::string defaultValue,
                                      std::string description) {
  // Copied before defaultValue is moved into the flag: the listing needs the default even after
  // parse() has overwritten the value.
  std::string shown = defaultValue;
  Flag& flag = define(name, Flag{std::move(defaultValue), std::move(shown), std::move(description)});
  return &std::get<std::string>(flag.value);
}

const int64_t* FlagSet::addInt(const std::string& name, int64_t defaultValue, std::string description) {
  Flag& flag = define(name, Flag{defaultValue, std::to_string(defaultValue), std::move(description)});
  return &std::get<int64_t>(flag.value);
}

const bool* FlagSet::addBool(const std::string& name, bool defaultValue, std::string description) {
  Flag& flag = define(name, Flag{defaultValue, defaultValue ? "true" : "false", std::move(description)});
  return &std::get<bool>(flag.value);
}

namespace {

// Accepts just these spellings, so "tRUE", "yes" and the empty text of "-name=" give nullopt.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

FlagOutcome FlagSet::parse(std::span<const std::string> args) {
  using Kind = FlagOutcome::Kind;
  size_t i = 0;
  // Reads i at the time of the call, so remaining_ begins with the offending argument itself after
  // a syntax error, where i has not moved yet, but behind the flag and the value it took after
  // later errors or a request for help.
  auto finish = [&](FlagOutcome outcome) {
    remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return outcome;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        stoppedAtDashes_ = true;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish({Kind::Error, "bad flag syntax: " + arg});
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    // The first '=' splits, so "-text=a=b" gives "a=b", and "-text=" gives an empty value that
    // still counts as one and keeps the next argument from being taken.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached just when the lookup fails, so a defined "help" is an ordinary flag. The value was
      // cut off above, so "--help=1" asks for help too.
      if (name == "help" || name == "h") return finish({Kind::Help, ""});
      return finish({Kind::Error, "flag provided but not defined: -" + std::string(name)});
    }
    Flag& flag = it->second;
    // A boolean does not take the next argument: in "-b false" it becomes true, and "false" then
    // stops the parsing as the first non-flag.
    if (auto* boolean = std::get_if<bool>(&flag.value)) {  // takes no value of its own
      auto parsed = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!parsed)
        return finish({Kind::Error, "invalid boolean value " + quoteString(value) + " for -" + std::string(name) +
                                        ": parse error"});
      *boolean = *parsed;
      continue;
    }
    if (!hasValue && i < args.size()) {  // the next argument is the value, whatever it looks like
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return finish({Kind::Error, "flag needs an argument: -" + std::string(name)});
    if (auto* text = std::get_if<std::string>(&flag.value)) {
      *text = value;
    } else {
      auto number = parseInt64(value);
      if (!number) {
        const char* why = number.error() == NumberError::Range ? "value out of range" : "parse error";
        return finish({Kind::Error, "invalid value " + quoteString(value) + " for flag -" + std::string(name) +
                                        ": " + why});
      }
      std::get<int64_t>(flag.value) = *number;
    }
  }
  return finish({Kind::Ok, ""});
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    bool isText = std::holds_alternative<std::string>(flag.value);
    bool isBool = std::holds_alternative<bool>(flag.value);
    // A back-quoted word in the description names the value; otherwise the kind does (a boolean has none).
    std::string description = flag.description;
    std::string valueName = isText ? "string" : isBool ? "" : "int";
    if (size_t open = description.find('`'); open != std::string::npos) {
      if (size_t close = description.find('`', open + 1); close != std::string::npos) {
        valueName = description.substr(open + 1, close - open - 1);
        // The later quote goes first, because erasing at open would shift close. In "read `path`
        // now" the quotes are at 5 and 10, and the name is the 4 characters from 6.
        description.erase(close, 1);
        description.erase(open, 1);
      }
    }
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter flag without a value name keeps its description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : description) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    bool isZero = isText ? flag.defaultText.empty() : isBool ? flag.defaultText == "false" : flag.defaultText == "0";
    if (!isZero) line += " (default " + (isText ? quoteString(flag.defaultText) : flag.defaultText) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace nodeclient
