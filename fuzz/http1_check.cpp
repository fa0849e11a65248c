// The HTTP/1.1 codec on any bytes, against Boost.Beast's parser: the bytes are read as a request
// (Beast's request_parser) and as an answer to a GET and to a HEAD (response_parser, skip(true) for
// HEAD), with the same limits on both sides (head 2048 bytes, body 1024).
//
// Properties: where both read a whole message they agree on method, target, version, the fields (names,
// values, order), the body bytes, where the message ends and whether the connection carries another;
// where one reads a whole message and the other refuses the bytes or still waits for more, the case is
// one of the known disagreements below, each with its reason; anything else fails. (One side waiting
// while the other has already refused is no disagreement: a refusal may come as soon as the bytes show
// it, or once the head is complete.) And the codec's head reader, given the bytes as they would arrive
// in pieces, reads the head the one-shot parse reads, and refuses what it refuses.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <functional>

#include "check.h"
#include "platform/http/http.h"
#include "platform/http/http1.h"
#include "platform/base/strings.h"

namespace nodeclient::fuzz {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kHeadLimit = 2048;
constexpr std::size_t kBodyLimit = 1024;

const http1::Limits kLimits{.maxHeaderBytes = kHeadLimit, .maxFieldBytes = kHeadLimit,
                            .maxStartLineBytes = kHeadLimit, .maxBodyBytes = kBodyLimit};

enum class Read { Waiting, Whole, Refused };

const char* name(Read r) { return r == Read::Whole ? "whole" : r == Read::Refused ? "refused" : "waiting"; }

// What one parser made of the bytes.
struct Outcome {
  Read read = Read::Waiting;
  std::string why;  // a refusal's reason: the codec's fault, or Beast's error
  std::string method, target;
  int version = 0;  // 10 or 11
  int status = 0;
  HttpHeaders fields;
  std::string body;
  std::size_t consumed = 0;
  std::size_t headBytes = 0;  // ours: where the head ends
  bool keepAlive = false;
};

Outcome refused(std::string why) {
  Outcome o;
  o.read = Read::Refused;
  o.why = std::move(why);
  return o;
}

std::string faultName(http1::Fault f) {
  static const char* names[] = {"None",          "Malformed",     "LineEnding",       "FoldedLine",
                                "FieldName",     "FieldValue",    "Version",          "Status",
                                "Host",          "ContentLength", "TransferEncoding", "HeadTooLarge",
                                "FieldTooLarge", "StartLineTooLarge", "BodyTooLarge", "TooManyFields"};
  return names[static_cast<int>(f)];
}

std::string chunkErrorName(http1::ChunkError e) {
  static const char* names[] = {"None", "ChunkMalformed", "SizeLineTooLong", "TrailerTooLarge", "ChunkBodyTooLarge"};
  return names[static_cast<int>(e)];
}

// Reads a body framed as given from rest into o; a response may be ended by the end of the bytes.
void readBody(std::string_view rest, http1::Body body, std::uint64_t length, const http1::Rules& rules, Outcome& o) {
  switch (body) {
    case http1::Body::None:
      o.read = Read::Whole;
      return;
    case http1::Body::Length:
      if (rest.size() < length) return;
      o.body.assign(rest.substr(0, static_cast<std::size_t>(length)));
      o.consumed += static_cast<std::size_t>(length);
      o.read = Read::Whole;
      return;
    case http1::Body::Chunked: {
      http1::ChunkedDecoder decoder(kLimits, rules);
      std::size_t used = decoder.feed(rest, o.body);
      if (decoder.error() != http1::ChunkError::None) {
        std::size_t head = o.headBytes;
        o = refused(chunkErrorName(decoder.error()));
        o.headBytes = head;
      } else if (decoder.done()) {
        o.consumed += used;
        o.read = Read::Whole;
      }
      return;
    }
    case http1::Body::UntilClose:
      // The bytes end here: so does the body, within the same bound the transport keeps.
      if (rest.size() > kBodyLimit) {
        o = refused("BodyTooLarge");
        return;
      }
      o.body.assign(rest);
      o.consumed += rest.size();
      o.read = Read::Whole;
      return;
  }
}

Outcome oursAsRequest(std::string_view data) {
  http1::RequestHead head;
  http1::Parse p = http1::parseRequest(data, kLimits, head);
  if (p.state == http1::State::Bad) return refused(faultName(p.fault));
  Outcome o;
  if (p.state == http1::State::Incomplete) return o;
  o.method = head.method;
  o.target = head.target;
  o.version = 10 + head.minorVersion;
  o.fields = head.headers;
  o.consumed = o.headBytes = p.consumed;
  o.keepAlive = head.keepAlive;
  readBody(data.substr(p.consumed), head.body, head.contentLength, http1::kRequestRules, o);
  return o;
}

Outcome oursAsResponse(std::string_view data, std::string_view method) {
  http1::ResponseHead head;
  http1::Parse p = http1::parseResponse(data, kLimits, head);
  if (p.state == http1::State::Bad) return refused(faultName(p.fault));
  Outcome o;
  if (p.state == http1::State::Incomplete) return o;
  http1::ResponseFraming f = http1::frameResponse(head, method);
  if (f.fault != http1::Fault::None) return refused(faultName(f.fault));
  o.status = head.status;
  o.version = 10 + head.minorVersion;
  o.fields = head.headers;
  o.consumed = o.headBytes = p.consumed;
  o.keepAlive = f.keepAlive;
  readBody(data.substr(p.consumed), f.body, f.length, http1::kResponseRules, o);
  return o;
}

template <bool isRequest>
Outcome beastRead(std::string_view data, bool headRequest) {
  bhttp::parser<isRequest, bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(kBodyLimit);
  if (headRequest) parser.skip(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  // The head first, then the body: Beast adds trailer fields to the message's fields, and those the
  // codec drops are not compared.
  HttpHeaders headFields;
  while (used < data.size() && !parser.is_done()) {
    std::size_t n = parser.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (parser.is_header_done() && !parser.eager()) {
      for (const auto& field : parser.get())
        headFields.emplace_back(std::string(field.name_string()), std::string(field.value()));
      parser.eager(true);
    }
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (n == 0) break;
      continue;
    }
    if (ec) return refused(ec.message());
  }
  if (!parser.is_done()) {
    // A request waits for more; an answer may be ended by the end of the bytes.
    if (isRequest || used == 0) return {};
    parser.put_eof(ec);
    if (ec == bhttp::error::partial_message) return {};
    if (ec) return refused(ec.message());
  }
  Outcome o;
  o.read = Read::Whole;
  const auto& m = parser.get();
  if constexpr (isRequest) {
    o.method = std::string(m.method_string());
    o.target = std::string(m.target());
  } else {
    o.status = static_cast<int>(m.result_int());
  }
  o.version = static_cast<int>(m.version());
  o.fields = std::move(headFields);
  o.body = m.body();
  o.consumed = used;
  o.keepAlive = parser.keep_alive();
  return o;
}

// ---- the known disagreements ----

struct Case {
  std::string_view data;
  bool request;
  std::string_view method;  // of the request an answer is read for
  const Outcome& ours;
  const Outcome& beast;
};

bool oursRefused(const Case& c, std::string_view why) { return c.ours.read == Read::Refused && c.ours.why == why; }

// Beast refused the bytes, or still waits for more (where it reads no line end, say).
bool beastRefused(const Case& c) { return c.beast.read != Read::Whole; }

// Whether a line of the bytes ends with a line feed alone.
bool hasBareLineFeed(std::string_view s) {
  for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1))
    if (i == 0 || s[i - 1] != '\r') return true;
  return false;
}

