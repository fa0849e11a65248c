#pragma once
// JSON for this program: a reader that takes only the first value of a text, a writer with our escaping
// rules, and records that declare their fields once for both.
//
// Writing: compact; map members in ascending byte order of their keys; record members in field order,
// every member written; in strings '"' and '\' escaped, control characters as escapes, '<' '>' '&' as
// \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, each byte that is not valid UTF-8 as \ufffd.
//
// Reading: only the first value is read, whatever follows is ignored; object members match fields by
// exact key, otherwise without regard to letter case; unknown members are ignored; null leaves a field as
// it was; a value of the wrong JSON type is an error; an integer field takes only a number written
// without fraction or exponent that fits 64 bits.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.h"

namespace nodeclient {

namespace json {

// A parsed value. Strings hold their decoded text (invalid UTF-8 replaced by U+FFFD), numbers their
// literal text; raw is the value's own text inside the parsed input.
struct Value {
  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  // Deeply nested values are torn down without recursion.
  ~Value();

  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  std::string_view raw;
};

inline constexpr int kMaxDepth = 10000;

// Parses the first JSON value of input (leading white space skipped, the rest ignored). An empty input
// gives the error "EOF". The raw views point into input.
Result<Value> parseFirst(std::string_view input);

// Appends s as a quoted JSON string with the escaping rules above.
void appendQuoted(std::string& out, std::string_view s);

// Appends the escaped form of s from byte pos on (no quotes) until out has grown by at least budget
// bytes or s ends, never splitting a character; gives the position reached. Lets a large string be
// written in pieces. key, when given, masks what is written as it is written (a WebSocket frame's
// payload): the byte at offset i of out takes key[i % 4].
std::size_t appendEscaped(std::string& out, std::string_view s, std::size_t pos, std::size_t budget,
                          const unsigned char* key = nullptr);

// The size of the escaped form of s (no quotes): what appendEscaped gives for all of it.
std::size_t escapedSize(std::string_view s);

// Rewrites valid JSON text without insignificant white space, escaping '<' '>' '&' and U+2028/U+2029
// inside strings; nothing else changes.
std::string compact(std::string_view raw);

// A raw JSON value kept as compact text; empty means null.
struct RawJson {
  std::string text;
};

std::string_view kindName(Value::Kind kind);

// A record's field: its JSON key and the member it fills.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// Records specialise Fields<R> with `static constexpr std::string_view name` and
// `static constexpr auto list = std::make_tuple(field(...), ...)`.
template <class R>
struct Fields;

template <class R>
concept Record = requires { Fields<R>::list; };

// ---- writing ----

inline void writeValue(std::string& out, const std::string& v) { appendQuoted(out, v); }
inline void writeValue(std::string& out, int64_t v) { out += std::to_string(v); }
inline void writeValue(std::string& out, const RawJson& v) { out += v.text.empty() ? "null" : v.text; }
void writeValue(std::string& out, const std::map<std::string, std::string>& v);

template <Record R>
void writeValue(std::string& out, const R& r);

template <class T>
void writeValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    writeValue(out, v[i]);
  }
  out += ']';
}

template <Record R>
void writeValue(std::string& out, const R& r) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? "" : ",", first = false, appendQuoted(out, f.key), out += ':', writeValue(out, r.*(f.member))),
         ...);
      },
      Fields<R>::list);
  out += '}';
}

// The one-shot form: the value's compact text, no line break.
template <class T>
std::string toJson(const T& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

// The streaming form: the value's compact text followed by one line feed.
template <class T>
std::string toJsonLine(const T& v) {
  std::string out = toJson(v);
  out += '\n';
  return out;
}

// ---- reading ----

Result<void> decodeValue(Value& v, std::string& out, std::string_view where);
Result<void> decodeValue(Value& v, int64_t& out, std::string_view where);
Result<void> decodeValue(Value& v, RawJson& out, std::string_view where);
Result<void> decodeValue(Value& v, std::map<std::string, std::string>& out, std::string_view where);

template <Record R>
Result<void> decodeValue(Value& v, R& out, std::string_view where);

template <class T>
Result<void> decodeValue(Value& v, std::vector<T>& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Array)
    return fail("json: cannot unmarshal " + std::string(kindName(v.kind)) + " into " + std::string(where) +
                " of type list");
  out.clear();
  for (auto& item : v.items) {
    T element{};
    if (auto r = decodeValue(item, element, where); !r) return r;
    out.push_back(std::move(element));
  }
  return {};
}

// Finds the field for key: an exact match first, otherwise the first that matches without regard to case.
bool keyMatches(std::string_view fieldKey, std::string_view key, bool exact);

template <Record R>
Result<void> decodeValue(Value& v, R& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) {
    std::string target = where.empty() ? "value of type " + std::string(Fields<R>::name) : std::string(where);
    return fail("json: cannot unmarshal " + std::string(kindName(v.kind)) + " into " + target);
  }
  Result<void> result;
  std::string fieldWhere;  // reused: one allocation per record rather than per member
  for (auto& [key, member] : v.members) {
    bool done = false;
    for (bool exact : {true, false}) {
      std::apply(
          [&](const auto&... f) {
            ((done = done || [&] {
               if (!keyMatches(f.key, key, exact)) return false;
               fieldWhere.assign("field ").append(Fields<R>::name).append(".").append(f.key);
               if (auto r = decodeValue(member, out.*(f.member), fieldWhere); !r && result) result = r;
               return true;
             }()),
             ...);
          },
          Fields<R>::list);
      if (done) break;
    }
  }
  return result;
}

// Parses the first JSON value of input into a fresh record.
template <Record R>
Result<R> decode(std::string_view input) {
  auto value = parseFirst(input);  // the record takes the value's strings over, without copies
  if (!value) return std::unexpected(value.error());
  R record{};
  if (auto r = decodeValue(*value, record, ""); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace json

}  // namespace nodeclient
