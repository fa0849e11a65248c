/*
 * Exercises loadStartupConfig and the functions that judge and print its result, using real files
 * in a temporary directory. The fixture's load runs a start with the console turned off and
 * returns the error text, so cases become table rows of options, wanted error and wanted origin.
 * Modes and access lists are set on the files for real, because the privacy rule depends on what
 * the system reports for them.
 */
#include "config/startup.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <gtest/gtest.h>

using namespace nodeclient;

namespace fs = std::filesystem;

namespace {

// Gives each test its own directory, so files of fixed names such as token.txt cannot leak from
// one test into another.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/startup_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the content is written
  // before chmod runs. Setting the mode last makes it exact whatever the umask, and lets a 0400
  // file be filled before it becomes read-only.
  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A start with the console never asked (as "-check" when check is set); gives the error text (empty
  // on success) and the warnings.
  std::string load(Options options, StartupConfig* out = nullptr, std::vector<std::string>* warnings = nullptr,
                   bool check = false) {
    // A test that names no file gets a path that does not exist, so a config.yaml in the working
    // directory cannot change the outcome.
    if (options.ConfigPath == "./config.yaml") options.ConfigPath = (dir_ / "absent.yaml").string();
    StartupSteps steps{.tokenPath = (dir_ / "token.txt").string(), .mayPrompt = false, .check = check,
                       .warn = [warnings](const std::string& line) {
                         // The pointer is captured, so lines land in the caller's own vector, and
                         // a null one discards them.
                         if (warnings) warnings->push_back(line);
                       }};
    auto loaded = loadStartupConfig(options, steps);
    if (!loaded) return loaded.error().message;
    // Written on success only; after an error the caller's StartupConfig keeps what it had.
    if (out) *out = *loaded;
    return "";
  }

  fs::path dir_;
};

}  // namespace

// Where the token comes from, and the rule that a named token file is private to its owner.
TEST_F(StartupTest, TokenSourcesAndTheTokenFileRule) {
  // 0640, 0604 and 0620 each add one bit to 0600: the two read bits must refuse, the group write
  // bit must not. The padding in the first file shows that the token is trimmed.
  std::string good = write("good", "  s3cret\n", 0600);
  std::string ownerOnly = write("owner-only", "s3cret", 0400);
  std::string groupRead = write("group-read", "s3cret", 0640);
  std::string otherRead = write("other-read", "s3cret", 0604);
  std::string groupWrite = write("group-write", "s3cret", 0620);
  std::string empty = write("empty", " \n", 0600);
  std::string cfgBoth = write("both.yaml", "node:\n  token: a\n  tokenFile: " + good + "\n", 0600);
  std::string cfgFile = write("file.yaml", "node:\n  tokenFile: " + good + "\n", 0600);
  std::string cfgToken = write("token.yaml", "node:\n  token: fromfile\n", 0600);
  std::string absent = (dir_ / "absent").string();
  // Rows that expect an error stop at wantError, leaving the last two fields empty. "option over
  // file key" shows one source winning over another, while the two "both" rows show the pairs that
  // are refused: two options, or two keys of one file.
  struct Case {
    std::string name, config, token, tokenFile, wantError, wantToken, wantOrigin;
  } cases[] = {
      {"option", "", "T", "", "", "T", "-token"},
      {"token file option", "", "", good, "", "s3cret", "-token-file " + good},
      {"read-only for the owner", "", "", ownerOnly, "", "s3cret", "-token-file " + ownerOnly},
      {"group may write, not read", "", "", groupWrite, "", "s3cret", "-token-file " + groupWrite},
      {"option over file key", cfgToken, "", good, "", "s3cret", "-token-file " + good},
      {"file key", cfgFile, "", "", "", "s3cret", "node.tokenFile " + good + " in " + cfgFile},
      {"file token", cfgToken, "", "", "", "fromfile", "node.token in " + cfgToken},
      {"group may read", "", "", groupRead,
       "-token-file " + groupRead + ": token file " + groupRead + " is readable by group or others (mode 0640); chmod 600 " + groupRead},
      {"others may read", "", "", otherRead,
       "-token-file " + otherRead + ": token file " + otherRead + " is readable by group or others (mode 0604); chmod 600 " + otherRead},
      {"empty", "", "", empty, "-token-file " + empty + ": token file " + empty + " is empty"},
      {"missing", "", "", absent, "-token-file " + absent + ": open " + absent + ": no such file or directory"},
      {"a directory", "", "", dir_.string(), "-token-file " + dir_.string() + ": token file " + dir_.string() + " is not a regular file"},
      {"both options", "", "T", good, "-token and -token-file are both given; keep one (-token-file keeps the token out of the process list)"},
      {"both file keys", cfgBoth, "", "", "configuration file " + cfgBoth + ": node.token and node.tokenFile are both set; keep one"},
  };
  for (const auto& c : cases) {
    Options o;
    if (!c.config.empty()) o.ConfigPath = c.config;
    o.Token = c.token;
    o.TokenFile = c.tokenFile;
    StartupConfig got;
    EXPECT_EQ(load(o, &got), c.wantError) << c.name;
    if (!c.wantError.empty()) continue;
    EXPECT_EQ(got.rt.Token, c.wantToken) << c.name;
    EXPECT_EQ(got.origins.Token, c.wantOrigin) << c.name;
  }
}

