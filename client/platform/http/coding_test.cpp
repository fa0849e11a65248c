#include "platform/http/coding.h"
#include "platform/test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace nodeclient;
using test::zlibCoded;

namespace {

constexpr int kGzip = 31, kZlib = 15, kRaw = -15;  // zlib's windowBits for each form


// Text that compresses well (long matches: one coded byte gives many), then bytes that do not.
std::string sample(std::size_t size) {
  std::string s;
  while (s.size() < size / 2) s += "the quick brown fox jumps over the lazy dog; ";
  std::mt19937 random(7);
  while (s.size() < size) s += static_cast<char>(random());
  s.resize(size);
  return s;
}

struct Decoded {
  bool ok = false;
  std::string body;
  std::string error;
  bool tooLarge = false;
};

// Feeds coded to a decoder in pieces of `piece` bytes, then ends the body.
Decoded decode(const std::vector<Coding>& applied, std::string_view coded, std::size_t piece,
               std::size_t max = 64u << 20) {
  BodyDecoder decoder(applied);
  Decoded out;
  out.ok = true;
  for (std::size_t at = 0; at < coded.size() && out.ok; at += piece)
    out.ok = decoder.feed(coded.substr(at, piece), out.body, max);
  if (out.ok) out.ok = decoder.finish();
  out.error = decoder.error();
  out.tooLarge = decoder.tooLarge();
  return out;
}

}  // namespace

TEST(BodyDecoder, GivesBackWhatZlibCodedHoweverTheBytesArrive) {
  const std::string plain = sample(300'000);
  const std::string gzipped = zlibCoded(plain, kGzip), deflated = zlibCoded(plain, kZlib);
  struct Case {
    const char* name;
    std::vector<Coding> applied;
    std::string coded;
  } cases[] = {
      {"gzip", {Coding::Gzip}, gzipped},
      {"two gzip members in a row", {Coding::Gzip}, zlibCoded(plain.substr(0, 1000), kGzip) + zlibCoded(plain.substr(1000), kGzip)},
      {"deflate, zlib form", {Coding::Deflate}, deflated},
      {"deflate, raw", {Coding::Deflate}, zlibCoded(plain, kRaw)},
      {"deflate stored, not compressed", {Coding::Deflate}, zlibCoded(plain, kZlib, Z_NO_COMPRESSION)},
      {"gzip then gzip", {Coding::Gzip, Coding::Gzip}, zlibCoded(gzipped, kGzip)},
      {"deflate then gzip", {Coding::Deflate, Coding::Gzip}, zlibCoded(deflated, kGzip)},
      {"gzip then raw deflate", {Coding::Gzip, Coding::Deflate}, zlibCoded(gzipped, kRaw)},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4093}, c.coded.size()}) {
      Decoded d = decode(c.applied, c.coded, piece);
      ASSERT_TRUE(d.ok) << c.name << ", pieces of " << piece << ": " << d.error;
      EXPECT_TRUE(d.body == plain) << c.name << ", pieces of " << piece << ": " << d.body.size() << " bytes";
    }
  }
  // An empty body is whole (nothing was coded), and so is a coding of nothing.
  EXPECT_TRUE(decode({Coding::Gzip, Coding::Deflate}, "", 1).ok);
  EXPECT_EQ(decode({Coding::Deflate}, zlibCoded("", kRaw), 1).body, "");
}

// Much output for little input: zlib stops when its output space is full, and may then have taken the
// whole input while it still holds output (the rest of a match). None of it may be lost, also when
// the body ends there: raw deflate has no trailer after its last match, and output comes 64 KiB at a
// time, so bodies of every size around 64 KiB meet that case.
TEST(BodyDecoder, OutputHeldBackByZlibIsNotLost) {
  for (std::size_t size = (64u << 10) - 20; size < (64u << 10) + 280; ++size) {  // a match is 258 bytes at most
    const std::string plain(size, 'z');
    for (int form : {kGzip, kRaw}) {
      std::string coded = zlibCoded(plain, form);
      Decoded d = decode({form == kGzip ? Coding::Gzip : Coding::Deflate}, coded, coded.size());
      ASSERT_TRUE(d.ok && d.body.size() == size) << size << " bytes, form " << form << ": " << d.error;
    }
  }
}

