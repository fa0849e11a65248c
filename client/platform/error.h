#pragma once
// Failures are values: every fallible call returns Result<T>, whose error carries a message text.

#include <expected>
#include <string>
#include <utility>

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}
