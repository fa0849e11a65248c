/*
 * Drives the token step through pipes in place of a terminal and checks the error text, the
 * prompts shown, the token left in the configuration and the token file. Each fixture test works
 * in its own temporary directory, where token.txt is missing until the test or the token step
 * creates it. The last test calls the file functions directly.
 */
#include "config/token.h"

#include "platform/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace nodeclient;

namespace fs = std::filesystem;

namespace {

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/token_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "token.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  // Runs the token step with the given console input; returns the error text (empty on success) and
  // what was written to the console.
  std::pair<std::string, std::string> run(Config& cfg, std::string_view option, const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // All input is written before anything reads it, so it must fit the pipe's buffer or this call
    // blocks. Closing the write end afterwards is what gives the token step its end of input.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    auto r = resolveToken(cfg, option, path_.string(), Console{in[0], out[1]});
    ::close(in[0]);
    ::close(out[1]);
    std::string shown;
    char buf[256];
    // Ends only because the pipe's write end is already closed; until now the prompts waited in
    // the pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    return {r ? "" : r.error().message, shown};
  }

  fs::path dir_, path_;
};

}  // namespace

TEST_F(TokenTest, FileIsReadTrimmed) {
  std::ofstream(path_) << "  abc\r\n";
  Config cfg;
  auto [err, shown] = run(cfg, "", "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(shown, "");
  EXPECT_EQ(cfg.Node.Token, "abc");
}

TEST_F(TokenTest, ConfiguredTokenOrOptionSkipFileAndPrompt) {
  std::ofstream(path_) << "fromfile";
  Config cfg;
  cfg.Node.Token = "fromconfig";
  EXPECT_EQ(run(cfg, "", "x\n"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(cfg.Node.Token, "fromconfig");

  Config blank;  // a blank option still counts as given: neither file nor prompt
  EXPECT_EQ(run(blank, " ", "x\n"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(blank.Node.Token, "");
  EXPECT_EQ(slurp(path_), "fromfile");

  Config spaces;  // a configured token of blanks counts as none: the file is read
  spaces.Node.Token = " \t";
  run(spaces, "", "");
  EXPECT_EQ(spaces.Node.Token, "fromfile");
}

TEST_F(TokenTest, PromptRepeatsUntilNonBlankThenSaves) {
  std::ofstream(path_) << " \n";  // white space only: the prompt follows
  ::chmod(path_.c_str(), 0644);
  Config cfg;
  // The empty line and the blank one each bring another prompt, then " tok " is taken: three
  // prompts in all. A pipe has no echo to turn off, so no line feed follows them.
  auto [err, shown] = run(cfg, "", "\n  \r\n tok \nignored\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(shown, std::string(kTokenPrompt) + std::string(kTokenPrompt) + std::string(kTokenPrompt));
  EXPECT_EQ(cfg.Node.Token, "tok");
  EXPECT_EQ(slurp(path_), "tok");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing file keeps its bits
}

TEST_F(TokenTest, NewFileGetsOwnerOnlyBits) {
  Config cfg;
  run(cfg, "", "secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path_), "secret");
}

TEST_F(TokenTest, EndOfInputIsFatalEvenAfterCharacters) {
  // No line at all, a line cut off before its line feed, and a blank line followed by the end:
  // each gives "EOF" and saves nothing.
  for (std::string input : {"", "typed", "\n"}) {
    Config cfg;
    auto [err, shown] = run(cfg, "", input);
    EXPECT_EQ(err, "EOF") << input;
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(TokenTest, SaveFailureIsLoggedAndTheTokenKept) {
  fs::create_directory(path_);  // a directory where the file should be: the write fails even for root
  Config cfg;
  testing::internal::CaptureStderr();
  auto [err, shown] = run(cfg, "", "tok\n");
  // Logged lines must reach standard error before the capture ends.
  flushLog();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(cfg.Node.Token, "tok");
  EXPECT_NE(log.find("save token failed: open " + path_.string() + ": is a directory"), std::string::npos) << log;
  // The path in the message holds "tok" too (token.txt), so the search is for the token at the end
  // of a line.
  EXPECT_EQ(log.find("tok\n"), std::string::npos);
}

TEST(TokenFile, WriteSkipsBlankAndPathIsBesideExecutable) {
  // A blank token returns before the path is opened, so the missing directory matters only to the
  // second call.
  EXPECT_TRUE(writeTokenFile("/nonexistent-dir/token.txt", " \n"));
  EXPECT_FALSE(writeTokenFile("/nonexistent-dir/token.txt", "t"));
  std::string p = tokenFilePath();
  EXPECT_EQ(fs::path(p).filename(), "token.txt");
  EXPECT_EQ(fs::path(p).parent_path(), fs::canonical("/proc/self/exe").parent_path());
}
