// The JSON reader and writer on any bytes, through the records the program reads and writes:
// - a record decoded from the input, written again, re-reads to the same record, and writing that gives
//   the same bytes;
// - what the writer produces is valid UTF-8, whatever the input held; a raw value (RelayRequest.Args)
//   is the exception the upstream record rules make: its text is forwarded as it came (white space
//   removed, '<' '>' '&' U+2028 U+2029 escaped), so its bytes are only as valid as the input's;
// - a raw value keeps its text: it is the compact form of the member's own text, which re-reads to the
//   same value (numbers with their literal text) and is its own compact form;
// - the streamed tunnel answer, produced in pieces under any budget, equals the one-shot line, and no
//   piece splits a character; its size counted beforehand is its size, within the largest for its body;
//   masked as it is produced, it is the same bytes under the mask;
// - every escaping engine this processor runs gives the bytes of the 16-byte engine, in one piece or
//   many, masked or not, and counts them alike.

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "check.h"
#include "hub/api.h"
#include "platform/text/json.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"
#include "platform/base/xor_key.h"
#include "platform/text/escape.h"
#include "tunnel/messages.h"

namespace nodeclient::fuzz {

namespace {

using json::Value;

// Field-by-field equality of decoded records, through the same field tables the reader and writer use.
bool same(const std::string& a, const std::string& b) { return a == b; }
bool same(int64_t a, int64_t b) { return a == b; }
bool same(const json::RawJson& a, const json::RawJson& b) { return a.text == b.text; }
bool same(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) { return a == b; }

template <json::Record R>
bool same(const R& a, const R& b);

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

template <json::Record R>
bool same(const R& a, const R& b) {
  return std::apply([&](const auto&... f) { return (same(a.*(f.member), b.*(f.member)) && ...); },
                    json::Fields<R>::list);
}

// Equality of parsed values: kinds, booleans, decoded strings, numbers by their literal text, arrays
// and objects member by member in order. Iterative: values may nest kMaxDepth deep.
bool sameValue(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind != y->kind || x->boolean != y->boolean || x->text != y->text || x->items.size() != y->items.size() ||
        x->members.size() != y->members.size())
      return false;
    for (std::size_t i = 0; i < x->items.size(); ++i) pending.emplace_back(&x->items[i], &y->items[i]);
    for (std::size_t i = 0; i < x->members.size(); ++i) {
      if (x->members[i].first != y->members[i].first) return false;
      pending.emplace_back(&x->members[i].second, &y->members[i].second);
    }
  }
  return true;
}

// The text as a reader of UTF-8 sees it: each byte that is not part of a valid sequence as U+FFFD.
std::string lossyUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decode(s, i);
    if (r.valid) out.append(s.substr(i, r.len));
    else utf8::append(out, utf8::kReplacement);
    i += r.len;
  }
  return out;
}

// A raw text kept for forwarding: one JSON value, nothing around it, already compact, and re-reading
// to the value it was taken from.
void checkRawText(const std::string& text, const Value& from) {
  auto again = json::parseFirst(text);
  FUZZ_ASSERT(again.has_value(), "raw text " + show(text) + " does not parse: " + again.error().message);
  FUZZ_ASSERT(again->raw.size() == text.size(), "raw text " + show(text) + " holds more than one value");
  FUZZ_ASSERT(json::compact(text) == text, "raw text " + show(text) + " is not its own compact form");
  FUZZ_ASSERT(sameValue(*again, from), "raw text " + show(text) + " re-reads to another value than " + show(from.raw));
}

