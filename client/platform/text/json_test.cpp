/*
 * Tests the JSON writer and reader through the public functions of json.h. Two small records,
 * Inner and Outer, are described by Fields specialisations and go through toJson and decode, so
 * the templates for records, lists and maps run along with the string code. Fixed cases pin down
 * exact output and refusals, and a randomised round trip compares the writer with the parser and
 * the UTF-8 decoder.
 */
#include "platform/text/json.h"

#include <iterator>
#include <random>

#include "platform/base/utf8.h"

#include <gtest/gtest.h>

using namespace nodeclient;

namespace {

struct Inner {
  int64_t ID = 0;
  std::string ContactNo;
};

// One member for each kind of field the reader and writer know: string, integer, string map, raw
// JSON and a list, here of records.
struct Outer {
  std::string Type;
  int64_t Count = 0;
  std::map<std::string, std::string> Headers;
  json::RawJson Args;
  std::vector<Inner> Items;
};

}  // namespace

// This makes Inner a Record, and must come before the first toJson or decode that needs it. The
// order of list is the order of the output, and its keys need not equal the member names.
template <>
struct json::Fields<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto list = std::make_tuple(field("id", &Inner::ID), field("contactNo", &Inner::ContactNo));
};

template <>
struct json::Fields<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto list =
      std::make_tuple(field("type", &Outer::Type), field("count", &Outer::Count), field("headers", &Outer::Headers),
                      field("args", &Outer::Args), field("items", &Outer::Items));
};

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xFF\xC3(", R"("\ufffd\ufffd(")"},                      // a lone byte and a cut sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},              // an encoded surrogate is not valid UTF-8
      {"é€😀", "\"é€😀\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::toJson(c.in), c.want) << c.in;
}

TEST(JsonWriter, RecordsInFieldOrderMapsSorted) {
  Outer o;
  o.Type = "res";
  // In byte order these keys are B (0x42), a (0x61), z (0x7A) and é (0xC3 first), so capitals come
  // before small letters and non-ASCII last.
  o.Headers = {{"z", "1"}, {"a", "2"}, {"\xC3\xA9", "3"}, {"B", "4"}};
  o.Items = {{7, "x"}};
  EXPECT_EQ(json::toJson(o),
            R"({"type":"res","count":0,"headers":{"B":"4","a":"2","z":"1","é":"3"},"args":null,)"
            R"("items":[{"id":7,"contactNo":"x"}]})");
  Outer empty;
  EXPECT_EQ(json::toJsonLine(empty), "{\"type\":\"\",\"count\":0,\"headers\":{},\"args\":null,\"items\":[]}\n");
}

TEST(JsonReader, FillsRecordByTheRules) {
  auto r = json::decode<Outer>(
      R"( {"TYPE":"a","type":"req","Count":-9223372036854775808,"headers":{"x":"1","x":"2","n":null},)"
      R"("args": { "k" : [1, 2.50, "<&>"] ,"e":"\u0041\u2028"}, "unknown":{"deep":[1]},)"
      R"("items":[{"ID":3,"contactNo":"c"},null]} trailing garbage)");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Type, "req");  // the exact key wins over the folded one, whatever the order
  EXPECT_EQ(r->Count, INT64_MIN);
  EXPECT_EQ(r->Headers, (std::map<std::string, std::string>{{"x", "2"}, {"n", ""}}));
  EXPECT_EQ(r->Args.text, R"({"k":[1,2.50,"\u003c\u0026\u003e"],"e":"\u0041\u2028"})");
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[0].ID, 3);
  EXPECT_EQ(r->Items[0].ContactNo, "c");
  // A null list item still adds an element, left at its defaults.
  EXPECT_EQ(r->Items[1].ID, 0);
}

TEST(JsonReader, NullLeavesFieldsEmpty) {
  for (const char* in : {"null", " null {", R"({"type":null,"count":null,"headers":null,"args":null,"items":null})"}) {
    auto r = json::decode<Outer>(in);
    ASSERT_TRUE(r) << in;
    // The records have no equality operator, so their JSON texts are compared instead.
    EXPECT_EQ(json::toJson(*r), json::toJson(Outer{})) << in;
  }
}

