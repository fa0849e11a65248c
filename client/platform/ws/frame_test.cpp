/*
 * Tests the frame codec on byte strings alone, with no connection. Heads are built by hand from
 * bytes and long64, run through parseFrameHead and, for the rules, on through checkFrameHead, so a
 * case there covers both steps. Text and close payloads are checked on their own, and frames
 * written by maskedFrame and frameHeader are parsed again to compare both directions. Most tests
 * walk a table whose rows sit on either side of a limit, and print the row's name or value when
 * one fails.
 */
#include "platform/ws/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace nodeclient;
using namespace nodeclient::ws;

namespace {

// Takes ints so that values above 127 can stand in the braces without a narrowing error, and
// appends one by one so that zero bytes are kept, where a C string literal would end at the first.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A 64-bit length field after the first two bytes.
std::string long64(std::uint64_t n) {
  std::string s;
  // Most significant byte first, as the parser reads it: 65536 gives 00 00 00 00 00 01 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) s += static_cast<char>((n >> shift) & 0xFF);
  return s;
}

}  // namespace

// Each length form at its edges; a head cut anywhere asks for more bytes.
TEST(WsFrame, HeadLengthsAtTheirEdges) {
  struct Case {
    std::string head;
    std::uint64_t length;
    std::size_t size;
    // A marked length still yields a head with its length and size filled in; refusing it is left
    // to checkFrameHead.
    LengthProblem problem;
  } cases[] = {
      {bytes({0x81, 0}), 0, 2, LengthProblem::None},
      {bytes({0x81, 125}), 125, 2, LengthProblem::None},
      {bytes({0x82, 126, 0, 126}), 126, 4, LengthProblem::None},
      {bytes({0x82, 126, 0xFF, 0xFF}), 65535, 4, LengthProblem::None},
      {bytes({0x82, 127}) + long64(65536), 65536, 10, LengthProblem::None},
      {bytes({0x82, 127}) + long64(std::numeric_limits<std::int64_t>::max()), 0x7FFFFFFFFFFFFFFF, 10, LengthProblem::None},
      {bytes({0x82, 126, 0, 125}), 125, 4, LengthProblem::NotShortest},
      {bytes({0x82, 127}) + long64(65535), 65535, 10, LengthProblem::NotShortest},
      {bytes({0x82, 127}) + long64(0x8000000000000000), 0x8000000000000000, 10, LengthProblem::TopBitSet},
      {bytes({0x81, 0x85, 1, 2, 3, 4}), 5, 6, LengthProblem::None},  // a mask key counts in the head
  };
  for (const auto& c : cases) {
    auto h = parseFrameHead(c.head);
    ASSERT_TRUE(h) << c.length;
    EXPECT_EQ(h->length, c.length);
    EXPECT_EQ(h->size, c.size) << c.length;
    EXPECT_EQ(h->lengthProblem, c.problem) << c.length;
    // Each row holds a head and no payload, so every shorter prefix, the empty one included, must
    // be reported as incomplete.
    for (std::size_t cut = 0; cut < c.head.size(); ++cut)
      EXPECT_FALSE(parseFrameHead(std::string_view(c.head).substr(0, cut))) << c.length << " cut at " << cut;
  }
}

TEST(WsFrame, HeadBits) {
  // 0x71 is 0111 0001: the top bit is FIN, the next three are RSV and the low four the opcode.
  // 0x80 is the mask bit with length 0, so the four key bytes are still needed.
  auto h = parseFrameHead(bytes({0x71, 0x80, 1, 2, 3, 4}));  // RSV1-3 set, no FIN, masked, empty text
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->fin);
  EXPECT_EQ(h->rsv, 7);
  EXPECT_EQ(h->opcode, kText);
  EXPECT_TRUE(h->masked);
  h = parseFrameHead(bytes({0x8A, 3}));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->fin);
  EXPECT_EQ(h->rsv, 0);
  EXPECT_EQ(h->opcode, kPong);
  EXPECT_FALSE(h->masked);
}