bool fieldIs(const Outcome& o, std::string_view name) { return hasHeader(o.fields, name); }

// The fields in the order Beast's container keeps them: in the order they came, but a field whose name
// came before goes right after the last one of that name.
HttpHeaders groupedByName(const HttpHeaders& fields) {
  HttpHeaders out;
  for (const auto& field : fields) {
    auto last = std::find_if(out.rbegin(), out.rend(), [&](const auto& f) { return equalFold(f.first, field.first); });
    if (last == out.rend()) out.push_back(field);
    else out.insert(last.base(), field);
  }
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version && a.status == b.status &&
         groupedByName(a.fields) == b.fields && a.body == b.body && a.consumed == b.consumed && a.keepAlive == b.keepAlive;
}

// Both read the whole message alike, but for whether the connection carries another.
bool onlyKeepAliveDiffers(const Case& c) {
  if (c.ours.read != Read::Whole || c.beast.read != Read::Whole) return false;
  Outcome theirs = c.beast;
  theirs.keepAlive = c.ours.keepAlive;
  return same(c.ours, theirs);
}

bool isTokenList(std::string_view list) {
  bool ok = true;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t comma = std::min(list.find(',', at), list.size());
    std::string_view element = trimBlanks(list.substr(at, comma - at));
    if (!element.empty() && !isHttpToken(element)) ok = false;
    at = comma + 1;
  }
  return ok;
}

