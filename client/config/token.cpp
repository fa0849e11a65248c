#include "config/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "platform/base/files.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace nodeclient {

namespace {

// Reads lines from a descriptor through one buffer that lives across calls, so input typed ahead of a
// repeated prompt is not lost.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // One line including its line feed; "EOF" when the input ends before a line feed.
  Result<std::string> readLine() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read /dev/stdin: " + systemErrorText(errno));
      if (n == 0) return fail("EOF");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The terminal's settings from before the echo was turned off, for the signal handler to put back.
int gEchoFd = -1;
termios gSavedTerminal{};

void restoreEcho() {
  if (gEchoFd >= 0) tcsetattr(gEchoFd, TCSANOW, &gSavedTerminal);
}

extern "C" void restoreEchoAndDie(int sig) {
  restoreEcho();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Turns the echo of a terminal off for as long as it lives (nothing for a pipe or a file).
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (!isatty(fd) || tcgetattr(fd, &gSavedTerminal) != 0) return;
    termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    gEchoFd = fd;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) previous_[count_++] = {sig, std::signal(sig, restoreEchoAndDie)};
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
      restore();
      return;
    }
    active_ = true;
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  void restore() {
    restoreEcho();
    gEchoFd = -1;
    for (int i = 0; i < count_; ++i) std::signal(previous_[i].first, previous_[i].second);
    count_ = 0;
  }
  std::pair<int, void (*)(int)> previous_[5];
  int count_ = 0;
  bool active_ = false;
};

}  // namespace

std::string tokenFilePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "token.txt";
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "token.txt";
  return exe.substr(0, slash + 1) + "token.txt";
}

Result<std::string> readTokenFile(const std::string& path) {
  auto content = readFile(path);
  if (!content) return std::unexpected(content.error());
  return std::string(trimSpace(*content));
}

Result<void> writeTokenFile(const std::string& path, std::string_view token) {
  std::string_view trimmed = trimSpace(token);
  if (trimmed.empty()) return {};
  return writeFile(path, trimmed, 0600);
}

namespace {

// Whether anyone but the owner and this process's user may read the file. With an access control
// list the group bits of the mode are its mask, so the list itself is read: systemd hands a
// credential to a service as a 0400 file owned by root with a list entry for the service's user.
bool readableByOthers(int fd, const struct stat& st) {
  unsigned char acl[512];
  ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (n < 4 || (n - 4) % 8 != 0) return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  constexpr unsigned kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20, kRead = 4;
  bool maskRead = true, readable = false;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    unsigned tag = acl[at] | acl[at + 1] << 8, perm = acl[at + 2] | acl[at + 3] << 8;
    uint32_t id = acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 | static_cast<uint32_t>(acl[at + 7]) << 24;
    if (tag == kMask) maskRead = (perm & kRead) != 0;
    if (tag == kOther && (perm & kRead)) return true;
    if ((tag == kGroupObj || tag == kGroup || (tag == kUser && id != ::geteuid())) && (perm & kRead)) readable = true;
  }
  return readable && maskRead;
}

}  // namespace

Result<std::string> readPrivateTokenFile(const std::string& path) {
  constexpr std::size_t kLimit = 64 * 1024;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Failed, "open " + path + ": " + systemErrorText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail("stat " + path + ": " + systemErrorText(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "token file " + path + " is not a regular file");
  if (readableByOthers(fd, st)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(ErrorKind::Invalid, "token file " + path + " is readable by group or others (mode " + mode +
                                        "); chmod 600 " + path);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kLimit)
    return fail(ErrorKind::TooLarge, "token file " + path + " is larger than 64 KiB");
  std::string content;
  char chunk[4096];
  while (content.size() <= kLimit) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + path + ": " + systemErrorText(errno));
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  if (content.size() > kLimit) return fail(ErrorKind::TooLarge, "token file " + path + " is larger than 64 KiB");
  std::string token(trimSpace(content));
  if (token.empty()) return fail(ErrorKind::Invalid, "token file " + path + " is empty");
  return token;
}

Result<TokenSource> resolveToken(Config& cfg, std::string_view tokenOption, const std::string& tokenPath,
                                 Console console) {
  auto blank = [&] { return trimSpace(cfg.Node.Token).empty(); };
  if (!blank() || !tokenOption.empty()) return TokenSource::Given;

  if (auto fromFile = readTokenFile(tokenPath); fromFile && !fromFile->empty()) {
    cfg.Node.Token = *fromFile;
    return TokenSource::TokenFile;
  }

  LineReader reader(console.in);
  std::string token;
  while (token.empty()) {
    writeAll(console.out, kTokenPrompt);
    Result<std::string> line;
    {
      EchoOff quiet(console.in);
      line = reader.readLine();
      // The typed line feed did not show either: end the prompt's line here.
      if (quiet.active()) writeAll(console.out, "\n");
    }
    if (!line) return std::unexpected(line.error());
    token = trimSpace(*line);
  }
  cfg.Node.Token = token;
  if (auto saved = writeTokenFile(tokenPath, token); !saved) {
    logLine("save token failed: " + saved.error().message);
  } else {
    logLine("token saved to " + tokenPath);
  }
  return TokenSource::Console;
}

}  // namespace nodeclient