TEST_F(StartupTest, CheckWithoutTokenFailsInsteadOfAsking) {
  Options o;
  // No source at all: default options, no configuration file and no token.txt yet. The text is
  // matched in parts because its middle names the temporary path.
  std::string err = load(o);
  EXPECT_TRUE(err.starts_with("node token is required (none given")) << err;
  EXPECT_NE(err.find("a start would ask on the console"), std::string::npos) << err;
  // token.txt beside the executable is read as a start reads it.
  write("token.txt", "fromtxt\n", 0600);
  StartupConfig got;
  EXPECT_EQ(load(o, &got), "");
  EXPECT_EQ(got.origins.Token, "token file " + (dir_ / "token.txt").string());
}

TEST_F(StartupTest, WarnsWhenTheFileHoldingTheTokenIsNotPrivate) {
  struct Case {
    std::string content;
    mode_t mode;
    bool warn;
  } cases[] = {
      {"node:\n  token: t\n", 0644, true},
      {"node:\n  token: t\n", 0640, true},
      {"node:\n  token: t\n", 0600, false},
      {"node:\n  token: \" \"\nserver:\n  baseUrl: http://h\n", 0644, false},  // no token in it
  };
  for (const auto& c : cases) {
    std::string path = write("c.yaml", c.content, c.mode);
    Options o;
    o.ConfigPath = path;
    o.Token = "opt";  // the warning is about the file, whichever token is used
    std::vector<std::string> warnings;
    EXPECT_EQ(load(o, nullptr, &warnings), "");
    // Has to stop the test on a mismatch, because warnings[0] is read next.
    ASSERT_EQ(warnings.size(), c.warn ? 1u : 0u) << c.content << " " << c.mode;
    if (c.warn) {
      EXPECT_TRUE(warnings[0].starts_with("warning: configuration file " + path + " holds the node token")) << warnings[0];
    }
  }
}

TEST_F(StartupTest, OriginsAndTheCheckReport) {
  // The file and one option together give the report several kinds of origin: the base URL from
  // the file, the tunnel derived from it, the gateway from the option, and the relay default,
  // since a listenAddr of " " does not count as a value.
  std::string cfg = write("c.yaml",
                          "server:\n  baseUrl: https://hub.example/\nheartbeat:\n  intervalSeconds: 20\n"
                          "relay:\n  listenAddr: \" \"\nnode:\n  token: abcdef\n  bogus: 1\n",
                          0600);
  Options o;
  o.ConfigPath = cfg;
  o.Gateway = "http://127.0.0.1:9/";
  StartupConfig got;
  std::vector<std::string> warnings;
  // A start passes over the unknown key without a word; -check reports it.
  ASSERT_EQ(load(o, &got, &warnings), "");
  EXPECT_EQ(warnings, std::vector<std::string>{});
  // Reuses the vector the first load left empty, so what is compared next comes from this load
  // alone.
  ASSERT_EQ(load(o, &got, &warnings, true), "");
  EXPECT_EQ(warnings, std::vector<std::string>{"configuration file " + cfg + ": unknown key \"node.bogus\" ignored"});
  std::string report = checkReport(got);
  EXPECT_EQ(report, "config file: " + cfg + "\n"
                    "baseUrl: https://hub.example  [server.baseUrl in " + cfg + "]\n"
                    "tunnelUrl: wss://hub.example/tunnel  [derived from server.baseUrl in " + cfg + "]\n"
                    "token: *** (6 characters)  [node.token in " + cfg + "]\n"
                    "gateway: http://127.0.0.1:9  [-gateway]\n"
                    "heartbeatSeconds: 20  [heartbeat.intervalSeconds in " + cfg + "]\n"
                    "relayAddr: 127.0.0.1:18790  [default]\n"
                    "configuration OK\n");
  EXPECT_EQ(report.find("abcdef"), std::string::npos);
  EXPECT_TRUE(configProblems(got).empty());

  // A YAML error names the file.
  std::string bad = write("bad.yaml", "server: [\n", 0600);
  o.ConfigPath = bad;
  EXPECT_TRUE(load(o).starts_with("configuration file " + bad + ": yaml: ")) << load(o);
}