struct Known {
  const char* what;
  const char* reason;
  std::function<bool(const Case&)> applies;
};

const std::vector<Known>& knownDisagreements() {
  static const std::vector<Known> table = {
      {"empty lines before a request line", "RFC 9112 2.2: a server SHOULD ignore at least one empty line before it",
       [](const Case& c) { return c.request && c.data.starts_with("\r\n") && beastRefused(c); }},
      {"an HTTP/1.1 request without Host, or with two", "RFC 9112 3.2: a server MUST answer 400",
       [](const Case& c) { return oursRefused(c, "Host"); }},
      {"a request with transfer codings other than chunked alone, or on HTTP/1.0, or with an empty list element",
       "RFC 9112 6.3 (4) and 6.1: 400 when chunked is not final, HTTP/1.0 framing is faulty; other codings and "
       "empty elements: our strictness (the relay decodes no other coding; a proxy may count such a list differently)",
       [](const Case& c) { return c.request && oursRefused(c, "TransferEncoding"); }},
      {"a folded field line in a request", "RFC 9112 5.2: a server MAY reject obs-fold with 400; we do",
       [](const Case& c) { return c.request && (oursRefused(c, "FoldedLine") || oursRefused(c, "ChunkMalformed")); }},
      {"a Connection or Proxy-Connection value that is not a token list",
       "RFC 9110 7.6.1 gives the grammar, but nothing is framed by it: we look for close and keep-alive only",
       [](const Case& c) {
         if (c.ours.read != Read::Whole || !beastRefused(c)) return false;
         for (const auto& [name, value] : c.ours.fields)
           if ((equalFold(name, "Connection") || equalFold(name, "Proxy-Connection")) && !isTokenList(value))
             return true;
         return false;
       }},
      {"HTTP/1.0 with both close and keep-alive in Connection",
       "RFC 9112 9.6: close means the connection ends after this message; Beast looks only for keep-alive on HTTP/1.0",
       [](const Case& c) {
         if (!onlyKeepAliveDiffers(c) || c.ours.version != 10 || c.ours.keepAlive) return false;
         bool close = false, keepAlive = false;
         for (const auto& [name, value] : c.ours.fields) {
           if (!equalFold(name, "Connection")) continue;
           close = close || listHasToken(value, "close");
           keepAlive = keepAlive || listHasToken(value, "keep-alive");
         }
         return close && keepAlive;
       }},
      {"Proxy-Connection", "no RFC defines it: only Connection decides whether the connection is kept",
       [](const Case& c) { return onlyKeepAliveDiffers(c) && fieldIs(c.ours, "Proxy-Connection"); }},
      {"a quoted chunk extension value with a control byte, or any chunk line past 4096 bytes",
       "RFC 9112 7.1.1: qdtext and quoted-pair exclude control bytes; the size line bound is ours",
       [](const Case& c) {
         return (oursRefused(c, "ChunkMalformed") || oursRefused(c, "SizeLineTooLong")) && c.beast.read == Read::Whole;
       }},
      {"framing fields among the trailers (Content-Length, Transfer-Encoding, Connection)",
       "RFC 9110 6.5.1: trailers cannot frame the message; the codec reads trailer fields by the field rules "
       "and drops them; Beast applies them to the message: it refuses the conflict, and a Connection trailer "
       "decides whether it keeps the connection",
       [](const Case& c) {
         if (c.ours.read != Read::Whole || !fieldIs(c.ours, "Transfer-Encoding")) return false;
         std::string after = toLowerAscii(c.data.substr(c.ours.headBytes, c.ours.consumed - c.ours.headBytes));
         if (onlyKeepAliveDiffers(c)) return after.find("connection") != std::string::npos;
         if (!beastRefused(c)) return false;
         for (std::string_view name : {"content-length", "transfer-encoding", "connection"})
           if (after.find(name) != std::string::npos) return true;
         return false;
       }},
      {"a head or trailer section near the head limit", "Beast counts its header limit from the start line and "
       "again from the first field when fed at once, and lets trailers past it through; we count the whole head, "
       "and the trailers against the same limit",
       [](const Case& c) {
         bool trailersPastLimit = oursRefused(c, "TrailerTooLarge") && c.beast.read == Read::Whole &&
                                  c.beast.consumed > c.ours.headBytes + kHeadLimit;
         return oursRefused(c, "HeadTooLarge") || trailersPastLimit ||
                c.beast.why == bhttp::make_error_code(bhttp::error::header_limit).message();
       }},
      {"line ends of LF alone in an answer", "RFC 9112 2.2: a recipient MAY take a bare LF as a line end; we do for answers",
       [](const Case& c) { return !c.request && c.ours.read == Read::Whole && beastRefused(c) && hasBareLineFeed(c.data.substr(0, c.ours.consumed)); }},
      {"a status line without the blank after the code", "robustness: the blank only precedes the reason, which "
       "a client ignores (RFC 9112 4)",
       [](const Case& c) {
         std::string_view line = c.data.substr(0, c.data.find_first_of("\r\n"));
         return !c.request && c.ours.read == Read::Whole && line.size() == 12;
       }},
      {"a status code outside 100-599", "RFC 9110 15: a status code is a three-digit integer from 100 to 599",
       [](const Case& c) { return !c.request && oursRefused(c, "Status"); }},
      {"an answer whose codings are not chunked or gzip then chunked",
       "RFC 9112 6.3 (4, 7): such a body would be read to the close in a coding we cannot decode; we refuse it",
       [](const Case& c) { return !c.request && oursRefused(c, "TransferEncoding"); }},
      {"an answer with both Transfer-Encoding and Content-Length",
       "RFC 9112 6.3 (3): Transfer-Encoding overrides Content-Length; we read it chunked and close the connection",
       [](const Case& c) {
         return !c.request && c.ours.read == Read::Whole && beastRefused(c) && fieldIs(c.ours, "Transfer-Encoding") &&
                fieldIs(c.ours, "Content-Length");
       }},
      {"framing fields of an answer without a body (to HEAD, 1xx, 204, 304)",
       "RFC 9112 6.3 (1): such an answer ends with its head whatever its fields say; we do not read them",
       [](const Case& c) {
         int s = c.ours.status;
         bool bodiless = c.method == "HEAD" || s < 200 || s == 204 || s == 304;
         return !c.request && c.ours.read == Read::Whole && beastRefused(c) && bodiless;
       }},
      {"a 101 answer keeps no connection", "RFC 9110 15.2.2: after 101 the connection speaks another protocol",
       [](const Case& c) { return !c.request && c.ours.status == 101 && onlyKeepAliveDiffers(c); }},
  };
  return table;
}