// The rules a client holds a server's frames to: which heads pass, and the close code and text of
// those that do not. The message bound is 1024 here.
TEST(WsFrame, HeadRules) {
  // 1024 is 0x0400, so the 16-bit lengths 0x03FF, 0x0400 and 0x0401 fall just below, at and just
  // above the bound. Over fragments, 1000 bytes held plus 24 fit, and plus 25 do not.
  constexpr std::size_t max = 1024;
  struct Case {
    const char* name;
    std::string head;
    bool inMessage;
    // The ping row sets this to the full bound: no room is left for data, yet 125 bytes pass
    // because control frames do not count towards the message.
    std::size_t assembled;
    std::uint16_t code;  // 0: accepted
    // Also pins the order of the checks: a head that breaks several rules reports the first. The
    // 64-bit length with its top bit set is far over the bound too, but must give 1002 and not
    // 1009.
    std::string text;
  } cases[] = {
      {"text frame", bytes({0x81, 5}), false, 0, 0, ""},
      {"continuation in a message", bytes({0x80, 5}), true, 10, 0, ""},
      {"ping within a message", bytes({0x89, 125}), true, max, 0, ""},
      {"control frame of 125 bytes", bytes({0x8A, 125}), false, 0, 0, ""},
      {"close frame of 126 bytes", bytes({0x88, 126, 0, 126}), false, 0, 1002,
       "websocket: fragmented or oversized control frame"},
      {"fragmented ping", bytes({0x09, 1}), false, 0, 1002, "websocket: fragmented or oversized control frame"},
      {"reserved data opcode", bytes({0x83, 0}), false, 0, 1002, "websocket: reserved opcode 3"},
      {"reserved control opcode", bytes({0x8B, 0}), false, 0, 1002, "websocket: reserved opcode 11"},
      {"RSV bit", bytes({0xC1, 1}), false, 0, 1002, "websocket: RSV bits set but no extension was agreed"},
      {"masked frame", bytes({0x81, 0x81, 1, 2, 3, 4}), false, 0, 1002, "websocket: masked frame from the server"},
      {"continuation without a message", bytes({0x80, 1}), false, 0, 1002,
       "websocket: continuation frame without a message"},
      {"new message within one", bytes({0x82, 1}), true, 1, 1002, "websocket: new message before the last one ended"},
      {"16-bit length of 125", bytes({0x82, 126, 0, 125}), false, 0, 1002,
       "websocket: frame length not in its shortest form"},
      {"64-bit length of 65535", bytes({0x82, 127}) + long64(0xFFFF), false, 0, 1002,
       "websocket: frame length not in its shortest form"},
      {"64-bit length with its top bit", bytes({0x82, 127}) + long64(0x8000000000000000), false, 0, 1002,
       "websocket: 64-bit frame length with its most significant bit set"},
      // The message bound: below, at and above it, in one frame and over several.
      {"one frame below the bound", bytes({0x82, 126, 0x03, 0xFF}), false, 0, 0, ""},
      {"one frame at the bound", bytes({0x82, 126, 0x04, 0x00}), false, 0, 0, ""},
      {"one frame above the bound", bytes({0x82, 126, 0x04, 0x01}), false, 0, 1009,
       "websocket: message larger than 1024 bytes"},
      {"fragments up to the bound", bytes({0x80, 24}), true, 1000, 0, ""},
      {"fragments past the bound", bytes({0x80, 25}), true, 1000, 1009, "websocket: message larger than 1024 bytes"},
      {"largest length a head may give", bytes({0x82, 127}) + long64(0x7FFFFFFFFFFFFFFF), false, 0, 1009,
       "websocket: message larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto h = parseFrameHead(c.head);
    ASSERT_TRUE(h) << c.name;
    auto violation = checkFrameHead(*h, c.inMessage, c.assembled, max);
    if (c.code == 0) {
      // The message after << is evaluated only if the expectation fails, so violation is not
      // dereferenced when it is empty.
      EXPECT_FALSE(violation) << c.name << ": " << violation->text;
      continue;
    }
    ASSERT_TRUE(violation) << c.name;
    EXPECT_EQ(violation->code, c.code) << c.name;
    EXPECT_EQ(violation->text, c.text) << c.name;
  }
}

// Text arrives in frames: a character cut between them waits for the rest, a byte that can never be
// UTF-8 fails at once, and a cut character at the message's end fails.
TEST(WsFrame, TextIsCheckedAsItArrives) {
  std::size_t validated = 0;
  // C3 opens a two-byte character, so it is held back and validated stops after the three letters.
  EXPECT_FALSE(checkText("caf\xC3", validated, false));
  EXPECT_EQ(validated, 3u);
  // The second call gets the whole message again, not just the new byte, and goes on from
  // validated = 3 to 5.
  EXPECT_FALSE(checkText("caf\xC3\xA9", validated, true));
  EXPECT_EQ(validated, 5u);

  // Same bytes as the first call, but final: the cut character can no longer be completed.
  validated = 0;
  auto cut = checkText("caf\xC3", validated, true);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->code, kInvalidPayload);
  EXPECT_EQ(cut->text, "websocket: text message is not valid UTF-8");

  for (std::string_view broken : {"a\xC0\xA0", "\xFF", "\xED\xA0\x80"}) {  // overlong, never UTF-8, surrogate
    validated = 0;
    // final is false here, so the failure has to come from the bytes themselves and not from the
    // message ending early.
    auto bad = checkText(broken, validated, false);
    ASSERT_TRUE(bad) << broken;
    EXPECT_EQ(bad->code, kInvalidPayload);
  }
}

