#include "platform/text/escape.h"

#include <cstdio>
#include <random>

#include "platform/base/utf8.h"
#include "platform/base/xor_key.h"

#include <gtest/gtest.h>

using namespace nodeclient;

namespace {

// The escaping rules one character at a time, written plainly: the oracle for every engine.
std::string escapedPlainly(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      utf8::Rune r = utf8::decode(s, i);
      if (!r.valid) {
        out += "\\ufffd";
        i += 1;
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += r.len;
      } else {
        out.append(s, i, r.len);
        i += r.len;
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
    }
    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", b);
      out += u;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::vector<json::Escaper> engines() {
  std::vector<json::Escaper> all;
  for (auto e : {json::Escaper::Portable, json::Escaper::Sse2, json::Escaper::Avx2})
    if (json::runs(e)) all.push_back(e);
  return all;
}

const unsigned char kKey[4] = {0xA5, 0x00, 0x3C, 0xFF};

// Escapes s with e in pieces of about budget bytes, appended to one buffer as a frame's payload is,
// masked or not; gives the bytes unmasked again.
std::string escapeInPieces(json::Escaper e, std::string_view s, std::size_t budget, bool masked) {
  std::string out = "head:";  // what comes before the body in a message: offsets start elsewhere than 0
  if (masked) xorWithKey(out.data(), out.size(), kKey);
  for (std::size_t pos = 0, calls = 0; pos < s.size();) {
    EXPECT_LE(++calls, s.size()) << "no progress";
    pos = json::appendEscapedWith(e, out, s, pos, budget, masked ? kKey : nullptr);
  }
  if (masked) xorWithKey(out.data(), out.size(), kKey);
  return out.substr(5);
}

}  // namespace

// Each engine, whole or in pieces, masked or not, gives the rules' bytes and counts them, across the
// block sizes (16 and 32) with every kind of byte at and around a block's edges.
TEST(Escape, EveryEngineGivesTheRulesBytes) {
  ASSERT_TRUE(json::runs(json::bestEscaper()));
  const std::string kinds[] = {"\"", "\\", "<", ">", "&", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9",
                               "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80"};
  std::vector<std::string> inputs = {""};
  for (const auto& kind : kinds) {
    for (std::size_t before : {0, 7, 8, 15, 16, 30, 31, 32, 33, 63}) {
      std::string s(before, 'a');
      s += kind;
      s.append(40, 'b');
      inputs.push_back(s);
      inputs.push_back(std::string(before, '"') + kind + std::string(before, '\\'));
    }
  }
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    for (int n = static_cast<int>(random() % 200); n > 0; --n) {
      if (random() % 3 == 0) s.append(random() % 40, 'x');
      s += kinds[random() % std::size(kinds)];
    }
    inputs.push_back(s);
  }
  for (const auto& s : inputs) {
    std::string want = escapedPlainly(s);
    for (auto e : engines()) {
      SCOPED_TRACE(testing::Message() << "engine " << static_cast<int>(e) << " input " << testing::PrintToString(s));
      EXPECT_EQ(json::escapedSizeWith(e, s), want.size());
      for (std::size_t budget : {1u, 5u, 33u, 100000u})
        for (bool masked : {false, true}) EXPECT_EQ(escapeInPieces(e, s, budget, masked), want) << budget;
    }
  }
}

// A large body, masked as it is written, crosses the batches in which the mask is applied.
TEST(Escape, LargeMaskedBodiesMatchTheRules) {
  std::mt19937 random(11);
  std::string body;
  const char* pieces[] = {"{\"id\":12,\"name\":\"item\"}\n", "plain text without escapes ", "caf\xc3\xa9 ",
                          "<b>&amp;</b>", "\x01\x02", "\xe2\x80\xa8", "\xff"};
  while (body.size() < (1u << 20)) body += pieces[random() % std::size(pieces)];
  std::string want = escapedPlainly(body);
  for (auto e : engines()) {
    EXPECT_EQ(escapeInPieces(e, body, 1u << 20, true), want) << static_cast<int>(e);
    EXPECT_EQ(escapeInPieces(e, body, 50000, true), want) << static_cast<int>(e);
  }
}
