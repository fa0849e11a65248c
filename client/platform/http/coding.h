#pragma once
// The codings the HTTP client decodes: gzip (x-gzip is its other name) and deflate, in its zlib form or
// raw as some servers send it, one stacked on another too. Decoded as the bytes arrive, with the
// answer's bound applied to what comes out.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace nodeclient {

enum class Coding { Gzip, Deflate };

// More codings stacked on one body than anyone uses: such an answer is refused.
inline constexpr std::size_t kMaxStackedCodings = 8;

// The content codings named by every Content-Encoding field of headers, taken as one list, in the order
// they were applied ("identity" and empty elements left out). The error says which coding cannot be
// decoded, or that there are too many.
std::expected<std::vector<Coding>, std::string> contentCodings(const HttpHeaders& headers);

// Undoes codings as a body arrives, the last one applied first.
class BodyDecoder {
 public:
  // applied: the codings in the order they were applied, none past kMaxStackedCodings.
  explicit BodyDecoder(const std::vector<Coding>& applied);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Decodes data and appends what comes out to out. False when a coded stream is broken (error() says
  // how) or when out would pass max (tooLarge()).
  bool feed(std::string_view data, std::string& out, std::size_t max);

  // At the body's end: true when every coded stream has ended (an empty body too: nothing was coded),
  // false with error() set otherwise.
  bool finish();
  bool tooLarge() const { return tooLarge_; }
  const std::string& error() const { return error_; }

 private:
  struct Stage;
  bool pass(std::size_t stage, std::string_view data, std::string& out, std::size_t max);
  bool inflateInto(std::size_t stage, std::string_view data, std::string& out, std::size_t max);
  bool fail(const Stage& stage, std::string_view what);

  std::vector<std::unique_ptr<Stage>> stages_;  // the order of decoding: the last coding applied first
  bool tooLarge_ = false;
  std::string error_;
};

}  // namespace nodeclient