std::string describe(const Outcome& o) {
  std::string out = std::string(name(o.read));
  if (o.read == Read::Refused) return out + " (" + o.why + ")";
  if (o.read == Read::Waiting) return out;
  out += " version=" + std::to_string(o.version) + " consumed=" + std::to_string(o.consumed) +
         " keepAlive=" + std::to_string(o.keepAlive) + " body=" + show(o.body);
  if (!o.method.empty()) out += " method=" + show(o.method) + " target=" + show(o.target);
  if (o.status) out += " status=" + std::to_string(o.status);
  for (const auto& [n, v] : o.fields) out += "\n    " + show(n) + ": " + show(v);
  return out;
}

void compare(std::string_view data, bool request, std::string_view method, const Outcome& ours, const Outcome& beast) {
  bool agree = ours.read == Read::Whole && beast.read == Read::Whole ? same(ours, beast)
               : ours.read == beast.read                              ? true
               : ours.read != Read::Whole && beast.read != Read::Whole;  // waiting against refused
  if (agree) return;
  Case c{data, request, method, ours, beast};
  for (const auto& known : knownDisagreements())
    if (known.applies(c)) return;
  std::string as = request ? "a request" : "an answer to " + std::string(method);
  FUZZ_ASSERT(false, "read as " + as + ": " + show(data) + "\n  ours:  " + describe(ours) + "\n  Beast: " + describe(beast));
}

