#include "platform/base/log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"

namespace nodeclient {

namespace {

// The queue and its writer. Created on first use and never destroyed, so lines logged while the
// process exits are safe.
class Writer {
 public:
  static Writer& instance() {
    static Writer* writer = new Writer();
    return *writer;
  }

  void push(std::string_view line) {
    std::unique_lock lock(mutex_);
    // With nothing waiting, a line that cannot block goes out at once, without waking the writer.
    if (queued_.empty() && !writing_ && dropped_ == 0) {
      std::size_t written = writeWithoutWaiting(line);
      if (written == line.size()) return;
      line.remove_prefix(written);
    }
    if (queued_.size() + line.size() > kLogQueueBytes) {
      ++dropped_;
      return;
    }
    bool wake = queued_.empty() && !writing_;
    queued_.append(line);
    if (wake) wakeWriter_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, limit, [this] { return queued_.empty() && !writing_; });
  }

 private:
  Writer() {
    struct stat st{};
    if (fstat(STDERR_FILENO, &st) == 0) {
      if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(STDERR_FILENO))) {
        kind_ = Kind::File;
      } else if (S_ISSOCK(st.st_mode)) {
        kind_ = Kind::Socket;
      } else if (S_ISFIFO(st.st_mode)) {
        kind_ = Kind::Pipe;
        pipeSize_ = fcntl(STDERR_FILENO, F_GETPIPE_SZ);
      }
    }
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      wakeWriter_.wait(lock, [this] { return !queued_.empty(); });
      batch.clear();
      batch.swap(queued_);
      writing_ = true;
      lock.unlock();
      writeAll(STDERR_FILENO, batch);
      lock.lock();
      writing_ = false;
      if (dropped_ > 0 && queued_.size() < kLogQueueBytes / 2) {
        // Writing resumed: say how many lines could not be kept.
        std::string note = formatLogLine(std::to_string(dropped_) +
                                         " log lines dropped while standard error was not being read");
        dropped_ = 0;
        queued_.insert(0, note);
      }
      if (queued_.empty()) drained_.notify_all();
      if (batch.capacity() > kLogQueueBytes) batch.shrink_to_fit();
    }
  }

  // Writes what can be written to standard error without waiting for its reader; gives how much.
  std::size_t writeWithoutWaiting(std::string_view line) {
    switch (kind_) {
      case Kind::File:  // a file or /dev/null: a write does not wait for anyone
        writeAll(STDERR_FILENO, line);
        return line.size();
      case Kind::Socket: {
        ssize_t n = ::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      case Kind::Pipe: {
        // Only when the pipe has room for the whole line (and a page to spare) is the write sure not to wait.
        int unread = 0;
        if (pipeSize_ <= 0 || ioctl(STDERR_FILENO, FIONREAD, &unread) != 0) return 0;
        if (static_cast<std::size_t>(pipeSize_ - unread) < line.size() + 4096) return 0;
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      case Kind::Other:
        return 0;
    }
    return 0;
  }

  enum class Kind { File, Socket, Pipe, Other };
  Kind kind_ = Kind::Other;
  int pipeSize_ = 0;

  std::mutex mutex_;
  std::condition_variable wakeWriter_;
  std::condition_variable drained_;
  std::string queued_;
  bool writing_ = false;
  unsigned long dropped_ = 0;
};

// The "YYYY/MM/DD HH:MM:SS " prefix, formatted once per second per thread.
std::string_view stamp() {
  thread_local SecondText cache;
  return formatNow(cache, "%Y/%m/%d %H:%M:%S ", false);
}

void appendHexByte(std::string& out, std::string_view prefix, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      std::size_t run = i + 1;
      while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 && static_cast<unsigned char>(text[run]) < 0x7F) ++run;
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendHexByte(out, "\\x", b, 2);
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(text, i);
    if (!r.valid) {
      appendHexByte(out, "\\x", b, 2);
    } else if (r.cp < 0xA0) {
      appendHexByte(out, "\\u", static_cast<unsigned>(r.cp), 4);  // C1 controls
    } else {
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string formatLogLine(std::string_view message) {
  bool ownBreak = !message.empty() && message.back() == '\n';
  if (ownBreak) message.remove_suffix(1);
  std::string_view prefix = stamp();
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line += prefix;
  appendEscaped(line, message);
  line += '\n';
  return line;
}

void logLine(std::string_view message) { Writer::instance().push(formatLogLine(message)); }

void logLine(std::initializer_list<std::string_view> parts) {
  std::string_view prefix = stamp();
  std::size_t size = prefix.size() + 1;
  for (auto part : parts) size += part.size();
  std::string line;
  line.reserve(size);
  line += prefix;
  for (auto part : parts) appendEscaped(line, part);
  if (line.size() > prefix.size() && line.back() == '\n') line.pop_back();  // a final line break is the line's own
  line += '\n';
  Writer::instance().push(line);
}

bool flushLog(std::chrono::milliseconds limit) { return Writer::instance().flush(limit); }

}  // namespace nodeclient
