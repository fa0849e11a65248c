#include "config/token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/strings.h"

namespace {

std::string sysError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
      if (n < 0) return fail(sysError("read", "/dev/stdin", errno));
      if (n == 0) return fail("EOF");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

std::string tokenFilePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "token.txt";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "token.txt";
  return exe.substr(0, slash + 1) + "token.txt";
}

Result<std::string> readTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string content;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::string(trimSpace(content));
}

Result<void> writeTokenFile(const std::string& path, std::string_view token) {
  std::string_view trimmed = trimSpace(token);
  if (trimmed.empty()) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  bool ok = writeAll(fd, trimmed);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return fail(sysError("write", path, err));
  return {};
}

Result<void> resolveToken(Config& cfg, std::string_view tokenOption, const std::string& tokenPath, Console console) {
  auto blank = [&] { return trimSpace(cfg.Node.Token).empty(); };
  if (!blank() || !tokenOption.empty()) return {};

  if (auto fromFile = readTokenFile(tokenPath); fromFile && !fromFile->empty()) {
    cfg.Node.Token = *fromFile;
    return {};
  }

  LineReader reader(console.in);
  std::string token;
  while (token.empty()) {
    writeAll(console.out, kTokenPrompt);
    auto line = reader.readLine();
    if (!line) return std::unexpected(line.error());
    token = trimSpace(*line);
  }
  cfg.Node.Token = token;
  if (auto saved = writeTokenFile(tokenPath, token); !saved) logLine("save token failed: " + saved.error().message);
  return {};
}