// Written, re-read and written again: the same record, the same bytes, valid UTF-8 (unless a raw value
// forwarded invalid bytes, which validUtf8Expected says).
template <json::Record R>
void checkRoundTrip(const R& record, bool validUtf8Expected) {
  std::string out = json::toJson(record);
  if (validUtf8Expected) FUZZ_ASSERT(utf8::valid(out), "writer output is not UTF-8: " + show(out));
  auto value = json::parseFirst(out);
  FUZZ_ASSERT(value.has_value(), "writer output " + show(out) + " does not parse: " + value.error().message);
  FUZZ_ASSERT(value->raw.size() == out.size(), "writer output " + show(out) + " is not one value");
  FUZZ_ASSERT(json::compact(out) == out, "writer output " + show(out) + " is not compact");
  auto again = json::decode<R>(out);
  FUZZ_ASSERT(again.has_value(), "writer output " + show(out) + " does not decode: " + again.error().message);
  FUZZ_ASSERT(same(record, *again), "writer output " + show(out) + " decodes to another record");
  FUZZ_ASSERT(json::toJson(*again) == out, "writing the re-read record gives other bytes than " + show(out));
  FUZZ_ASSERT(json::toJsonLine(record) == out + "\n", "the streaming form is not the one-shot form and a line feed");
}

// The streamed tunnel answer equals the one-shot line for every budget; each piece is whole UTF-8.
void checkProducer(const TunnelResponse& response) {
  const std::string line = json::toJsonLine(response);
  FUZZ_ASSERT(utf8::valid(line), "tunnel answer is not UTF-8: " + show(line));
  FUZZ_ASSERT(messageSize(response) == line.size(), "counted size " + std::to_string(messageSize(response)) +
                                                        " of " + show(line));
  FUZZ_ASSERT(line.size() <= largestMessageSize(response), "larger than the most counted: " + show(line));
  int round = 0;
  for (std::size_t budget : {0, 1, 2, 3, 7, 64, 4096}) {
    // A new buffer for each piece, or one that keeps growing (the budget then counts from its end).
    bool fresh = round++ % 2 == 0;
    {
      MessageProducer produce = responseProducer(response);
      std::string whole, out;
      bool done = false;
      std::size_t calls = 0;
      while (!done) {
        FUZZ_ASSERT(++calls <= line.size() + 2, "producer makes no progress at budget " + std::to_string(budget));
        std::size_t before = out.size();
        done = produce(out, fresh ? budget : out.size() + budget, nullptr);
        std::string_view piece = std::string_view(out).substr(before);
        FUZZ_ASSERT(utf8::valid(piece), "piece " + show(piece) + " splits a character at budget " + std::to_string(budget));
        whole += piece;
        if (fresh) out.clear();
      }
      FUZZ_ASSERT(whole == line, "pieces at budget " + std::to_string(budget) + " give " + show(whole) +
                                     " instead of " + show(line));
    }
  }
  {
    // Masked as a frame's payload is, in frames of 64 bytes: unmasked again, the same line.
    const unsigned char key[4] = {0x5A, 0x00, 0xFF, 0x13};
    MessageProducer produce = responseProducer(response);
    std::string whole, frame;
    bool done = false;
    while (!done) {
      frame.clear();
      done = produce(frame, 64, key);
      xorWithKey(frame.data(), frame.size(), key);
      whole += frame;
    }
    FUZZ_ASSERT(whole == line, "masked pieces give " + show(whole) + " instead of " + show(line));
  }
  auto back = json::decode<TunnelResponse>(line);
  FUZZ_ASSERT(back.has_value(), "tunnel answer does not decode: " + back.error().message);
  FUZZ_ASSERT(back->Body == lossyUtf8(response.Body), "tunnel answer body does not survive: " + show(back->Body));
}