TEST(JsonReader, StringsDecodeToValidUtf8) {
  auto r = json::decode<Outer>("{\"type\":\"a\xFF\\ud800\\ud83d\\ude00\\u00e9\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "a\xEF\xBF\xBD\xEF\xBF\xBD😀é");
}

TEST(JsonReader, RejectsWhatDoesNotFit) {
  const char* cases[] = {
      "",
      "   ",
      "{",
      R"({"type":"a")",
      "nul",
      "[]",
      R"("str")",
      "12",
      "true",
      R"({"type":1})",
      R"({"type":true})",
      R"({"type":{}})",
      R"({"count":"1"})",
      R"({"count":1.5})",
      R"({"count":1e2})",
      R"({"count":9223372036854775808})",
      R"({"headers":{"a":["b"]}})",
      R"({"headers":[]})",
      R"({"items":{}})",
      R"({"items":[1]})",
      R"({"type":"a\x"})",
      "{\"type\":\"a\nb\"}",
      R"({"type" "a"})",
      "{'type':'a'}",
      "[1,]",
      "01",
  };
  // Some of these parse well and fail only on the type: "12" and "[]" are values but no objects,
  // and "01" is read as the number 0 with the rest ignored.
  for (const char* in : cases) EXPECT_FALSE(json::decode<Outer>(in)) << in;
  EXPECT_EQ(json::decode<Outer>("").error().message, "EOF");
}

TEST(JsonReader, DeepNestingIsBoundedWithoutCrashing) {
  // The outer object takes one level, so 9999 arrays make exactly 10000. With 10000 arrays the
  // innermost is level 10001 and is refused.
  std::string ok = "{\"args\":" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(json::decode<Outer>(ok));
  std::string deep = "{\"args\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}";
  auto r = json::decode<Outer>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exceeded max depth");
}

// The writer escapes in blocks of sixteen bytes with a per-character path for the rest: any text, cut
// into pieces of any size, must read back as itself (with invalid bytes as U+FFFD) and be valid UTF-8.
TEST(JsonWriter, EscapedPiecesReadBackAsTheText) {
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  const std::string alphabet[] = {"a", "Z", " ", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f", "\xc3\xa9",
                                  "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int length = static_cast<int>(random() % 80);
    for (int i = 0; i < length; ++i) {
      // Long plain runs now and then, so that whole blocks are taken too.
      if (random() % 8 == 0) text.append(random() % 40, 'x');
      text += alphabet[random() % std::size(alphabet)];
    }
    std::string expected;  // the text as a reader gives it back
    for (std::size_t i = 0; i < text.size();) {
      // The expected text comes from the UTF-8 decoder alone, independent of the JSON code under
      // test.
      utf8::Rune r = utf8::decode(text, i);
      utf8::append(expected, r.cp);
      i += r.len;
    }
    std::string quoted = "\"";
    // Budgets from 1 to 40 bytes make the cuts fall at changing places, before, after and between
    // escapes. Each call goes on from the position the last one returned.
    for (std::size_t pos = 0; pos < text.size();) pos = json::appendEscaped(quoted, text, pos, 1 + random() % 40);
    quoted += '"';
    ASSERT_TRUE(utf8::valid(quoted)) << quoted;
    for (char c : {'<', '>', '&', '\n'}) ASSERT_EQ(quoted.find(c), std::string::npos) << quoted;
    auto back = json::parseFirst(quoted);
    ASSERT_TRUE(back) << quoted << ": " << back.error().message;
    ASSERT_EQ(back->text, expected) << quoted;
    std::string whole;
    json::appendQuoted(whole, text);
    // appendQuoted works with far larger budgets, so equality shows that the piece size does not
    // alter the output.
    ASSERT_EQ(whole, quoted);
  }
}