// A blank required value refuses the start with its line exactly; -check says where it came from.
TEST_F(StartupTest, BlankValuesAreTheStartsLinesAndCheckNamesTheirOrigin) {
  // Quoted so that YAML keeps the space: an empty value would be replaced by the default and
  // nothing would be refused.
  std::string cfg = write("c.yaml", "server:\n  baseUrl: \" \"\n", 0600);
  // The check text is the start's line plus the origin. With the tunnel "/" the blank base is
  // derived from it and stripping the slash leaves nothing, so the refusal points at -tunnel-url,
  // not at -base-url. Designated initialisers have to follow the order of the members in Options.
  struct Case {
    Options options;
    std::string start, check;
  } cases[] = {
      {{.Token = "t", .BaseURL = " "}, "baseUrl is required", "baseUrl is required (-base-url is blank)"},
      {{.ConfigPath = cfg, .Token = "t"}, "baseUrl is required", "baseUrl is required (server.baseUrl in " + cfg + " is blank)"},
      {{.Token = "t", .BaseURL = " ", .TunnelURL = "/"}, "baseUrl is required",
       "baseUrl is required (derived from -tunnel-url, which leaves nothing)"},
      {{.Token = " "}, "node token is required", "node token is required (-token is blank)"},
      {{.Token = "t", .Gateway = " "}, "gateway localUrl is required", "gateway localUrl is required (-gateway is blank)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.options), c.start);
    EXPECT_EQ(load(c.options, nullptr, nullptr, true), c.check);
  }
}

// What a start lets through but would fail at every use: -check and a reload refuse the first of it, a
// start warns about each and goes on.
TEST_F(StartupTest, UnusableValuesAreNamedWithTheirOrigin) {
  // count is 2 where a bad base also spoils the tunnel URL derived from it: not-a-url becomes
  // not-a-url/tunnel, which has no scheme either. A base with user information gives 1, as only
  // the tunnel forbids it. The token with a NUL is built with its length, 3, since a plain literal
  // would end at the NUL.
  struct Case {
    Options options;
    std::string want;  // the first problem; "" for none
    std::size_t count = 1;
  } cases[] = {
      {{.Token = "t", .Gateway = "http://g", .BaseURL = "http://hub"}, "", 0},
      {{.Token = "t", .BaseURL = "not-a-url"},
       "invalid base URL \"not-a-url\" (from -base-url): missing protocol scheme", 2},  // and its tunnel URL
      {{.Token = "t", .BaseURL = "ftp://hub"}, "invalid base URL \"ftp://hub\" (from -base-url): scheme must be http or https", 2},
      {{.Token = "t", .BaseURL = "http://u:pw@hub"}, "invalid tunnel URL \"ws://u:xxxxx@hub/tunnel\" (derived from -base-url): "
                                                    "user information is not allowed"},
      {{.Token = "t", .TunnelURL = "http://hub/tunnel"},
       "invalid tunnel URL \"http://hub/tunnel\" (from -tunnel-url): scheme must be ws or wss"},
      {{.Token = "t", .TunnelURL = "ws://hub:70000/tunnel"},
       "invalid tunnel URL \"ws://hub:70000/tunnel\" (from -tunnel-url): invalid port \":70000\" after host"},
      {{.Token = "a\r\nb"}, "invalid node token (from -token): it holds a CR byte, which no header value may carry"},
      {{.Token = std::string("a\0b", 3)}, "invalid node token (from -token): it holds a NUL byte, which no header value may carry"},
      {{.Token = "a\x7f"}, "invalid node token (from -token): it holds a 0x7F byte, which no header value may carry"},
      {{.Token = "a\tb\x80"}, "", 0},  // a tab and bytes past 0x7F are what a header value may hold
      {{.Token = "t", .Gateway = "ws://g"}, "invalid gateway URL \"ws://g\" (from -gateway): scheme must be http or https"},
      {{.Token = "t", .Gateway = "///"}, "invalid gateway URL \"\" (from -gateway): missing protocol scheme"},
      {{.Token = "t", .RelayAddr = ":99999"},
       "invalid relay address \":99999\" (from -relay-addr): port \"99999\" is out of range (0-65535)"},
      {{.Token = "t", .RelayAddr = "127.0.0.1"}, "invalid relay address \"127.0.0.1\" (from -relay-addr): missing port in address"},
  };
  for (const auto& c : cases) {
    StartupConfig got;
    // Loading must succeed, as none of these values is one that buildRuntimeConfig refuses; they
    // are judged afterwards.
    ASSERT_EQ(load(c.options, &got), "") << c.want;
    auto problems = configProblems(got);
    EXPECT_EQ(problems.size(), c.count) << c.want;
    auto usable = checkUsable(got);
    EXPECT_EQ(usable ? "" : usable.error().message, c.want);
    auto warnings = problemWarnings(got);
    ASSERT_EQ(warnings.size(), c.count) << c.want;
    if (c.count > 0) {
      EXPECT_EQ(warnings[0], "warning: " + c.want + "; " + problems[0].effect);
    }
    // The one password in the table is pw, followed by @ in its URL; a warning must show xxxxx in
    // its place.
    for (const auto& line : warnings) EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
  }
}

namespace {

// An access control list in the kernel's xattr form: version 2, then (tag, permissions, id) entries.
std::string aclBytes(std::initializer_list<std::tuple<unsigned, unsigned, uint32_t>> entries) {
  // The version takes four bytes, low byte first, and each entry adds eight, so a list of five
  // entries is 44 bytes long.
  std::string out{'\x02', '\0', '\0', '\0'};
  for (auto [tag, perm, id] : entries) {
    // Tag and permissions take two bytes each and the id four, low byte first whatever the host's
    // order: tag 2 with permission 4 for id 1000 becomes 02 00 04 00 e8 03 00 00.
    for (unsigned v : {tag & 0xff, tag >> 8, perm & 0xff, perm >> 8}) out += static_cast<char>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((id >> (8 * i)) & 0xff);
  }
  return out;
}

}  // namespace

// systemd hands a credential over as a 0400 file with an access list entry for the service's user,
// which makes the mode's group bits show the list's mask: only a list that lets others read refuses.
TEST_F(StartupTest, TokenFileWithAccessList) {
  // The rows list their entries in rising tag order, because the kernel rejects an access list
  // that is out of order.
  constexpr unsigned kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20;
  // Access is judged for the user the test runs as, so the accepted row names that user and the
  // refused one its neighbour, me + 1. none fills the id of entries that name no particular user
  // or group.
  const uint32_t me = ::geteuid(), none = 0xffffffff;
  // The first three rows have a mask of 4, so the mode reads 0640 for each and cannot tell them
  // apart; the entries decide. In the last row the owning group has 4, but the mask 0 takes it
  // away, so the file is accepted.
  struct Case {
    std::string name, acl;
    bool refused;
  } cases[] = {
      {"this user", aclBytes({{kUserObj, 6, none}, {kUser, 4, me}, {kGroupObj, 0, none}, {kMask, 4, none}, {kOther, 0, none}}), false},
      {"another user", aclBytes({{kUserObj, 6, none}, {kUser, 4, me + 1}, {kGroupObj, 0, none}, {kMask, 4, none}, {kOther, 0, none}}), true},
      {"a group", aclBytes({{kUserObj, 6, none}, {kGroupObj, 0, none}, {kGroup, 4, 0}, {kMask, 4, none}, {kOther, 0, none}}), true},
      {"masked out", aclBytes({{kUserObj, 6, none}, {kGroupObj, 4, none}, {kMask, 0, none}, {kOther, 0, none}}), false},
  };
  for (const auto& c : cases) {
    // The mode has to be set before the list goes on: chmod on a file that already has one
    // rewrites its mask entry.
    std::string path = write("cred", "tok", 0600);
    // A file system may lack access lists, which says nothing about the token rule, so the test is
    // skipped rather than failed.
    if (::setxattr(path.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0) != 0)
      GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    Options o;
    o.TokenFile = path;
    std::string err = load(o);
    EXPECT_EQ(!err.empty(), c.refused) << c.name << ": " << err;
    // Lets the next row start from a new file that carries no list.
    fs::remove(path);
  }
}