// Every engine against the 16-byte one (the engine the others were measured against), whole and in
// pieces appended to one buffer, masked and not.
void checkEscapers(std::string_view body) {
  const json::Escaper reference = json::runs(json::Escaper::Sse2) ? json::Escaper::Sse2 : json::Escaper::Portable;
  std::string want;
  json::appendEscapedWith(reference, want, body, 0, body.size() * 6 + 1);
  const unsigned char key[4] = {0x01, 0x80, 0xFE, 0x7F};
  for (auto e : {json::Escaper::Portable, json::Escaper::Sse2, json::Escaper::Avx2}) {
    if (!json::runs(e)) continue;
    const std::string engine = "engine " + std::to_string(static_cast<int>(e));
    FUZZ_ASSERT(json::escapedSizeWith(e, body) == want.size(), engine + " counts otherwise");
    for (std::size_t budget : {1u, 100u, 1u << 20}) {
      for (bool masked : {false, true}) {
        if (masked && budget == 1) continue;  // the mask is checked at the larger budgets
        std::string out = "x";  // the body does not start at offset 0 of its frame
        for (std::size_t pos = 0; pos < body.size();) pos = json::appendEscapedWith(e, out, body, pos, budget, masked ? key : nullptr);
        if (masked) xorWithKey(out.data() + 1, out.size() - 1, key, 1);
        FUZZ_ASSERT(out.substr(1) == want, engine + " at budget " + std::to_string(budget) + (masked ? ", masked," : "") +
                                               " gives " + show(out.substr(1)) + " instead of " + show(want));
      }
    }
  }
}

// RelayRequest.Args as the reader must fill it: from the last member whose key matches "args" (no other
// field's key can match it), compacted; null or absent leaves it empty.
std::string expectedArgs(const Value& root) {
  std::string text;
  for (const auto& [key, member] : root.members)
    if (equalFold(key, "args")) text = member.kind == Value::Kind::Null ? std::string() : json::compact(member.raw);
  return text;
}

const Value* lastArgsMember(const Value& root) {
  const Value* found = nullptr;
  for (const auto& [key, member] : root.members)
    if (equalFold(key, "args")) found = &member;
  return found;
}

}  // namespace

void checkJson(std::string_view data) {
  const bool inputValid = utf8::valid(data);

  // The reader on its own: the first value's raw text, compacted, re-reads to the same value.
  auto root = json::parseFirst(data);
  if (root) {
    FUZZ_ASSERT(root->raw.data() >= data.data() && root->raw.data() + root->raw.size() <= data.data() + data.size(),
                "raw text lies outside the input");
    checkRawText(json::compact(root->raw), *root);
  }

  if (auto r = json::decode<TunnelRequest>(data)) {
    checkRoundTrip(*r, true);
    TunnelResponse response{.Type = "res", .Rid = r->Rid, .Status = static_cast<int64_t>(r->Body.size()),
                            .Headers = r->Headers, .Body = r->Body};
    checkRoundTrip(response, true);
    checkProducer(response);
  }
  checkEscapers(data);
  // A gateway's answer body is any bytes.
  checkProducer(TunnelResponse{.Type = "res", .Rid = "r", .Status = 200, .Headers = {}, .Body = std::string(data)});

  if (auto r = json::decode<RelayRequest>(data)) {
    checkRoundTrip(*r, inputValid);
    RelayRequest withoutArgs = *r;
    withoutArgs.Args = {};
    FUZZ_ASSERT(utf8::valid(json::toJson(withoutArgs)), "writer output is not UTF-8: " + show(json::toJson(withoutArgs)));
    // decode succeeded, so the input's first value is an object or null.
    std::string want = root->kind == Value::Kind::Object ? expectedArgs(*root) : std::string();
    FUZZ_ASSERT(r->Args.text == want, "args kept as " + show(r->Args.text) + " instead of " + show(want));
    if (!r->Args.text.empty()) checkRawText(r->Args.text, *lastArgsMember(*root));
    // Args is the record's last member; its own text may hold another "args" key, so the written
    // record must end with exactly this member and the closing brace.
    std::string out = json::toJson(*r);
    std::string ending = R"(,"args":)" + (want.empty() ? std::string("null") : want) + "}";
    FUZZ_ASSERT(out.ends_with(ending), "args not written last as " + show(ending) + " in " + show(out));
  }
  if (auto r = json::decode<BlacklistRequest>(data)) checkRoundTrip(*r, true);
  if (auto r = json::decode<DirectoryResult>(data)) checkRoundTrip(*r, true);
}

}  // namespace nodeclient::fuzz
