/*
 * Checks the configuration loader by flattening each outcome, record or error, into one line of
 * text and comparing it with the expected line. A table drives parseConfig over YAML texts without
 * touching the disk. The LoadConfigFile tests write real files into a temporary directory of their
 * own, to cover reading, missing paths and the system's error texts. Since whole lines are
 * compared, a change in the wording of an error or in the order of the fields breaks these tests.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace nodeclient;

namespace {

// A flat view of a Config for table comparisons.
std::string show(const Config& c) {
  // Brackets around each tag make empty ones visible: [a, ~, '', 7] shows as [a][][][7], so a
  // dropped item would be noticed.
  std::string tags;
  for (const auto& t : c.Node.Tags) tags += "[" + t + "]";
  return "base=" + c.Server.BaseURL + " tunnel=" + c.Server.TunnelURL + " token=" + c.Node.Token +
         " name=" + c.Node.Name + " desc=" + c.Node.Description + " tags=" + tags + " gw=" + c.Gateway.LocalURL +
         " hb=" + std::to_string(c.Heartbeat.IntervalSeconds) + " relay=" + c.Relay.ListenAddr;
}

// Giving failures the same form as records lets one table hold both kinds of expectation.
std::string show(const Result<Config>& r) { return r ? show(*r) : "error: " + r.error().message; }

// Made from a default Config rather than written out, so it follows the struct's defaults: every
// text empty and hb=0.
const std::string kEmpty = show(Config{});

}  // namespace

// The integer rows cover each notation: 0o17 and 017 are both octal, 1*8+7 = 15, and 0x1e is 16+14
// = 30. 9223372036854775808 is one more than int64_t can hold, so it must fail instead of
// wrapping. Of two documents in one text, only the first is used.
TEST(Config, ParseConfig) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"server:\n  baseUrl: https://hub.example\n  tunnelUrl: wss://hub.example/tunnel\n"
       "node:\n  token: abc\n  name: n1\n  description: the box\n  tags: [gpu, linux]\n"
       "gateway:\n  localUrl: http://127.0.0.1:1\nheartbeat:\n  intervalSeconds: 30\n"
       "relay:\n  listenAddr: 127.0.0.1:2\n",
       "base=https://hub.example tunnel=wss://hub.example/tunnel token=abc name=n1 desc=the box "
       "tags=[gpu][linux] gw=http://127.0.0.1:1 hb=30 relay=127.0.0.1:2"},
      // keys differing in case, unknown keys and unknown sections are ignored
      {"node:\n  Token: x\n  token: y\n  extra: {a: [1]}\nNode:\n  token: z\nmetrics:\n  on: true\n",
       "base= tunnel= token=y name= desc= tags= gw= hb=0 relay="},
      // numbers and booleans for text are taken as written; quoting keeps text as it is
      {"node:\n  token: 0x10\n  name: true\n  description: 1.50\ngateway:\n  localUrl: \"  spaced  \"\n"
       "relay:\n  listenAddr: '~'\n",
       "base= tunnel= token=0x10 name=true desc=1.50 tags= gw=  spaced   hb=0 relay=~"},
      // null and empty values leave fields empty; null tag items become empty texts
      {"server:\n  baseUrl:\n  tunnelUrl: ~\nnode:\n  token: null\n  tags: [a, ~, '', 7]\nheartbeat:\n",
       "base= tunnel= token= name= desc= tags=[a][][][7] gw= hb=0 relay="},
      {"heartbeat: {intervalSeconds: 0x1e}\n", "base= tunnel= token= name= desc= tags= gw= hb=30 relay="},
      {"heartbeat: {intervalSeconds: 0o17}\n", "base= tunnel= token= name= desc= tags= gw= hb=15 relay="},
      {"heartbeat: {intervalSeconds: 017}\n", "base= tunnel= token= name= desc= tags= gw= hb=15 relay="},
      {"heartbeat: {intervalSeconds: -0b11}\n", "base= tunnel= token= name= desc= tags= gw= hb=-3 relay="},
      {"heartbeat: {intervalSeconds: 1_000}\n", "base= tunnel= token= name= desc= tags= gw= hb=1000 relay="},
      {"defaults: &d {token: anchored}\nnode: *d\n", "base= tunnel= token=anchored name= desc= tags= gw= hb=0 relay="},
      // nothing to read
      {"", kEmpty},
      {"# just a comment\n", kEmpty},
      {"---\n", kEmpty},
      {"~\n", kEmpty},
      {"server:\nnode: ~\n", kEmpty},
      {"node: {token: first}\n---\nnode: {token: second}\n",
       "base= tunnel= token=first name= desc= tags= gw= hb=0 relay="},
      // failures
      {"node:\n  token: a\n  token: b\n", "error: yaml: line 3: mapping key \"token\" already defined at line 2"},
      {"node:\n  tags: gpu\n", "error: yaml: line 2: cannot unmarshal !!str `gpu` into []string"},
      {"node:\n  tags: [[a]]\n", "error: yaml: line 2: cannot unmarshal !!seq into string"},
      {"heartbeat:\n  intervalSeconds: abc\n", "error: yaml: line 2: cannot unmarshal !!str `abc` into int64"},
      {"heartbeat:\n  intervalSeconds: \"15\"\n", "error: yaml: line 2: cannot unmarshal !!str `15` into int64"},
      {"heartbeat:\n  intervalSeconds: true\n", "error: yaml: line 2: cannot unmarshal !!bool `true` into int64"},
      {"heartbeat:\n  intervalSeconds: 2.5\n", "error: yaml: line 2: cannot unmarshal !!float `2.5` into int64"},
      {"heartbeat:\n  intervalSeconds: 9223372036854775808\n",
       "error: yaml: line 2: cannot unmarshal !!int `9223372...` into int64"},
      {"server:\n  baseUrl: {a: 1}\n", "error: yaml: line 2: cannot unmarshal !!map into string"},
      {"server: https://hub\n", "error: yaml: line 1: cannot unmarshal !!str `https:/...` into ServerConfig"},
      {"relay: [a]\n", "error: yaml: line 1: cannot unmarshal !!seq into RelayConfig"},
      {"just text\n", "error: yaml: line 1: cannot unmarshal !!str `just text` into Config"},
      {"- a\n", "error: yaml: line 1: cannot unmarshal !!seq into Config"},
      {"node:\n  token: x\n name: y\n", "error: yaml: line 3: did not find expected key"},
      {"server:\n  baseUrl: a: b\n", "error: yaml: line 2: mapping values are not allowed in this context"},
      {"node:\n  token: !!int s3cret\n", "error: yaml: line 2: cannot decode !!str as a !!int"},
  };
  // No list for unknown keys is passed, so these rows prove only that such keys leave the record
  // alone, not that they are reported. The YAML text is printed on a mismatch to identify the row.
  for (const auto& c : cases) EXPECT_EQ(show(parseConfig(c.yaml)), c.want) << c.yaml;
}

class LoadConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/cfgtest.XXXXXX";
    // A fatal failure here skips the test body, so no test writes files with dir_ still empty.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Removing the mode 0 file of the last test works too, because unlinking depends on the
    // directory's permissions and not on the file's.
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is handed to a reader.
    std::ofstream(path) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(LoadConfigFile, ReadsAndParses) {
  std::string path = write("config.yaml", "node:\n  token: t\n");
  EXPECT_EQ(show(loadConfigFile(path)), "base= tunnel= token=t name= desc= tags= gw= hb=0 relay=");
  // The YAML reader's text comes after the file's name.
  std::string bad = write("bad.yaml", "a: b: c\n");
  EXPECT_EQ(show(loadConfigFile(bad)),
            "error: configuration file " + bad + ": yaml: line 1: mapping values are not allowed in this context");
}

TEST_F(LoadConfigFile, MissingFileOrDirectoryGivesEmptyRecord) {
  EXPECT_EQ(show(loadConfigFile(dir_ + "/absent.yaml")), kEmpty);
  // A missing directory in the middle of the path is reported by the system as the same "no such
  // file" error as a missing file, hence the same empty record.
  EXPECT_EQ(show(loadConfigFile(dir_ + "/no/such/dir/config.yaml")), kEmpty);
}

TEST_F(LoadConfigFile, OtherReadFailuresNameOperationAndPath) {
  std::string file = write("plain", "x: 1\n");
  // Here a path component exists but is a regular file. That is a different system error, so it
  // must not pass for a missing file.
  EXPECT_EQ(show(loadConfigFile(file + "/config.yaml")), "error: open " + file + "/config.yaml: not a directory");
  // Opening a directory for reading succeeds on Linux and only the read fails, which is why the
  // text names "read" and not "open".
  EXPECT_EQ(show(loadConfigFile(dir_)), "error: read " + dir_ + ": is a directory");
  // Mode bits do not hold root back, so the permission check cannot fail as expected there. The
  // skip comes after the two checks above, so they run for root as well.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  std::string locked = write("locked.yaml", "x: 1\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  EXPECT_EQ(show(loadConfigFile(locked)), "error: open " + locked + ": permission denied");
}
