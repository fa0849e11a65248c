/*
 * Reads and writes whole files through plain descriptors, turning a failed system call into an
 * error that sysFail words. Each function closes the descriptor it opened before it returns, and
 * keeps errno from a failed read or write first, since close may overwrite it.
 */
#include "platform/base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nodeclient {

std::string systemErrorText(int err) {
  char buf[256];
  // This strerror_r returns the text's address, which need not be buf, so the result is used and
  // not the buffer.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

std::unexpected<Error> sysFail(std::string_view op, const std::string& path, int err) {
  return fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Failed,
              std::string(op) + " " + path + ": " + systemErrorText(err));
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> readFile(const std::string& path) {
  // c_str() ends at the first zero byte for open, so "a\0b" would silently open "a"; such a path
  // is refused instead.
  if (path.find('\0') != std::string::npos) return sysFail("open", path, EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysFail("open", path, errno);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysFail("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  if (path.find('\0') != std::string::npos) return sysFail("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysFail("open", path, errno);
  bool ok = writeAll(fd, data);
  int err = errno;
  // close can report a write error that came late, so it counts as a failure too; an earlier write
  // error keeps its own errno.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return sysFail("write", path, err);
  return {};
}

}  // namespace nodeclient
