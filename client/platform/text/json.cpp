/*
 * Parses JSON text into a tree of Value, moves the tree's contents into plain C++ types and writes
 * a string map back as compact text. Parser makes one pass over the input, and the raw views it
 * sets point into that input, so the input must outlive any use of raw, including the compact()
 * call that fills a RawJson. The string overload of decodeValue moves the text out of the Value it
 * is given, so a tree is good for one decoding. Quoted output goes through appendQuoted, which
 * leaves the escaping to what bestEscaper() gives.
 */
#include "platform/text/json.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/base/strings.h"
#include "platform/base/utf8.h"
#include "platform/text/escape.h"

namespace nodeclient {

namespace json {

namespace {

// U+FFFD in UTF-8, put in place of an input byte that starts no valid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The end of the run from i of bytes that stand in a JSON string unchanged: plain ASCII (and '<' '>' '&'
// when reading) and valid UTF-8 sequences (but for U+2028/U+2029 when writing).
size_t plainRun(std::string_view s, size_t i, bool writing) {
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (kPlainAscii[b] || (!writing && (b == '<' || b == '>' || b == '&'))) {
      ++i;
      continue;
    }
    // Bytes from 0x80 up are taken by whole sequences, so a run never ends inside a character.
    if (b < 0x80) break;
    size_t n = utf8SequenceLength(s, i);
    if (n == 0 || (writing && n == 3 && isLineOrParagraphSeparator(s, i))) break;
    i += n;
  }
  return i;
}

// Exactly the four white space bytes of JSON; std::isspace would also take vertical tab and form
// feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// For error messages, which stay printable ASCII whatever the input holds: a line feed comes out
// as '\x0a', a byte of a longer UTF-8 sequence as its own hex value.
std::string describe(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return c == '\'' ? "'\\''" : std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
  return buf;
}

// pos_ is the next unread byte. An error leaves it wherever reading stopped, so a Parser serves
// for one parse() call.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Iterative, so that the nesting depth is bounded by kMaxDepth and not by the thread's stack.
  Result<Value> parse() {
    skipSpace();
    // Blank input is told apart from text that breaks off later, which gives "unexpected EOF".
    if (pos_ == in_.size()) return fail("EOF");
    Value root;
    // These pointers reach into the vectors of parent values. They stay valid because a vector
    // grows only when its container starts its next element, and by then its earlier elements are
    // closed and off this list.
    std::vector<Value*> open;  // containers not closed yet, innermost last
    // Runs parallel to open: the offset of each open container's first byte, needed for raw once
    // the closer is found.
    std::vector<size_t> starts;
    Value* slot = &root;
    while (true) {
      // A value goes into *slot.
      skipSpace();
      if (pos_ >= in_.size()) return fail("unexpected EOF");
      size_t start = pos_;
      char c = in_[pos_];
      bool closed = true;
      if (c == '{' || c == '[') {
        // open counts the enclosing containers, so 10000 levels pass and the 10001st fails, even
        // if it is empty.
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return fail("exceeded max depth");
        slot->kind = c == '{' ? Value::Kind::Object : Value::Kind::Array;
        ++pos_;
        skipSpace();
        // An empty container is finished here, because element() would demand a key or add an
        // item. After a comma there is no such check, so "[1,]" fails on the "]".
        if (pos_ < in_.size() && in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(slot);
          starts.push_back(start);
          auto next = element(*slot);
          if (!next) return std::unexpected(next.error());
          slot = *next;
          closed = false;
        }
      } else if (auto r = scalar(*slot); !r) {
        return std::unexpected(r.error());
      }
      if (closed) slot->raw = in_.substr(start, pos_ - start);
      // The container has just been opened, so the next round reads its first child into the new
      // slot.
      if (!closed) continue;

      // After a complete value: a separator opens the next element, a closer ends its container.
      while (true) {
        // The root is complete, and returning here without looking further is what lets any text
        // follow the first value.
        if (open.empty()) return root;
        Value* container = open.back();
        skipSpace();
        if (pos_ >= in_.size()) return fail("unexpected EOF");
        bool isObject = container->kind == Value::Kind::Object;
        if (in_[pos_] == ',') {
          ++pos_;
          auto next = element(*container);
          if (!next) return std::unexpected(next.error());
          slot = *next;
          break;
        }
        // A closed container is itself a complete value of its parent, so the inner loop goes
        // round again: in "[[1]]" the first "]" ends the inner array and the second the outer one.
        if (in_[pos_] == (isObject ? '}' : ']')) {
          ++pos_;
          container->raw = in_.substr(starts.back(), pos_ - starts.back());
          open.pop_back();
          starts.pop_back();
          continue;
        }
        auto r = unexpected(isObject ? "after object key:value pair" : "after array element");
        return std::unexpected(r.error());
      }
    }
  }

