#pragma once
// The program's command-line options and how they override the configuration file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/text/flags.h"

namespace nodeclient {

struct Options {
  std::string ConfigPath = "./config.yaml";  // "config"
  std::string Token;                         // "token"
  std::string Gateway;                       // "gateway"
  std::string Name;                          // "name"
  std::string Description;                   // "description"
  std::string Tags;                          // "tags"
  std::string BaseURL;                       // "base-url"
  std::string TunnelURL;                     // "tunnel-url"
  int64_t HeartbeatInterval = 0;             // "heartbeat-interval"
  std::string RelayAddr;                     // "relay-addr"
  bool Version = false;                      // "version": print the version and exit
  std::string TokenFile;                     // "token-file": read the token from this file
  bool Check = false;                        // "check": check the configuration and exit

  // What the parser did not read: the argument it stopped at and everything after it, or what
  // followed a lone "--".
  std::vector<std::string> Ignored;
  bool StoppedAtDashes = false;
};

// The startup line naming the ignored arguments, with the value of a token option shown as "***";
// empty when nothing was ignored.
std::string ignoredArgumentsLine(const Options& options);

struct OptionsParse {
  FlagOutcome outcome;  // Ok, Help, or Error with the line naming the problem
  Options options;      // the parsed values (meaningful for Ok)
  std::string usage;    // the usage listing
};

// Parses the arguments after the program path; program is the path shown in the usage listing.
// Writes nothing and never exits.
OptionsParse parseOptionArgs(std::string_view program, std::span<const std::string> args);

// Parses the process's command line. On a bad option writes the problem line and the usage listing to
// standard error and exits with status 2; on a help request ("-h", "-help") writes the usage listing and
// exits with status 0; with "-version" prints versionText() to standard output and exits with 0.
Options parseOptions(int argc, char** argv);

// "node-client 1.0.0", then a line with the commit and the build date.
std::string versionText();

// Lays the options over the file's values: each text option that is not empty (untrimmed) replaces its
// field, "tags" as the list splitTags makes of it; "heartbeat-interval" only when above 0. "config" is
// not a field.
void applyOptions(const Options& options, Config& config);

}  // namespace nodeclient
