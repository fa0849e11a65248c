#pragma once
// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" (local time), written whole with one write call.

#include <string>
#include <string_view>

// Formats one log line; the line break is added only when the message lacks one.
std::string formatLogLine(std::string_view message);

void logLine(std::string_view message);

