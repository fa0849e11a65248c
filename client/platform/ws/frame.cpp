/*
 * Turns bytes from the server into frame heads and verdicts, and payloads into masked client
 * frames, keeping no state between calls. A head is parsed first and judged second: parseFrameHead
 * waits for enough bytes and marks a bad length, then checkFrameHead picks the close code and text
 * for the first rule broken. The caller carries what spans frames: whether a message is open, its
 * size so far and how much of its text is validated. Going out, maskedFrame joins frameHeader and
 * applyMask.
 */
#include "platform/ws/frame.h"

#include <cstring>

#include "platform/base/utf8.h"
#include "platform/base/xor_key.h"
#include "platform/text/quote.h"

namespace nodeclient::ws {

std::optional<FrameHead> parseFrameHead(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  // Where char is signed, a byte such as 0xFF would widen to a negative int and fill the high bits
  // of the lengths built below.
  auto byte = [data](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  FrameHead h;
  h.fin = (byte(0) & 0x80) != 0;
  h.rsv = (byte(0) >> 4) & 0x07;
  h.opcode = byte(0) & 0x0F;
  h.masked = (byte(1) & 0x80) != 0;
  // Up to 125 these seven bits are the length itself; 126 and 127 mean that 2 or 8 length bytes
  // follow.
  std::uint64_t len = byte(1) & 0x7F;
  std::size_t n = 2;
  if (len == 126) {
    if (data.size() < 4) return std::nullopt;
    len = (byte(2) << 8) | byte(3);
    n = 4;
    if (len < 126) h.lengthProblem = LengthProblem::NotShortest;
  } else if (len == 127) {
    if (data.size() < 10) return std::nullopt;
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
    n = 10;
    if ((len >> 63) != 0) h.lengthProblem = LengthProblem::TopBitSet;
    else if (len <= 0xFFFF) h.lengthProblem = LengthProblem::NotShortest;
  }
  if (h.masked) {
    // The key is only counted, not kept: the payload starts at size, and the key is the four bytes
    // before it.
    if (data.size() < n + 4) return std::nullopt;
    n += 4;
  }
  h.length = len;
  h.size = n;
  return h;
}

std::optional<Violation> checkFrameHead(const FrameHead& h, bool inMessage, std::size_t assembled,
                                        std::size_t maxMessageBytes) {
  // Also true for the reserved opcodes 11 to 15, which are refused before this flag is used.
  bool control = h.opcode >= 8;
  if (h.lengthProblem == LengthProblem::NotShortest)
    return Violation{kProtocolError, "websocket: frame length not in its shortest form"};
  if (h.lengthProblem == LengthProblem::TopBitSet)
    return Violation{kProtocolError, "websocket: 64-bit frame length with its most significant bit set"};
  if (h.rsv != 0) return Violation{kProtocolError, "websocket: RSV bits set but no extension was agreed"};
  if (h.masked) return Violation{kProtocolError, "websocket: masked frame from the server"};
  if ((h.opcode > kBinary && h.opcode < kClose) || h.opcode > kPong)
    return Violation{kProtocolError, "websocket: reserved opcode " + std::to_string(h.opcode)};
  if (control && (!h.fin || h.length > kMaxControlPayload))
    return Violation{kProtocolError, "websocket: fragmented or oversized control frame"};
  if (h.opcode == kContinuation && !inMessage)
    return Violation{kProtocolError, "websocket: continuation frame without a message"};
  if ((h.opcode == kText || h.opcode == kBinary) && inMessage)
    return Violation{kProtocolError, "websocket: new message before the last one ended"};
  // Written as a subtraction: assembled never passes the bound, and a length near 2^63 cannot wrap.
  if (!control && h.length > maxMessageBytes - assembled)
    return Violation{kMessageTooBig, "websocket: message larger than " + std::to_string(maxMessageBytes) + " bytes"};
  return std::nullopt;
}

std::optional<Violation> checkText(std::string_view message, std::size_t& validated, bool final) {
  bool broken = false;
  // validated must be 0 for a new message and not exceed its size, or substr throws. With "caf"
  // and the first byte of a two-byte character it stops at 3, and the next call resumes there.
  validated += utf8::validPrefix(message.substr(validated), broken);
  if (broken || (final && validated != message.size()))
    return Violation{kInvalidPayload, "websocket: text message is not valid UTF-8"};
  return std::nullopt;
}

bool isValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // Leaves out 1004 to 1006 and 1015; 1005, 1006 and 1015 are reserved for local reporting and
  // must not appear in a close frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

// High byte first: 1009 is 0x03F1, so the bytes are 03 F1.
std::string closePayload(std::uint16_t code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

std::expected<CloseFrame, Violation> readClosePayload(std::string_view payload) {
  if (payload.empty()) return CloseFrame{"", "websocket: close frame without a code"};
  if (payload.size() == 1) return std::unexpected(Violation{kProtocolError, "websocket: close frame of one byte"});
  auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                         static_cast<unsigned char>(payload[1]));
  if (!isValidCloseCode(code))
    return std::unexpected(Violation{kProtocolError, "websocket: invalid close code " + std::to_string(code)});
  std::string_view reason = payload.substr(2);
  if (!utf8::valid(reason))
    return std::unexpected(Violation{kInvalidPayload, "websocket: close reason is not valid UTF-8"});
  // The reply echoes the two code bytes and drops the reason.
  CloseFrame close{std::string(payload.substr(0, 2)), "websocket: close " + std::to_string(code)};
  if (!reason.empty()) close.text += " " + quoteString(reason);
  return close;
}

void applyMask(char* data, std::size_t n, const unsigned char key[4]) { xorWithKey(data, n, key); }

std::size_t frameHeader(unsigned char out[kMaxFrameHeader], std::uint8_t opcode, bool fin, std::uint64_t length,
                        const unsigned char key[4]) {
  std::size_t n = 0;
  // opcode is merged as it is, so it must fit in the low four bits or it would alter the flag
  // bits.
  out[n++] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
  if (length < 126) {
    out[n++] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<unsigned char>(length >> 8);
    out[n++] = static_cast<unsigned char>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<unsigned char>(length >> shift);
  }
  std::memcpy(out + n, key, 4);
  return n + 4;
}

std::string maskedFrame(std::uint8_t opcode, std::string_view payload, const unsigned char key[4]) {
  unsigned char head[kMaxFrameHeader];
  std::size_t headSize = frameHeader(head, opcode, true, payload.size(), key);
  std::string frame(reinterpret_cast<char*>(head), headSize);
  frame.append(payload);
  // Only the bytes after the header are masked; the header has to stay readable and holds the key.
  applyMask(frame.data() + headSize, payload.size(), key);
  return frame;
}

}  // namespace nodeclient::ws