 private:
  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }

  // pos_ must stand on the offending byte, since the message quotes it.
  Result<void> unexpected(std::string_view context) {
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    return fail("invalid character " + describe(in_[pos_]) + " " + std::string(context));
  }

  // Starts the next element of a container: for an object its key and ":" are read. Gives the slot for
  // the element's value.
  Result<Value*> element(Value& container) {
    if (container.kind == Value::Kind::Array) {
      container.items.emplace_back();
      return &container.items.back();
    }
    skipSpace();
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    if (in_[pos_] != '"') {
      auto r = unexpected("looking for beginning of object key string");
      return std::unexpected(r.error());
    }
    std::string key;
    if (auto r = string(key); !r) return std::unexpected(r.error());
    skipSpace();
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    if (in_[pos_] != ':') {
      auto r = unexpected("after object key");
      return std::unexpected(r.error());
    }
    ++pos_;
    // Duplicate keys are all kept, in input order; what they mean is left to the decoding.
    container.members.emplace_back(std::move(key), Value{});
    return &container.members.back().second;
  }

  // The first byte alone decides the kind; the caller has made sure there is one. null sets
  // nothing because a fresh slot is already Null.
  Result<void> scalar(Value& v) {
    switch (in_[pos_]) {
      case '"':
        v.kind = Value::Kind::String;
        return string(v.text);
      case 't':
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Value::Kind::Bool;
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (in_[pos_] == '-' || isDigit(in_[pos_])) {
          v.kind = Value::Kind::Number;
          return number(v.text);
        }
        return unexpected("looking for beginning of value");
    }
  }