TEST(BodyDecoder, RefusesStreamsThatAreBrokenOrCutShort) {
  const std::string plain = sample(5000);
  const std::string gzipped = zlibCoded(plain, kGzip), deflated = zlibCoded(plain, kZlib);
  std::string dictionaryFlag = deflated;
  dictionaryFlag[1] = static_cast<char>(0x20 | (31 - ((static_cast<unsigned char>(dictionaryFlag[0]) << 8 | 0x20) % 31)));
  std::string corrupt = gzipped;
  corrupt[30] = static_cast<char>(corrupt[30] ^ 0x55);
  struct Case {
    const char* name;
    std::vector<Coding> applied;
    std::string coded, error;
  } cases[] = {
      {"gzip cut short", {Coding::Gzip}, gzipped.substr(0, gzipped.size() - 4), "gzip: unexpected EOF"},
      {"deflate of one byte", {Coding::Deflate}, deflated.substr(0, 1), "deflate: unexpected EOF"},
      {"gzip data altered", {Coding::Gzip}, corrupt, "gzip: invalid data"},
      {"not gzip at all", {Coding::Gzip}, "plain text", "gzip: invalid data"},
      {"bytes after a gzip member", {Coding::Gzip}, gzipped + "x", "gzip: unexpected EOF"},
      {"bytes after a deflate stream", {Coding::Deflate}, deflated + "x", "deflate: data after the end of the stream"},
      {"a preset dictionary", {Coding::Deflate}, dictionaryFlag, "deflate: needs a preset dictionary"},
      {"inner stream cut short", {Coding::Deflate, Coding::Gzip}, zlibCoded(deflated.substr(0, 100), kGzip),
       "deflate: unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.coded.size()}) {
      Decoded d = decode(c.applied, c.coded, piece);
      EXPECT_FALSE(d.ok) << c.name;
      EXPECT_EQ(d.error, c.error) << c.name << ", pieces of " << piece;
      EXPECT_FALSE(d.tooLarge) << c.name;
    }
  }
}

// The bound holds for what comes out of the last stage, at its edge.
TEST(BodyDecoder, BoundAppliesToTheDecodedBody) {
  const std::string plain(1u << 20, 'b');
  const std::string coded = zlibCoded(zlibCoded(plain, kGzip), kZlib);
  const std::vector<Coding> applied{Coding::Gzip, Coding::Deflate};
  for (std::size_t piece : {std::size_t{7}, coded.size()}) {
    Decoded at = decode(applied, coded, piece, plain.size());
    EXPECT_TRUE(at.ok && at.body.size() == plain.size()) << at.error;
    Decoded below = decode(applied, coded, piece, plain.size() - 1);
    EXPECT_FALSE(below.ok);
    EXPECT_TRUE(below.tooLarge);
    EXPECT_LE(below.body.size(), plain.size() - 1);
  }
}

TEST(ContentCodings, TheFieldsTakenAsOneList) {
  using V = std::vector<Coding>;
  auto g = Coding::Gzip, d = Coding::Deflate;
  struct Case {
    HttpHeaders headers;
    V want;
    std::string error;
  } cases[] = {
      {{}, {}, ""},
      {{{"Content-Encoding", "gzip"}}, {g}, ""},
      {{{"content-encoding", " X-GZIP "}}, {g}, ""},
      {{{"Content-Encoding", "deflate, gzip"}}, {d, g}, ""},
      {{{"Content-Encoding", "gzip"}, {"Content-Type", "a/b"}, {"Content-Encoding", "deflate"}}, {g, d}, ""},
      {{{"Content-Encoding", ", identity,,gzip,"}}, {g}, ""},
      {{{"Content-Encoding", ""}}, {}, ""},
      {{{"Content-Encoding", "br"}}, {}, "unsupported Content-Encoding \"br\""},
      {{{"Content-Encoding", "gzip, zstd"}}, {}, "unsupported Content-Encoding \"zstd\""},
      {{{"Content-Encoding", "compress"}}, {}, "unsupported Content-Encoding \"compress\""},
      {{{"Content-Encoding", "gzip;q=1"}}, {}, "unsupported Content-Encoding \"gzip;q=1\""},
      {{{"Content-Encoding", "gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip"}}, V(kMaxStackedCodings, g), ""},
      {{{"Content-Encoding", "gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip"}}, {}, "too many content codings (more than 8)"},
  };
  for (const auto& c : cases) {
    auto got = contentCodings(c.headers);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}
