#pragma once
// Streaming gzip decoding, with the answer's bound applied while decoding.

#include <zlib.h>

#include <string>
#include <string_view>

#include "platform/base/memory.h"

namespace nodeclient {

// Streaming gzip decoding of an answer body (several members in a row are one body).
class GzipDecoder {
 public:
  GzipDecoder() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&z_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what data decodes to; false with error() set when the stream is broken, or tooLarge set
  // when out would pass max.
  bool feed(std::string_view data, std::string& out, std::size_t max, bool& tooLarge) {
    if (!ok_) return fail("gzip: cannot start decoding");
    if (!data.empty()) fed_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member follows; anything else after the end is not gzip.
        if (inflateReset(&z_) != Z_OK) return fail("gzip: invalid header");
        ended_ = false;
      }
      char buf[64 * 1024];
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = sizeof buf - z_.avail_out;
      if (out.size() + produced > max) {
        tooLarge = true;
        return false;
      }
      makeRoom(out, produced, max);
      out.append(buf, produced);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR && produced == 0) {
        break;
      } else if (rc != Z_OK) {
        return fail(rc == Z_DATA_ERROR ? "gzip: invalid data" : "gzip: decoding failed");
      }
    }
    return true;
  }

  // An empty body is complete too: there was nothing to code.
  bool complete() const { return ended_ || !fed_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool fed_ = false;
  std::string error_;
};

}  // namespace nodeclient