  // Compares byte by byte so that the error names the letter that differs: "nulx" reports 'x'
  // where 'l' was expected, and "nul" gives "unexpected EOF".
  Result<void> literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= in_.size()) return fail("unexpected EOF");
      if (in_[pos_] != c) return unexpected("in literal " + std::string(word) + " (expecting '" + c + "')");
      ++pos_;
    }
    return {};
  }

  // Checks the grammar but keeps the literal text instead of converting it, so no precision is
  // lost and the int64_t decoder can tell "1e2" from "100".
  Result<void> number(std::string& text) {
    size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    // A leading zero ends the integer part. From "01" only "0" is taken; inside a container the
    // "1" left over is then an error.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(in_[pos_])) {
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    } else {
      return unexpected("in numeric literal");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size()) return fail("unexpected EOF");
      if (!isDigit(in_[pos_])) return unexpected("after decimal point in numeric literal");
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size()) return fail("unexpected EOF");
      if (!isDigit(in_[pos_])) return unexpected("in exponent of numeric literal");
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    text.assign(in_.substr(start, pos_ - start));
    return {};
  }

  Result<unsigned long> hex4() {
    if (pos_ + 4 > in_.size()) {
      pos_ = in_.size();
      return fail("unexpected EOF");
    }
    unsigned long v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in_[pos_];
      int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) {
        auto r = unexpected("in \\u hexadecimal character escape");
        return std::unexpected(r.error());
      }
      v = v * 16 + static_cast<unsigned long>(d);
      ++pos_;
    }
    return v;
  }

  // Starts on the opening quote and ends just past the closing one, appending the decoded text to
  // out.
  Result<void> string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= in_.size()) return fail("unexpected EOF");
      char c = in_[pos_];
      auto b = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // A raw control byte, such as a line break, is not allowed inside a string; it has to be
      // escaped.
      if (b < 0x20) return unexpected("in string literal");
      if (size_t run = plainRun(in_, pos_, false); run > pos_) {
        // A run of bytes that need no decoding goes over in one append.
        out.append(in_.data() + pos_, run - pos_);
        pos_ = run;
        continue;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return fail("unexpected EOF");
        char e = in_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            unsigned long code = *cp;
            if (code >= 0xD800 && code < 0xDC00) {
              // A high surrogate pairs only with an escaped low surrogate right after it.
              if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                auto low = hex4();
                if (!low) return std::unexpected(low.error());
                if (*low >= 0xDC00 && *low < 0xE000) {
                  code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                } else {
                  pos_ = save;
                  code = 0xFFFD;
                }
              } else {
                code = 0xFFFD;
              }
            } else if (code >= 0xDC00 && code < 0xE000) {
              code = 0xFFFD;
            }
            utf8::append(out, static_cast<char32_t>(code));
            break;
          }
          default:
            // Back onto the letter after the backslash, so that the message names it.
            --pos_;
            return unexpected("in string escape code");
        }
        continue;
      }
      size_t n = utf8SequenceLength(in_, pos_);
      if (n == 0) {
        out += kReplacement;
        // Only one byte is skipped, so a good character after a broken sequence survives: the
        // bytes C3 28 give U+FFFD and "(".
        ++pos_;
      } else {
        out.append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value> parseFirst(std::string_view input) { return Parser(input).parse(); }

// Descendants are moved into one flat list, and each is emptied of its own children before it
// dies. Every nested destructor call therefore returns at the first check, and the stack use does
// not grow with the depth.
Value::~Value() {
  if (items.empty() && members.empty()) return;
  std::vector<Value> pending;
  auto takeChildren = [&pending](Value& v) {
    for (auto& item : v.items) pending.push_back(std::move(item));
    for (auto& member : v.members) pending.push_back(std::move(member.second));
    v.items.clear();
    v.members.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

std::size_t appendEscaped(std::string& out, std::string_view s, std::size_t pos, std::size_t budget,
                          const unsigned char* key) {
  return appendEscapedWith(bestEscaper(), out, s, pos, budget, key);
}

std::size_t escapedSize(std::string_view s) { return escapedSizeWith(bestEscaper(), s); }

void appendQuoted(std::string& out, std::string_view s) {
  // Room for a few escapes without growing again; a string full of them grows as usual.
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  // Plain text ends within one call, because the budget exceeds what is left of s. Text full of
  // escapes can use the budget up early, and the loop then resumes at the position returned.
  for (std::size_t pos = 0; pos < s.size();) pos = appendEscaped(out, s, pos, std::max<std::size_t>(s.size() - pos, 64) + 64);
  out += '"';
}

// Tracks only whether it is inside a string and checks nothing, so raw must already be valid JSON,
// as the raw of a parsed Value is.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so the third byte decides. The two extra
      // steps and the loop's own cover all three bytes.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

// The sorted order of the output comes from std::map itself, which compares keys as unsigned
// bytes.
void writeValue(std::string& out, const std::map<std::string, std::string>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, key);
    out += ':';
    appendQuoted(out, value);
  }
  out += '}';
}

bool keyMatches(std::string_view fieldKey, std::string_view key, bool exact) {
  return exact ? fieldKey == key : equalFold(fieldKey, key);
}

// A number's literal is quoted as well: 1 for a string field gives "cannot unmarshal number 1 into
// field Outer.type of type string" when where is "field Outer.type".
static std::unexpected<Error> typeError(const Value& v, std::string_view where, std::string_view type) {
  std::string what(kindName(v.kind));
  if (v.kind == Value::Kind::Number) what += " " + v.text;
  return fail("json: cannot unmarshal " + what + " into " + std::string(where) + " of type " + std::string(type));
}

Result<void> decodeValue(Value& v, std::string& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::String) return typeError(v, where, "string");
  out = std::move(v.text);
  return {};
}

Result<void> decodeValue(Value& v, int64_t& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Number) return typeError(v, where, "int64");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // The whole literal must be used up: "1.5" stops at the point and "1e2" at the "e", while
  // 9223372036854775808 is out of range. out is not touched on failure.
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return typeError(v, where, "int64");
  out = n;
  return {};
}

Result<void> decodeValue(Value& v, RawJson& out, std::string_view) {
  // null becomes the empty text, which writeValue turns back into null.
  out.text = v.kind == Value::Kind::Null ? std::string() : compact(v.raw);
  return {};
}

// Entries are added to what out already holds, and a repeated key keeps its last value. Each
// member starts from an empty string, so a null member still makes an entry with "". An error
// leaves the entries stored before it.
Result<void> decodeValue(Value& v, std::map<std::string, std::string>& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) return typeError(v, where, "map[string]string");
  for (auto& [key, member] : v.members) {
    std::string value;
    if (auto r = decodeValue(member, value, where); !r) return r;
    out[key] = std::move(value);
  }
  return {};
}

}  // namespace json

}  // namespace nodeclient