bool sameHead(const http1::RequestHead& a, const http1::RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.minorVersion == b.minorVersion && a.headers == b.headers &&
         a.keepAlive == b.keepAlive && a.body == b.body && a.contentLength == b.contentLength &&
         a.expectContinue == b.expectContinue;
}

bool sameHead(const http1::ResponseHead& a, const http1::ResponseHead& b) {
  return a.minorVersion == b.minorVersion && a.status == b.status && a.reason == b.reason && a.headers == b.headers;
}

const char* stateName(http1::State s) {
  return s == http1::State::Done ? "Done" : s == http1::State::Bad ? "Bad" : "Incomplete";
}

// The head reader fed the bytes in pieces of varying sizes (each call given every byte so far, as from a
// read buffer) against the one-shot parse of them all: a head read is the same head; a head refused is
// refused; one still waited for may be refused early instead (a line past its limit that has just ended
// is refused by the reader the moment it passes the limit).
template <class Head>
void checkPieces(std::string_view data, std::string_view as) {
  Head whole;
  http1::Parse once = http1::HeadReader(kLimits).read(data, whole);
  for (std::size_t step : {1, 2, 5, 64}) {
    http1::HeadReader reader(kLimits);
    Head head;
    http1::Parse p;
    for (std::size_t end = 0, n = 0; end < data.size() && p.state == http1::State::Incomplete; ++n) {
      end = std::min(data.size(), end + step + n % 3);
      p = reader.read(data.substr(0, end), head);
    }
    bool agree = p.state == once.state ? p.state != http1::State::Done || (p.consumed == once.consumed && sameHead(head, whole))
                                       : p.state == http1::State::Bad && once.state == http1::State::Incomplete;
    FUZZ_ASSERT(agree, std::string(as) + " in pieces of " + std::to_string(step) + ": " + stateName(p.state) + " " +
                           std::to_string(p.consumed) + ", at once: " + stateName(once.state) + " " +
                           std::to_string(once.consumed) + ": " + show(data));
  }
}

}  // namespace

void checkHttp1(std::string_view data) {
  checkPieces<http1::RequestHead>(data, "a request");
  checkPieces<http1::ResponseHead>(data, "an answer");
  compare(data, true, "", oursAsRequest(data), beastRead<true>(data, false));
  for (std::string_view method : {"GET", "HEAD"})
    compare(data, false, method, oursAsResponse(data, method), beastRead<false>(data, method == "HEAD"));
}

}  // namespace nodeclient::fuzz
