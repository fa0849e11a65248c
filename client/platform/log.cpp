#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

std::string formatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message);
  // One write per line keeps lines of concurrent writers whole; retry only what a signal cut short.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}
