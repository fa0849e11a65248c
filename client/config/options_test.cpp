/*
 * Exercises the option code at three levels. Most tests call parseOptionArgs through the parse
 * helper and compare outcomes, values and exact message texts. The death tests run parseOptions in
 * a child process, because it may end the process, and check the exit status and standard error.
 * The rest feed Options values to applyOptions, or parsed ones to ignoredArgumentsLine, and look
 * at the result.
 */
#include "config/options.h"

#include <gtest/gtest.h>

using namespace nodeclient;

namespace {

using Kind = FlagOutcome::Kind;

// The listing is sorted by option name, not by the order of registration. A bool shows no value
// type, "token-file" shows the back-quoted word of its description as its type, and only "config"
// has a default worth printing. Adding, renaming or rewording an option means changing this text
// too.
const char kUsage[] =
    "Usage of ./node-client:\n"
    "  -base-url string\n    \t\n"
    "  -check\n    \tcheck the configuration, print it with the token masked, and exit\n"
    "  -config string\n    \t (default \"./config.yaml\")\n"
    "  -description string\n    \t\n"
    "  -gateway string\n    \t\n"
    "  -heartbeat-interval int\n    \t\n"
    "  -name string\n    \t\n"
    "  -relay-addr string\n    \t\n"
    "  -tags string\n    \t\n"
    "  -token string\n    \t\n"
    "  -token-file file\n    \tread the node token from file (mode 0600 or stricter)\n"
    "  -tunnel-url string\n    \t\n"
    "  -version\n    \tprint the version and exit\n";

// Taking a vector lets a test pass a braced list and gives the span storage that lasts for the
// whole call.
OptionsParse parse(std::vector<std::string> args) { return parseOptionArgs("./node-client", args); }

}  // namespace

// Mixes the accepted spellings: one dash or two, and the value as the next argument or after "=".
// The token keeps its blanks, and the hexadecimal interval 0x1e is read as 1*16 + 14 = 30.
TEST(Options, ParsesEveryOption) {
  OptionsParse got = parse({"-config", "/etc/n.yaml", "-token", " t ", "--gateway=http://g", "-name", "n",
                            "-description", "d", "-tags", "a,b", "-base-url", "https://h", "-tunnel-url",
                            "wss://h/tunnel", "-heartbeat-interval", "0x1e", "-relay-addr", "127.0.0.1:1"});
  ASSERT_EQ(got.outcome.kind, Kind::Ok) << got.outcome.message;
  const Options& o = got.options;
  EXPECT_EQ(o.ConfigPath, "/etc/n.yaml");
  EXPECT_EQ(o.Token, " t ");
  EXPECT_EQ(o.Gateway, "http://g");
  EXPECT_EQ(o.Name, "n");
  EXPECT_EQ(o.Description, "d");
  EXPECT_EQ(o.Tags, "a,b");
  EXPECT_EQ(o.BaseURL, "https://h");
  EXPECT_EQ(o.TunnelURL, "wss://h/tunnel");
  EXPECT_EQ(o.HeartbeatInterval, 30);
  EXPECT_EQ(o.RelayAddr, "127.0.0.1:1");
}

TEST(Options, DefaultsAndUsage) {
  OptionsParse got = parse({});
  EXPECT_EQ(got.outcome.kind, Kind::Ok);
  EXPECT_EQ(got.options.ConfigPath, "./config.yaml");
  EXPECT_EQ(got.options.Token, "");
  EXPECT_EQ(got.options.HeartbeatInterval, 0);
  EXPECT_EQ(got.usage, kUsage);
}

// The texts are compared whole, so any change of wording in the parser shows up here. "15s" fails
// because the interval is a plain integer without a unit, and the 20-digit number because it
// exceeds the int64 maximum of 9223372036854775807. A help request is its own kind and carries no
// message.
TEST(Options, ProblemLines) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string message;
  } cases[] = {
      {{"-verbose"}, Kind::Error, "flag provided but not defined: -verbose"},
      {{"-token"}, Kind::Error, "flag needs an argument: -token"},
      {{"-heartbeat-interval", "15s"}, Kind::Error, R"(invalid value "15s" for flag -heartbeat-interval: parse error)"},
      {{"-heartbeat-interval=99999999999999999999"}, Kind::Error,
       R"(invalid value "99999999999999999999" for flag -heartbeat-interval: value out of range)"},
      {{"---token=x"}, Kind::Error, "bad flag syntax: ---token=x"},
      {{"--help"}, Kind::Help, ""},
  };
  for (const auto& c : cases) {
    OptionsParse got = parse(c.args);
    EXPECT_EQ(got.outcome.kind, c.kind) << c.args[0];
    EXPECT_EQ(got.outcome.message, c.message) << c.args[0];
  }
}

