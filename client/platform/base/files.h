#pragma once
// Whole-file reading and writing. Error texts name the operation and the path, with the system's
// reason in lower case: "open /etc/x: permission denied". A file (or a directory on its path) that does
// not exist gives an error of kind NotFound.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace nodeclient {

Result<std::string> readFile(const std::string& path);

// Writes data as the file's whole content: a new file is created with the permission bits mode, an
// existing one is truncated and keeps its bits.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

// Writes all of data to a descriptor, retrying short writes and interruptions.
bool writeAll(int fd, std::string_view data);

// The system's text for an errno value, in lower case: "permission denied".
std::string systemErrorText(int err);

}  // namespace nodeclient
