#include "platform/http/http1.h"

#include <algorithm>
#include <limits>

#include "platform/base/strings.h"

namespace nodeclient::http1 {

namespace {

constexpr auto npos = std::string_view::npos;

// Bytes a request target may hold: visible ASCII and 0x80-0xFF (kept as sent).
bool isTargetByte(unsigned char b) { return (b > 0x20 && b < 0x7F) || b >= 0x80; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

Parse bad(Fault fault, std::string detail = {}, char byte = 0) {
  return Parse{State::Bad, 0, fault, std::move(detail), byte};
}

// Calls fn for each element of a comma-separated list, trimmed, empty ones included.
template <class Fn>
void forEachElement(std::string_view list, Fn fn) {
  while (true) {
    std::size_t comma = list.find(',');
    fn(trimBlanks(list.substr(0, comma)));
    if (comma == npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The values of every field of that name, joined with ", " (an empty value stays an empty element).
std::string joinedValues(const HttpHeaders& headers, std::string_view name) {
  std::string all;
  bool first = true;
  for (const auto& [n, v] : headers) {
    if (!equalFold(n, name)) continue;
    if (!first) all += ", ";
    first = false;
    all += v;
  }
  return all;
}

// ---- lines ----

// The text of the line that ends at the line feed at nl (from start), without its line end.
std::string_view lineBefore(std::string_view data, std::size_t start, std::size_t nl) {
  std::string_view line = data.substr(start, nl - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A head that has not ended yet, whose last line (not ended either) begins at lineBegin: refused when
// it can no longer fit, else waited for.
Parse unfinished(std::string_view data, std::size_t start, std::size_t lineBegin, const Limits& limits) {
  if (data.size() > limits.maxHeaderBytes) return bad(Fault::HeadTooLarge);
  // The line still coming, without a CR at its end that may be the start of its line end.
  std::size_t open = data.size() - lineBegin - (data.ends_with('\r') ? 1 : 0);
  if (lineBegin == start) {
    if (open > limits.maxStartLineBytes) return bad(Fault::StartLineTooLarge);
  } else if (open > limits.maxFieldBytes) {
    return bad(Fault::FieldTooLarge);
  }
  return {};
}

// ---- start lines ----

// "HTTP/d.d": 0 or 1 for the two versions served, -1 for another version, -2 for no version at all.
int minorOf(std::string_view version) {
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return -2;
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return -1;
  return version[7] - '0';
}

// method SP request-target SP HTTP-version
Parse parseRequestLine(std::string_view line, const Limits& limits, RequestHead& head) {
  if (line.size() > limits.maxStartLineBytes) return bad(Fault::StartLineTooLarge);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == npos ? npos : line.find(' ', sp1 + 1);
  if (sp2 == npos) return bad(Fault::Malformed);
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!isHttpToken(method) || target.empty()) return bad(Fault::Malformed);
  for (char c : target)
    if (!isTargetByte(static_cast<unsigned char>(c))) return bad(Fault::Malformed);
  int minor = minorOf(line.substr(sp2 + 1));
  if (minor == -1) return bad(Fault::Version);
  if (minor < 0) return bad(Fault::Malformed);
  head.minorVersion = minor;
  head.method.assign(method);
  head.target.assign(target);
  return {};
}

// HTTP-version SP status-code [SP reason-phrase]. The blank before an empty reason may be missing.
Parse parseStatusLine(std::string_view line, const Limits& limits, ResponseHead& head) {
  if (line.size() > limits.maxStartLineBytes) return bad(Fault::StartLineTooLarge);
  if (line.size() < 12 || line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) return bad(Fault::Malformed);
  int minor = minorOf(line.substr(0, 8));
  if (minor == -1) return bad(Fault::Version);
  if (minor < 0) return bad(Fault::Malformed);
  int status = 0;
  for (char c : line.substr(9, 3)) {
    if (!isDigit(c)) return bad(Fault::Malformed);
    status = status * 10 + (c - '0');
  }
  std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
  for (char c : reason)
    if (!isFieldValueByte(static_cast<unsigned char>(c))) return bad(Fault::Malformed);
  if (status < 100 || status > 599) return bad(Fault::Status, std::string(line.substr(9, 3)));
  head.minorVersion = minor;
  head.status = status;
  head.reason.assign(reason);
  return {};
}

// ---- field lines ----

// One field line (or, by the rules, a folded continuation of the one before) into headers.
Parse takeFieldLine(std::string_view line, const Rules& rules, const Limits& limits, HttpHeaders& headers) {
  if (line.size() > limits.maxFieldBytes) return bad(Fault::FieldTooLarge);
  if (isBlank(line[0])) {
    if (!rules.foldedLines) return bad(Fault::FoldedLine);
    if (headers.empty()) return bad(Fault::Malformed);
    std::string_view more = trimBlanks(line);
    if (std::size_t at = firstBadValueByte(more); at != npos) return bad(Fault::FieldValue, headers.back().first, more[at]);
    std::string& value = headers.back().second;
    if (!more.empty() && !value.empty()) value += ' ';
    value += more;
    return {};
  }
  std::size_t colon = line.find(':');
  if (colon == npos) return bad(Fault::Malformed);
  std::string_view name = line.substr(0, colon);
  if (!isHttpToken(name)) return bad(Fault::FieldName);  // a blank before the colon included
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (std::size_t at = firstBadValueByte(value); at != npos) return bad(Fault::FieldValue, std::string(name), value[at]);
  if (headers.empty()) headers.reserve(8);  // most heads carry a handful: one allocation for them
  headers.emplace_back(std::string(name), std::string(value));
  return {};
}

// The field lines of a head: text holds them, each with its line end, up to the empty line.
Parse takeFields(std::string_view text, const Rules& rules, const Limits& limits, HttpHeaders& headers) {
  headers.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = lineBefore(text, pos, nl);
    pos = nl + 1;
    if (line.empty()) break;
    if (Parse p = takeFieldLine(line, rules, limits, headers); p.state == State::Bad) return p;
  }
  return {};
}

// ---- framing ----

int count(const HttpHeaders& headers, std::string_view name) {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

// A request's body (RFC 9112 6.3): chunked alone, on HTTP/1.1, without a length; or a declared length.
Parse frameRequest(const Limits& limits, RequestHead& head) {
  const HttpHeaders& headers = head.headers;
  int hosts = count(headers, "Host");
  if (hosts > 1 || (hosts == 0 && head.minorVersion == 1)) return bad(Fault::Host);
  auto length = contentLength(headers);
  if (!length) return bad(Fault::ContentLength, length.error());
  Codings codings = transferCodings(headers);
  if (codings.present) {
    bool emptyRefused = codings.emptyElement && !kRequestRules.emptyListElements;
    if (!codings.onlyChunked || emptyRefused || *length || head.minorVersion == 0)
      return bad(Fault::TransferEncoding, codings.all);
    head.body = Body::Chunked;
  } else if (*length && **length > 0) {
    if (**length > limits.maxBodyBytes) return bad(Fault::BodyTooLarge);
    head.body = Body::Length;
    head.contentLength = **length;
  } else {
    head.body = Body::None;
  }
  head.expectContinue = false;
  if (head.minorVersion == 1 && head.body != Body::None)
    for (const auto& [name, value] : headers)
      if (equalFold(name, "Expect") && equalFold(value, "100-continue")) head.expectContinue = true;
  head.keepAlive = keepsAlive(head.minorVersion, headers);
  return {};
}

bool isGzip(std::string_view coding) { return equalFold(coding, "gzip") || equalFold(coding, "x-gzip"); }

// One element of a chunk extension list from s[i] on: BWS ";" BWS name [BWS "=" BWS (token /
// quoted-string)] (RFC 9112 7.1.1). False when it does not follow that grammar.
bool takeExtension(std::string_view s, std::size_t& i) {
  auto skipBlanks = [&] {
    while (i < s.size() && isBlank(s[i])) ++i;
  };
  auto token = [&] {
    std::size_t from = i;
    while (i < s.size() && kHttpTokenChars[static_cast<unsigned char>(s[i])]) ++i;
    return i > from;
  };
  skipBlanks();
  if (i >= s.size() || s[i] != ';') return false;
  ++i;
  skipBlanks();
  if (!token()) return false;
  std::size_t afterName = i;
  skipBlanks();
  if (i == s.size()) return i == afterName;  // no blanks after the last element
  if (s[i] == ';') return true;
  if (s[i] != '=') return false;
  ++i;
  skipBlanks();
  if (i < s.size() && s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
      if (i >= s.size() || !isFieldValueByte(static_cast<unsigned char>(s[i]))) return false;
    }
    if (i >= s.size()) return false;
    ++i;
  } else if (!token()) {
    return false;
  }
  std::size_t afterValue = i;
  skipBlanks();
  return i == s.size() ? i == afterValue : s[i] == ';';
}

}  // namespace

// Where the head is in what has arrived: its start and, once its empty line is in, its end; or why it
// cannot be a head.
struct HeadReader::Located {
  std::size_t start = 0;
  std::size_t end = npos;
  Parse early;  // Incomplete or Bad when end is npos
};

HeadReader::Located HeadReader::locate(std::string_view data, const Rules& rules) {
  Located at;
  if (!begun_) {
    if (rules.request)
      while (data.substr(start_, 2) == "\r\n") start_ += 2;
    // Nothing yet, or a CR that may begin one more empty line: wait. The empty lines count against the
    // head limit too: otherwise they would be kept without end.
    std::string_view rest = data.substr(start_);
    if (rest.empty() || (rules.request && rest == "\r")) {
      if (data.size() > limits_.maxHeaderBytes) at.early = bad(Fault::HeadTooLarge);
      return at;
    }
    begun_ = true;
    lineBegin_ = searched_ = start_;
  }
  at.start = start_;
  for (std::size_t nl = data.find('\n', searched_); nl != npos; nl = data.find('\n', nl + 1)) {
    if (!rules.bareLineFeeds && (nl == 0 || data[nl - 1] != '\r')) {
      at.early = bad(Fault::LineEnding);  // the CR LF CR LF such a sender means never comes
      return at;
    }
    bool empty = lineBefore(data, lineBegin_, nl).empty();
    bool first = lineBegin_ == start_;
    lineBegin_ = nl + 1;
    if (!empty && !first && ++fieldLines_ > limits_.maxFields) {
      at.early = bad(Fault::TooManyFields);  // refused at once: each would be kept, parsed, until the end
      return at;
    }
    if (empty) {
      if (first) {
        at.early = bad(Fault::Malformed);  // no start line at all
      } else if (nl + 1 > limits_.maxHeaderBytes) {
        at.early = bad(Fault::HeadTooLarge);
      } else {
        at.end = nl + 1;
      }
      return at;
    }
  }
  searched_ = data.size();
  at.early = unfinished(data, start_, lineBegin_, limits_);
  return at;
}

// Located, with the scan started over when the head is done with: the next call reads a new head.
HeadReader::Located HeadReader::locateOnce(std::string_view data, const Rules& rules) {
  Located at = locate(data, rules);
  if (at.end != npos || at.early.state == State::Bad) {
    begun_ = false;
    start_ = lineBegin_ = searched_ = fieldLines_ = 0;
  }
  return at;
}

Parse HeadReader::read(std::string_view data, RequestHead& head) {
  Located at = locateOnce(data, kRequestRules);
  if (at.end == npos) return at.early;
  std::string_view text = data.substr(at.start, at.end - at.start);
  std::size_t nl = text.find('\n');
  if (Parse p = parseRequestLine(lineBefore(text, 0, nl), limits_, head); p.state == State::Bad) return p;
  if (Parse p = takeFields(text.substr(nl + 1), kRequestRules, limits_, head.headers); p.state == State::Bad) return p;
  if (Parse p = frameRequest(limits_, head); p.state == State::Bad) return p;
  return Parse{State::Done, at.end};
}

Parse HeadReader::read(std::string_view data, ResponseHead& head) {
  Located at = locateOnce(data, kResponseRules);
  if (at.end == npos) return at.early;
  std::string_view text = data.substr(0, at.end);
  std::size_t nl = text.find('\n');
  if (Parse p = parseStatusLine(lineBefore(text, 0, nl), limits_, head); p.state == State::Bad) return p;
  if (Parse p = takeFields(text.substr(nl + 1), kResponseRules, limits_, head.headers); p.state == State::Bad) return p;
  return Parse{State::Done, at.end};
}

Parse parseRequest(std::string_view data, const Limits& limits, RequestHead& head) {
  return HeadReader(limits).read(data, head);
}

Parse parseResponse(std::string_view data, const Limits& limits, ResponseHead& head) {
  return HeadReader(limits).read(data, head);
}

ResponseFraming frameResponse(const ResponseHead& head, std::string_view requestMethod) {
  ResponseFraming f;
  const int status = head.status;
  // These have no body whatever their fields say (RFC 9112 6.3, 1): the fields frame nothing.
  if (requestMethod == "HEAD" || status < 200 || status == 204 || status == 304) {
    f.keepAlive = status != 101 && keepsAlive(head.minorVersion, head.headers);
    return f;
  }
  Codings codings = transferCodings(head.headers);
  bool lengthOverruled = false;
  if (codings.present) {
    // Only codings this side can undo frame a body it can read; chunked overrules a length (6.3, 3).
    bool emptyRefused = codings.emptyElement && !kResponseRules.emptyListElements;
    if ((!codings.onlyChunked && !codings.gzipFirst) || emptyRefused) {
      f.fault = Fault::TransferEncoding;
      f.detail = codings.all;
      return f;
    }
    f.body = Body::Chunked;
    f.transferGzip = codings.gzipFirst;
    lengthOverruled = hasHeader(head.headers, "Content-Length");
  } else {
    auto length = contentLength(head.headers);
    if (!length) {
      f.fault = Fault::ContentLength;
      f.detail = length.error();
      return f;
    }
    f.body = *length ? Body::Length : Body::UntilClose;
    f.length = length->value_or(0);
  }
  f.keepAlive = f.body != Body::UntilClose && !lengthOverruled && keepsAlive(head.minorVersion, head.headers);
  return f;
}

std::expected<std::optional<std::uint64_t>, std::string> contentLength(const HttpHeaders& headers) {
  std::optional<std::uint64_t> length;
  bool ok = true;
  for (const auto& [name, value] : headers) {
    if (!equalFold(name, "Content-Length")) continue;
    forEachElement(value, [&](std::string_view element) {
      std::uint64_t n = 0;
      ok = ok && !element.empty();
      for (char c : element) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (!isDigit(c) || n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + d;
      }
      if (length && *length != n) ok = false;
      length = n;
    });
  }
  if (!ok) return std::unexpected(joinedValues(headers, "Content-Length"));
  return length;
}

Codings transferCodings(const HttpHeaders& headers) {
  Codings c;
  c.all = joinedValues(headers, "Transfer-Encoding");
  c.present = hasHeader(headers, "Transfer-Encoding");
  if (!c.present) return c;
  std::string_view first, last;
  int n = 0;
  forEachElement(c.all, [&](std::string_view coding) {
    if (coding.empty()) {
      c.emptyElement = true;
      return;
    }
    if (n++ == 0) first = coding;
    last = coding;
  });
  c.chunked = n > 0 && equalFold(last, "chunked");
  c.onlyChunked = c.chunked && n == 1;
  c.gzipFirst = c.chunked && n == 2 && isGzip(first);
  return c;
}

bool keepsAlive(int minorVersion, const HttpHeaders& headers) {
  bool keepAliveToken = false;
  for (const auto& [name, value] : headers) {
    if (!equalFold(name, "Connection")) continue;
    if (listHasToken(value, "close")) return false;
    if (listHasToken(value, "keep-alive")) keepAliveToken = true;
  }
  return minorVersion == 1 || keepAliveToken;
}

// ---- chunked ----

std::size_t ChunkedDecoder::fail(ChunkError e) {
  state_ = State::Bad;
  error_ = e;
  return 0;
}

// One whole line, without its line end: a chunk size (1*HEXDIG, then extensions), the end of chunk data,
// or a trailer field.
ChunkError ChunkedDecoder::takeLine(std::string_view line, std::size_t bodySize) {
  switch (state_) {
    case State::Size: {
      std::size_t i = 0;
      std::uint64_t size = 0;
      for (; i < line.size(); ++i) {
        char c = line[i];
        int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) break;
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return ChunkError::Malformed;  // past 64 bits
        size = size * 16 + static_cast<std::uint64_t>(d);
      }
      if (i == 0) return ChunkError::Malformed;
      for (std::size_t at = i; at < line.size();)
        if (!takeExtension(line, at)) return ChunkError::Malformed;
      if (size > limits_.maxBodyBytes - std::min<std::uint64_t>(bodySize, limits_.maxBodyBytes)) return ChunkError::BodyTooLarge;
      remaining_ = size;
      state_ = size == 0 ? State::Trailer : State::Data;
      return ChunkError::None;
    }
    case State::DataEnd:
      if (!line.empty()) return ChunkError::Malformed;  // chunk data must end with its line end
      state_ = State::Size;
      return ChunkError::None;
    case State::Trailer: {
      if (line.empty()) {
        state_ = State::Done;
        return ChunkError::None;
      }
      trailerBytes_ += line_.size();
      if (trailerBytes_ > limits_.maxHeaderBytes) return ChunkError::TrailerTooLarge;
      // Trailer fields follow the field grammar; they are read and dropped.
      HttpHeaders scratch;  // a folded line continues a trailer only when there was one before
      if (trailerBytes_ > line_.size()) scratch.emplace_back("", "");
      Parse p = takeFieldLine(line, rules_, limits_, scratch);
      if (p.state == http1::State::Bad)
        return p.fault == Fault::FieldTooLarge ? ChunkError::TrailerTooLarge : ChunkError::Malformed;
      return ChunkError::None;
    }
    default:
      return ChunkError::None;
  }
}

std::size_t ChunkedDecoder::feed(std::string_view data, std::string& body) {
  constexpr std::size_t kMaxSizeLine = 4096;  // a chunk size with its extensions
  std::size_t used = 0;
  while (used < data.size() && state_ != State::Done && state_ != State::Bad) {
    std::string_view rest = data.substr(used);
    if (state_ == State::Data) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
      body.append(rest.data(), take);
      if (take > 0) dataEndsWithCr_ = rest[take - 1] == '\r';
      decoded_ += take;
      remaining_ -= take;
      used += take;
      if (remaining_ == 0) state_ = State::DataEnd;
      continue;
    }
    // The other states read lines.
    std::size_t nl = rest.find('\n');
    std::size_t take = nl == npos ? rest.size() : nl + 1;
    line_.append(rest.substr(0, take));
    used += take;
    bool trailer = state_ == State::Trailer;
    if (line_.size() > (trailer ? limits_.maxFieldBytes + 2 : kMaxSizeLine))
      return fail(trailer ? ChunkError::TrailerTooLarge : ChunkError::SizeLineTooLong);
    if (nl == npos) break;
    bool crlf = line_.size() >= 2 && line_[line_.size() - 2] == '\r';
    if (!crlf && !rules_.bareLineFeeds) return fail(ChunkError::Malformed);  // a bare line feed
    // Chunk data ending in CR, then a line feed alone: a size one too large that took the CR of CR LF.
    if (!crlf && state_ == State::DataEnd && line_.size() == 1 && dataEndsWithCr_) return fail(ChunkError::Malformed);
    if (ChunkError e = takeLine(std::string_view(line_.data(), line_.size() - (crlf ? 2 : 1)), decoded_);
        e != ChunkError::None)
      return fail(e);
    line_.clear();
  }
  return used;
}

}  // namespace nodeclient::http1
