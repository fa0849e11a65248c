#pragma once
// The process-wide logger: every line goes to standard error as "YYYY/MM/DD HH:MM:SS message\n"
// (local time), written whole.
//
// Lines go through a bounded queue to a writer thread of their own, so a standard error that nobody
// reads never stalls the event loop. While the reader keeps up nothing is lost and lines appear at
// once, in order. When the queue is full further lines are dropped; once writing resumes one line says
// how many were. Control bytes in a message (line breaks included) are written as escapes, so a value
// taken from outside cannot forge a line.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nodeclient {

// Formats one log line: the stamp, the message with its control bytes escaped, and a line break (a
// message that already ends in one keeps it).
std::string formatLogLine(std::string_view message);

// Writes control bytes as escapes: \n, \r, \t, \xNN (C1 controls as \u0080..\u009f); invalid UTF-8
// bytes as \xNN. Everything else is kept.
std::string escapeLogText(std::string_view text);

void logLine(std::string_view message);

// The same for a message made of parts, joined without a copy of their own.
void logLine(std::initializer_list<std::string_view> parts);

// Waits until every queued line has been written, or the time has passed; true when all were.
bool flushLog(std::chrono::milliseconds limit = std::chrono::seconds(5));

// For tests: the largest number of bytes the queue holds before it drops lines.
inline constexpr std::size_t kLogQueueBytes = 1u << 20;

}  // namespace nodeclient
