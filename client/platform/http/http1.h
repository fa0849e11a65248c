#pragma once
// The one HTTP/1.1 codec (RFC 9112), on bytes alone: request and response heads, the field rules, the
// Content-Length and Transfer-Encoding rules, how a message's body is framed, whether the connection
// may carry another message, and the chunked body decoder. The relay server, the client transport and
// the WebSocket handshake check all read messages through it.
//
// One grammar serves both directions; where a request and an answer are read differently, the
// difference is a field of Rules, chosen once for each (see kRequestRules and kResponseRules).
// Faults are the codec's own; each user turns them into its own status or error text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace nodeclient::http1 {

struct Limits {
  std::size_t maxHeaderBytes = 1u << 20;       // start line, fields and the empty line together
  std::size_t maxFieldBytes = 64u << 10;       // one field line (name and value), its line end not counted
  std::size_t maxStartLineBytes = 64u << 10;   // the request line or status line, its line end not counted
  std::uint64_t maxBodyBytes = 64u << 20;      // a declared length or a chunked body past this is refused
  // Field lines in a head (a folded continuation counts as one); none but the head's size unless set.
  std::size_t maxFields = SIZE_MAX;
};

// How the heads of one direction are read.
struct Rules {
  bool request = true;
  // A line may end with LF alone (RFC 9112 2.2 allows a recipient to take it; a CR before it is dropped).
  bool bareLineFeeds = false;
  // A field line that starts with a blank continues the one before, joined with one space
  // (obs-fold, RFC 9112 5.2); without this it is refused.
  bool foldedLines = false;
  // Empty elements in the Transfer-Encoding list are passed over (RFC 9110 5.6.1); without this they
  // are refused.
  bool emptyListElements = false;
};

// Requests reach the relay server, maybe through a proxy in front of it: whatever that proxy could
// split into messages at other places (bare line feeds, folded lines, empty framing list elements) is
// refused, as RFC 9112 lets a server do.
inline constexpr Rules kRequestRules{.request = true, .bareLineFeeds = false, .foldedLines = false,
                                     .emptyListElements = false};
// Answers come from servers this program chose to call and are read the way RFC 9112 asks a user
// agent to (a folded line is joined, a bare line feed ends a line), so older servers are understood.
inline constexpr Rules kResponseRules{.request = false, .bareLineFeeds = true, .foldedLines = true,
                                      .emptyListElements = true};

enum class Fault : std::uint8_t {
  None,
  Malformed,         // a start line or field line that does not follow the grammar
  LineEnding,        // a line feed without its carriage return, where the rules do not allow it
  FoldedLine,        // obs-fold, where the rules do not allow it
  FieldName,         // a field name that is not a token (a blank before the colon included)
  FieldValue,        // a control byte other than HTAB in a field value (detail: the name)
  Version,           // HTTP/x.y other than 1.0 and 1.1
  Status,            // a status code outside 100-599 (detail: its three digits)
  Host,              // a request on HTTP/1.1 without Host, or with two
  ContentLength,     // not one decimal length (detail: every value, joined with ", ")
  TransferEncoding,  // codings that cannot frame the body (detail: every value, joined with ", ")
  HeadTooLarge,      // past Limits::maxHeaderBytes
  FieldTooLarge,     // a field line past Limits::maxFieldBytes
  StartLineTooLarge, // a start line past Limits::maxStartLineBytes
  BodyTooLarge,      // a declared length past Limits::maxBodyBytes
  TooManyFields,     // more field lines than Limits::maxFields
};

enum class State { Incomplete, Done, Bad };

struct Parse {
  State state = State::Incomplete;
  std::size_t consumed = 0;  // Done: the bytes of the head, its empty line included
  Fault fault = Fault::None;
  std::string detail;        // see Fault
  char byte = 0;             // FieldValue: the byte refused
};

enum class Body { None, Length, Chunked, UntilClose };

struct RequestHead {
  std::string method;  // as sent, letter case kept
  std::string target;  // as sent
  int minorVersion = 1;
  HttpHeaders headers;
  bool keepAlive = true;
  Body body = Body::None;  // None, Length or Chunked
  std::uint64_t contentLength = 0;
  bool expectContinue = false;  // "Expect: 100-continue" on an HTTP/1.1 request that has a body
};

struct ResponseHead {
  int minorVersion = 1;
  int status = 0;
  std::string reason;
  HttpHeaders headers;
};

