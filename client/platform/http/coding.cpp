#include "platform/http/coding.h"

#include <zlib.h>

#include "platform/base/memory.h"
#include "platform/base/strings.h"
#include "platform/text/quote.h"

namespace nodeclient {

namespace {

constexpr std::size_t kPiece = 64 * 1024;  // what one stage decodes at a time

std::string_view codingName(Coding c) { return c == Coding::Gzip ? "gzip" : "deflate"; }

// The first two bytes of a zlib stream, as zlib itself checks them: method 8 (deflate), a window of at
// most 32 KiB, and a check value that makes the pair a multiple of 31. A raw deflate stream is
// anything else.
bool zlibHeader(unsigned char b0, unsigned char b1) {
  return (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

}  // namespace

std::expected<std::vector<Coding>, std::string> contentCodings(const HttpHeaders& headers) {
  std::vector<Coding> applied;
  for (const auto& [name, value] : headers) {
    if (!equalFold(name, "Content-Encoding")) continue;
    std::string_view list = value;
    while (true) {
      std::size_t comma = list.find(',');
      std::string_view coding = trimBlanks(list.substr(0, comma));
      if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip")) {
        applied.push_back(Coding::Gzip);
      } else if (equalFold(coding, "deflate")) {
        applied.push_back(Coding::Deflate);
      } else if (!coding.empty() && !equalFold(coding, "identity")) {
        return std::unexpected("unsupported Content-Encoding " + quoteString(coding));
      }
      if (applied.size() > kMaxStackedCodings)
        return std::unexpected("too many content codings (more than " + std::to_string(kMaxStackedCodings) + ")");
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return applied;
}

struct BodyDecoder::Stage {
  Coding coding;
  z_stream z{};
  bool started = false;  // inflateInit2 succeeded
  bool ended = false;    // the stream ended (for gzip: the last member so far)
  bool fed = false;      // a byte of it arrived
  std::string lead;      // deflate: its first bytes, until they tell the zlib form from the raw one
  std::unique_ptr<char[]> out = std::make_unique<char[]>(kPiece);

  explicit Stage(Coding c) : coding(c) {}
  ~Stage() {
    if (started) inflateEnd(&z);
  }
};

BodyDecoder::BodyDecoder(const std::vector<Coding>& applied) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) stages_.push_back(std::make_unique<Stage>(*it));
}

BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::feed(std::string_view data, std::string& out, std::size_t max) {
  if (!error_.empty() || tooLarge_) return false;
  return pass(0, data, out, max);
}

bool BodyDecoder::finish() {
  for (const auto& stage : stages_)
    if (stage->fed && !stage->ended) return fail(*stage, "unexpected EOF");
  return true;
}

bool BodyDecoder::fail(const Stage& stage, std::string_view what) {
  error_ = std::string(codingName(stage.coding)) + ": " + std::string(what);
  return false;
}

// Hands data to a stage, or past the last one to the body, within its bound.
bool BodyDecoder::pass(std::size_t stage, std::string_view data, std::string& out, std::size_t max) {
  if (data.empty()) return true;
  if (stage < stages_.size()) return inflateInto(stage, data, out, max);
  if (out.size() + data.size() > max) {
    tooLarge_ = true;
    return false;
  }
  makeRoom(out, data.size(), max);
  out.append(data);
  return true;
}

bool BodyDecoder::inflateInto(std::size_t index, std::string_view data, std::string& out, std::size_t max) {
  Stage& s = *stages_[index];
  s.fed = true;
  if (!s.started) {
    int windowBits = 16 + MAX_WBITS;  // gzip
    if (s.coding == Coding::Deflate) {
      // Which form it is shows in the first two bytes: until they are here, they wait.
      std::size_t need = 2 - s.lead.size();
      s.lead.append(data.substr(0, need));
      data.remove_prefix(std::min(need, data.size()));
      if (s.lead.size() < 2) return true;
      auto b = reinterpret_cast<const unsigned char*>(s.lead.data());
      windowBits = zlibHeader(b[0], b[1]) ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&s.z, windowBits) != Z_OK) return fail(s, "cannot start decoding");
    s.started = true;
    if (!s.lead.empty()) {
      std::string lead = std::move(s.lead);
      if (!inflateInto(index, lead, out, max)) return false;
    }
    if (data.empty()) return true;
  }
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.z.avail_in = static_cast<uInt>(data.size());
  while (true) {
    if (s.ended) {
      if (s.z.avail_in == 0) return true;
      // Another gzip member may follow; nothing may follow a deflate stream.
      if (s.coding == Coding::Deflate) return fail(s, "data after the end of the stream");
      if (inflateReset(&s.z) != Z_OK) return fail(s, "invalid header");
      s.ended = false;
    }
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.get());
    s.z.avail_out = kPiece;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    std::size_t produced = kPiece - s.z.avail_out;
    if (!pass(index + 1, std::string_view(s.out.get(), produced), out, max)) return false;
    if (rc == Z_STREAM_END) {
      s.ended = true;
    } else if (rc == Z_BUF_ERROR) {
      return true;  // it needs more input
    } else if (rc != Z_OK) {
      return fail(s, rc == Z_DATA_ERROR ? "invalid data" : rc == Z_NEED_DICT ? "needs a preset dictionary" : "decoding failed");
    } else if (s.z.avail_in == 0 && s.z.avail_out > 0) {
      return true;  // all of data taken, and nothing more to give for it
    }
  }
}

}  // namespace nodeclient
