#pragma once
// The WebSocket frame codec of a client (RFC 6455), with no socket: frame headers read and checked by
// the rules a client holds a server to, message text and close payloads checked, and frames written
// masked, as a client must.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nodeclient::ws {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes this side sends.
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kMessageTooBig = 1009;

// The largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// The largest frame header: 2 bytes, a 64-bit length and a mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;

// What is wrong with a frame's length field.
enum class LengthProblem { None, NotShortest, TopBitSet };

struct FrameHead {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself, a mask key included
  LengthProblem lengthProblem = LengthProblem::None;
};

// A rule broken by the peer: the close code to answer with, and the text the failure reports.
struct Violation {
  std::uint16_t code = 0;
  std::string text;
};

// Reads the frame header at the start of data; nullopt while more bytes are needed. A length field
// that is not in its shortest form or has its most significant bit set is read and marked.
std::optional<FrameHead> parseFrameHead(std::string_view data);

// What is wrong with a frame header from the server, given whether a fragmented message is being
// assembled and how many bytes it holds so far: a marked length, RSV bits (no extension is ever
// agreed), a mask, a reserved opcode, a control frame that is fragmented or longer than 125 bytes,
// a continuation without a message or a new message within one, and a data frame that would take the
// message past maxMessageBytes (1009).
std::optional<Violation> checkFrameHead(const FrameHead& head, bool inMessage, std::size_t assembled,
                                        std::size_t maxMessageBytes);

// Checks a text message received so far, from validated on (which it moves past the whole characters
// it checked): a byte that cannot be UTF-8 fails at once, a character cut off at the end fails only
// once the message is final (1007).
std::optional<Violation> checkText(std::string_view message, std::size_t& validated, bool final);

// A close code a peer may send.
bool isValidCloseCode(std::uint16_t code);

// The payload of a close frame with code and no reason.
std::string closePayload(std::uint16_t code);

struct CloseFrame {
  std::string reply;  // the payload of the answering close frame: the same code, or none for none
  std::string text;   // how the read that met it ends: "websocket: close 1000 \"reason\"" and the like
};

// Reads the payload of the server's close frame: empty, or a code a peer may send followed by a reason
// in UTF-8. One byte or a code not allowed is 1002, a reason that is not UTF-8 is 1007.
std::expected<CloseFrame, Violation> readClosePayload(std::string_view payload);

// XORs n bytes of data with the 4-byte key, starting at the key's first byte.
void applyMask(char* data, std::size_t n, const unsigned char key[4]);

// Writes the header of a client frame (masked with key) into out; gives its length: 6, 8 or 14 bytes.
std::size_t frameHeader(unsigned char out[kMaxFrameHeader], std::uint8_t opcode, bool fin, std::uint64_t length,
                        const unsigned char key[4]);

// A whole final frame carrying payload, masked with key (for control frames, of at most 125 bytes).
std::string maskedFrame(std::uint8_t opcode, std::string_view payload, const unsigned char key[4]);

}  // namespace nodeclient::ws