// Reads a head as its bytes arrive. Each call is given every byte of the head that has arrived so far:
// the bytes of the call before, then more (the buffer holding them may have moved in between). It looks
// only at the bytes it has not seen, so reading a head costs time linear in its size however its bytes
// are split. Gives Incomplete while the head can still end well; Bad as soon as it cannot; Done with
// the head once its empty line is in. After Done or Bad the next call reads a new head.
class HeadReader {
 public:
  explicit HeadReader(const Limits& limits) : limits_(limits) {}
  // A request head with its framing. Empty lines before the request line are passed over (RFC 9112 2.2).
  Parse read(std::string_view data, RequestHead& head);
  // A response head (the framing needs the request: see frameResponse).
  Parse read(std::string_view data, ResponseHead& head);

 private:
  struct Located;
  Located locate(std::string_view data, const Rules& rules);
  Located locateOnce(std::string_view data, const Rules& rules);
  Limits limits_;
  bool begun_ = false;         // past the empty lines a request may begin with
  std::size_t start_ = 0;      // where the start line begins
  std::size_t lineBegin_ = 0;  // where the line not ended yet begins
  std::size_t searched_ = 0;   // the bytes before this have been looked at for line feeds
  std::size_t fieldLines_ = 0;  // field lines ended so far
};

// A whole head at the start of data, read at once (the same as a HeadReader given all the bytes).
Parse parseRequest(std::string_view data, const Limits& limits, RequestHead& head);
Parse parseResponse(std::string_view data, const Limits& limits, ResponseHead& head);

struct ResponseFraming {
  Body body = Body::None;
  std::uint64_t length = 0;   // Body::Length
  bool transferGzip = false;  // Body::Chunked: gzip is the coding before chunked
  // The connection may carry another exchange: HTTP/1.1 or keep-alive, no "close", no body read to the
  // end of the connection, no Content-Length overruled by chunked, not a 101.
  bool keepAlive = false;
  Fault fault = Fault::None;
  std::string detail;
};

// How the body of an answer to a request with this method is framed (RFC 9112 6.3).
ResponseFraming frameResponse(const ResponseHead& head, std::string_view requestMethod);

// ---- the field rules, each once ----

// The length the Content-Length fields declare, all field lines taken as one list whose elements must
// each be decimal digits (leading zeros allowed) giving one number that fits 64 bits; nullopt when
// there is none. The error is every value, joined with ", ".
std::expected<std::optional<std::uint64_t>, std::string> contentLength(const HttpHeaders& headers);

struct Codings {
  bool present = false;     // a Transfer-Encoding field was sent
  bool chunked = false;     // chunked is the last coding (the body is framed by chunks)
  bool onlyChunked = false; // ... and the only one
  bool gzipFirst = false;   // the codings are gzip (or x-gzip), then chunked
  bool emptyElement = false;
  std::string all;          // every value, joined with ", "
};

// The transfer codings of every Transfer-Encoding line taken as one list.
Codings transferCodings(const HttpHeaders& headers);

// Whether a message of this version with these fields lets its connection carry another one.
bool keepsAlive(int minorVersion, const HttpHeaders& headers);

// Field names are tokens (isHttpToken) and values hold field value bytes (isFieldValueByte), both in
// http.h: the same rules check what the client sends.

// ---- chunked bodies ----

enum class ChunkError : std::uint8_t {
  None,
  Malformed,        // a chunk size, extension, data end or trailer line that does not follow the grammar
  SizeLineTooLong,  // a chunk size line (with its extensions) past 4096 bytes
  TrailerTooLarge,  // a trailer line past maxFieldBytes, or the trailers past maxHeaderBytes
  BodyTooLarge,     // the body would pass maxBodyBytes
};

// Decodes a chunked body as it arrives, by the same rules as the head it came with.
class ChunkedDecoder {
 public:
  ChunkedDecoder(const Limits& limits, const Rules& rules) : limits_(limits), rules_(rules) {}

  // Takes bytes from data (appending chunk data to body); gives how many it used. Stops at the end of
  // the body or at an error.
  std::size_t feed(std::string_view data, std::string& body);
  bool done() const { return state_ == State::Done; }
  ChunkError error() const { return error_; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done, Bad };
  std::size_t fail(ChunkError e);
  ChunkError takeLine(std::string_view line, std::size_t bodySize);
  Limits limits_;
  Rules rules_;
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::uint64_t decoded_ = 0;  // chunk data so far
  bool dataEndsWithCr_ = false;
  std::size_t trailerBytes_ = 0;
  std::string line_;  // a size or trailer line not complete yet
  ChunkError error_ = ChunkError::None;
};

}  // namespace nodeclient::http1
