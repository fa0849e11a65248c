// The body decoder against zlib, the library it stands on, fed the same bytes. The first input byte
// chooses the mode and the codings, the second the size of the pieces the body arrives in; the rest is
// the text or the body.
// - Round trip: the text, coded by zlib in one to three stacked forms (gzip, deflate in its zlib form,
//   raw deflate), decodes to the text itself under a bound at its size, and is refused as too large
//   under a bound one byte smaller.
// - Any bytes, taken as one gzip or one deflate body: the decoder gives what zlib gives decoding them in
//   one go (gzip members one after another; deflate in its zlib form, or raw when zlib finds no zlib
//   header), or fails where that fails, and never holds more than the bound.

#include <zlib.h>

#include <optional>
#include <vector>

#include "check.h"
#include "platform/http/coding.h"
#include "platform/test_support.h"

namespace nodeclient::fuzz {

namespace {

constexpr std::size_t kBound = 1u << 20;


struct Outcome {
  bool ok = false;
  bool tooLarge = false;
  std::string body;
};

Outcome decodeInPieces(const std::vector<Coding>& applied, std::string_view coded, std::size_t piece, std::size_t max) {
  BodyDecoder decoder(applied);
  Outcome out;
  out.ok = true;
  for (std::size_t at = 0; at < coded.size() && out.ok; at += piece) out.ok = decoder.feed(coded.substr(at, piece), out.body, max);
  if (out.ok) out.ok = decoder.finish();
  out.tooLarge = decoder.tooLarge();
  FUZZ_ASSERT(out.body.size() <= max, "held " + std::to_string(out.body.size()) + " bytes over a bound of " + std::to_string(max));
  FUZZ_ASSERT(out.ok || out.tooLarge || !decoder.error().empty(), "a failure without a reason");
  return out;
}

// zlib decoding all of data at once: the body, nullopt when it is broken or ends early, or a body one
// byte past max when it is larger.
std::optional<std::string> zlibDecodeAll(std::string_view data, int windowBits, bool members, std::size_t max,
                                         bool* headerError = nullptr) {
  if (data.empty()) return std::string();
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::optional<std::string> result;
  char buf[16384];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > max) {
      out.resize(max + 1);
      result = out;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) {
        result = out;
        break;
      }
      if (!members || inflateReset(&z) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) {
      if (headerError && z.msg) {
        std::string_view msg = z.msg;
        *headerError = msg == "incorrect header check" || msg == "unknown compression method" || msg == "invalid window size";
      }
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

void checkRoundTrip(unsigned char choice, std::size_t piece, std::string_view text) {
  static constexpr int kForms[] = {31, 15, -15};  // gzip, deflate in its zlib form, raw deflate
  std::vector<Coding> applied;
  std::string coded(text);
  unsigned forms = choice % 27;
  for (int k = 0; k < 1 + (choice / 27) % 3; ++k, forms /= 3) {
    coded = test::zlibCoded(coded, kForms[forms % 3], Z_DEFAULT_COMPRESSION);
    applied.push_back(forms % 3 == 0 ? Coding::Gzip : Coding::Deflate);
  }
  Outcome whole = decodeInPieces(applied, coded, piece, text.size());
  FUZZ_ASSERT(whole.ok && whole.body == text, "coded as " + show(coded) + ", decodes to " + show(whole.body));
  if (text.empty()) return;
  Outcome under = decodeInPieces(applied, coded, piece, text.size() - 1);
  FUZZ_ASSERT(!under.ok && under.tooLarge, "a body of " + std::to_string(text.size()) + " bytes held under a bound one smaller");
}

void checkAnyBytes(bool gzip, std::size_t piece, std::string_view data) {
  std::optional<std::string> want;
  if (gzip) {
    want = zlibDecodeAll(data, 31, true, kBound);
  } else {
    bool headerError = false;
    want = zlibDecodeAll(data, 15, false, kBound, &headerError);
    if (headerError) want = zlibDecodeAll(data, -15, false, kBound);
  }
  Outcome got = decodeInPieces({gzip ? Coding::Gzip : Coding::Deflate}, data, piece, kBound);
  if (!want) {
    FUZZ_ASSERT(!got.ok, "decoded " + show(data) + ", which zlib refuses, to " + show(got.body));
  } else if (want->size() > kBound) {
    FUZZ_ASSERT(!got.ok && got.tooLarge, "a body past the bound was not refused as too large");
  } else {
    FUZZ_ASSERT(got.ok && got.body == *want, show(data) + " decodes to " + show(got.body) + ", zlib gives " + show(*want));
  }
}

}  // namespace

void checkCoding(std::string_view data) {
  if (data.size() < 2) return;
  auto choice = static_cast<unsigned char>(data[0]);
  std::size_t piece = static_cast<unsigned char>(data[1]) == 255 ? data.size() : 1 + static_cast<unsigned char>(data[1]) % 64;
  data.remove_prefix(2);
  if (choice < 128) {
    checkRoundTrip(choice, piece, data);
  } else {
    checkAnyBytes(choice % 2 == 0, piece, data);
  }
}

}  // namespace nodeclient::fuzz