// The process-ending paths: status and what reaches standard error.
TEST(OptionsDeathTest, ExitStatuses) {
  // argv points into the strings of words, which is this lambda's own copy and so outlives the
  // call. No terminating null pointer is added, because parseOptions goes by argc alone.
  auto run = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    parseOptions(static_cast<int>(argv.size()), argv.data());
  };
  // The pattern is matched against the child's standard error, so it also fixes the order: problem
  // line first, usage after it.
  EXPECT_EXIT(run({"./node-client", "-bogus"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of \\./node-client:\n  -base-url string\n");
  EXPECT_EXIT(run({"./node-client", "-h"}), ::testing::ExitedWithCode(0), "^Usage of \\./node-client:\n");
  // Status 7 would mean that parseOptions returned. Getting 0 proves that it exited by itself on
  // the version request. The version text goes to standard output, which the matcher does not see,
  // hence the empty pattern.
  EXPECT_EXIT(
      {
        run({"./node-client", "--version", "-token", "t"});
        std::exit(7);
      },
      ::testing::ExitedWithCode(0), "");
  // The reverse case: with ordinary options parseOptions has to return, so the exit with 7 is
  // reached.
  EXPECT_EXIT(
      {
        run({"./node-client", "-token", "t"});
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// Every case starts from a fresh copy of file, so one case's overrides cannot leak into the next.
TEST(Options, ApplyOptions) {
  Config file;
  file.Server = {"https://file", "wss://file/tunnel"};
  file.Node = {"file-token", "file-name", "file-desc", {"f1"}};
  file.Gateway.LocalURL = "http://file-gw";
  file.Heartbeat.IntervalSeconds = 20;
  file.Relay.ListenAddr = "127.0.0.1:9";

  {  // empty options and a non-positive interval change nothing
    Config c = file;
    Options o;
    o.HeartbeatInterval = -5;
    applyOptions(o, c);
    EXPECT_EQ(c.Server.BaseURL, "https://file");
    EXPECT_EQ(c.Server.TunnelURL, "wss://file/tunnel");
    EXPECT_EQ(c.Node.Token, "file-token");
    EXPECT_EQ(c.Node.Name, "file-name");
    EXPECT_EQ(c.Node.Description, "file-desc");
    EXPECT_EQ(c.Node.Tags, std::vector<std::string>{"f1"});
    EXPECT_EQ(c.Gateway.LocalURL, "http://file-gw");
    EXPECT_EQ(c.Heartbeat.IntervalSeconds, 20);
    EXPECT_EQ(c.Relay.ListenAddr, "127.0.0.1:9");
  }
  {  // every option set; white space counts as a value and is kept untrimmed
    Config c = file;
    // The values are positional and follow the member order of Options up to RelayAddr, so
    // reordering those members would shift them. The first one, the config path, has no
    // counterpart in Config and is not checked.
    Options o{"ignored.yaml", " ", "http://gw", "n", "d", " a, ,b ", "https://h", "wss://h/t", 3, "\t"};
    applyOptions(o, c);
    EXPECT_EQ(c.Node.Token, " ");
    EXPECT_EQ(c.Gateway.LocalURL, "http://gw");
    EXPECT_EQ(c.Node.Name, "n");
    EXPECT_EQ(c.Node.Description, "d");
    EXPECT_EQ(c.Node.Tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.Server.BaseURL, "https://h");
    EXPECT_EQ(c.Server.TunnelURL, "wss://h/t");
    EXPECT_EQ(c.Heartbeat.IntervalSeconds, 3);
    EXPECT_EQ(c.Relay.ListenAddr, "\t");
  }
  {  // a tags option of blanks and commas only empties the list
    Config c = file;
    Options o;
    o.Tags = " , ";
    applyOptions(o, c);
    EXPECT_TRUE(c.Node.Tags.empty());
  }
}

// A bool option takes a value only after "=". In the first case "-token" is therefore parsed as an
// option of its own and receives "t".
TEST(Options, VersionTakesNoValue) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    bool version;
    std::string token;
  } cases[] = {
      {{"-version", "-token", "t"}, Kind::Ok, true, "t"},  // the next argument is not its value
      {{"--version=false"}, Kind::Ok, false, ""},
      {{"-version=T"}, Kind::Ok, true, ""},
      {{"-version=maybe"}, Kind::Error, false, ""},
  };
  for (const auto& c : cases) {
    OptionsParse got = parse(c.args);
    EXPECT_EQ(got.outcome.kind, c.kind) << c.args[0];
    // After an error the parsed values carry no meaning, so only the kind is compared.
    if (c.kind != Kind::Ok) continue;
    EXPECT_EQ(got.options.Version, c.version) << c.args[0];
    EXPECT_EQ(got.options.Token, c.token) << c.args[0];
  }
  EXPECT_EQ(parse({"-version=maybe"}).outcome.message, R"(invalid boolean value "maybe" for -version: parse error)");
}

// Parsing stops at the first plain word or at "--", so a token option behind it is never read and
// would otherwise appear in the log with its value. A fully parsed command line, or a "--" with
// nothing after it, gives an empty line.
TEST(Options, IgnoredArgumentsAreNamedWithTheTokenHidden) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-token", "t"}, ""},
      {{"run", "-token", "T"}, R"(ignoring arguments after "run": -token ***)"},
      {{"run", "--token=T", "-name", "n"}, R"(ignoring arguments after "run": --token=*** -name n)"},
      {{"run"}, R"(ignoring argument "run")"},
      {{"-name", "n", "--", "-token", "T", "x"}, R"(ignoring arguments after "--": -token *** x)"},
      {{"--"}, ""},
      {{"run", "-token"}, R"(ignoring arguments after "run": -token)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ignoredArgumentsLine(parse(c.args).options), c.line) << c.args[0];
}