TEST(WsFrame, ClosePayloads) {
  struct Case {
    std::string payload;
    std::uint16_t code;  // 0: read
    // Expected only when the payload is read: the two code bytes without the reason, or empty when
    // the server gave no code. 03 E8 is 1000, 0F A0 is 4000 and 03 ED is 1005.
    std::string reply;
    std::string text;
  } cases[] = {
      {"", 0, "", "websocket: close frame without a code"},
      {bytes({0x03}), 1002, "", "websocket: close frame of one byte"},
      {bytes({0x03, 0xE8}), 0, bytes({0x03, 0xE8}), "websocket: close 1000"},
      {bytes({0x0F, 0xA0}) + "going \xC3\xA9", 0, bytes({0x0F, 0xA0}), "websocket: close 4000 \"going \xC3\xA9\""},
      {bytes({0x03, 0xE8}) + "\xC3", 1007, "", "websocket: close reason is not valid UTF-8"},
      {bytes({0x03, 0xED}), 1002, "", "websocket: invalid close code 1005"},
  };
  for (const auto& c : cases) {
    auto close = readClosePayload(c.payload);
    if (c.code == 0) {
      // close.error() is touched only when the assertion fails, which is just when close holds an
      // error.
      ASSERT_TRUE(close) << c.text << ": " << close.error().text;
      EXPECT_EQ(close->reply, c.reply);
      EXPECT_EQ(close->text, c.text);
    } else {
      ASSERT_FALSE(close) << c.text;
      EXPECT_EQ(close.error().code, c.code);
      EXPECT_EQ(close.error().text, c.text);
    }
  }
}

// The codes a peer may send, at the edges of each range.
TEST(WsFrame, CloseCodes) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1010, 1014, 3000, 3999, 4000, 4999})
    EXPECT_TRUE(isValidCloseCode(static_cast<std::uint16_t>(code))) << code;
  // Each value lies next to an accepted range or in the gap from 1004 to 1006, apart from 0 and
  // 65535, the ends of the 16-bit type.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
    EXPECT_FALSE(isValidCloseCode(static_cast<std::uint16_t>(code))) << code;
  EXPECT_EQ(closePayload(1009), bytes({0x03, 0xF1}));
}

// What this side writes reads back as it was meant: each length form at its edges, the mask bit set,
// the payload masked with the key (whatever its length modulo 8).
TEST(WsFrame, WrittenFramesReadBack) {
  // Four different bytes, so a key applied in the wrong order or from the wrong offset changes the
  // result.
  const unsigned char key[4] = {0x12, 0x34, 0xAB, 0xCD};
  struct Case {
    std::size_t length;
    // The mask key adds 4 to each form: 2 + 4, 2 + 2 + 4 and 2 + 8 + 4.
    std::size_t headSize;
  } cases[] = {{0, 6}, {13, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  for (const auto& c : cases) {
    std::string payload(c.length, '\0');
    // A period of 26 is not a multiple of the key's 4, so letters and key bytes keep pairing up
    // differently along the payload.
    for (std::size_t i = 0; i < c.length; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string frame = maskedFrame(kBinary, payload, key);
    auto h = parseFrameHead(frame);
    ASSERT_TRUE(h) << c.length;
    EXPECT_EQ(h->size, c.headSize) << c.length;
    EXPECT_EQ(h->length, c.length);
    EXPECT_TRUE(h->fin && h->masked);
    EXPECT_EQ(h->opcode, kBinary);
    EXPECT_EQ(h->lengthProblem, LengthProblem::None);
    // The key is the last part of the head, directly before the payload.
    EXPECT_EQ(std::memcmp(frame.data() + h->size - 4, key, 4), 0);
    ASSERT_EQ(frame.size(), h->size + c.length);
    // The key index counts from the start of the payload, not of the frame; with heads of 6 or 14
    // bytes the two would differ by 2.
    for (std::size_t i = 0; i < c.length; ++i)
      ASSERT_EQ(static_cast<unsigned char>(frame[h->size + i]), static_cast<unsigned char>(payload[i]) ^ key[i % 4])
          << c.length << " at " << i;
  }

  unsigned char head[kMaxFrameHeader];
  // maskedFrame always sets FIN, so a fragment's head is written directly. The three payload bytes
  // it announces are absent, which parsing the head does not mind.
  std::size_t size = frameHeader(head, kContinuation, false, 3, key);
  auto h = parseFrameHead(std::string_view(reinterpret_cast<char*>(head), size));
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->fin);
  EXPECT_EQ(h->opcode, kContinuation);
}
