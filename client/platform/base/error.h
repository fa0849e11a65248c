#pragma once
// Failures are values: every fallible call returns Result<T>, whose error carries a kind (for callers
// that must tell failures apart) and a message text (for people).

#include <expected>
#include <string>
#include <utility>

namespace nodeclient {

enum class ErrorKind {
  Failed,      // anything without a kind of its own
  NotFound,    // a file or directory that does not exist
  Invalid,     // a request, URL or value that cannot be formed or is not allowed
  Cancelled,   // the cancellation was raised
  TimedOut,    // a time limit passed
  TooLarge,    // a size bound was passed
  Closed,      // the peer ended the conversation
  Refused,     // the peer refused what was asked (a handshake status, say)
};

struct Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;
  int code = 0;  // a number that goes with the kind: the HTTP status of a refusal
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{ErrorKind::Failed, std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}

}  // namespace nodeclient
