/*
 * Exercises the YAML reader through its public functions on texts held in memory. Tree tests walk
 * the children vectors directly, while the scalar and decoder tests run tables whose entries are
 * put behind "v: ", parsed, and fetched back by valueOf. Nodes are reached by pointers into the
 * document, so each test keeps its doc alive while it uses them. Error messages are compared in
 * full, line number included, so a change of wording in the reader must be matched here.
 */
#include "platform/text/yaml.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nodeclient;

namespace {

// The value of "v" in the one-entry mapping "v: <scalar>".
const YamlNode* valueOf(const Result<YamlDocument>& doc) {
  // One entry means two children, the key and its value; an empty value still counts, as a null
  // scalar. The null result lets callers stop at ASSERT_NE instead of dereferencing a failed
  // parse.
  if (!doc || doc->root() == nullptr || doc->root()->children.size() != 2) return nullptr;
  return doc->root()->children[1];
}

}  // namespace

TEST(Yaml, BuildsTreeWithPositionsStylesAndTags) {
  auto doc = parseYaml("# head\na:\n  - plain\n  - 'single'\n  - \"dq\"\n  - !!int 7\n  - !local x\nb: |\n  lit\n");
  ASSERT_TRUE(doc) << doc.error().message;
  const YamlNode* root = doc->root();
  ASSERT_EQ(root->kind, YamlKind::Mapping);
  ASSERT_EQ(root->children.size(), 4u);
  EXPECT_EQ(root->children[0]->value, "a");
  EXPECT_EQ(root->children[0]->line, 2u);
  const YamlNode* seq = root->children[1];
  ASSERT_EQ(seq->kind, YamlKind::Sequence);
  ASSERT_EQ(seq->children.size(), 5u);
  EXPECT_EQ(seq->children[0]->style, YamlStyle::Plain);
  EXPECT_EQ(seq->children[1]->style, YamlStyle::SingleQuoted);
  EXPECT_EQ(seq->children[1]->value, "single");
  EXPECT_EQ(seq->children[2]->style, YamlStyle::DoubleQuoted);
  EXPECT_EQ(seq->children[3]->tag, "!!int");
  EXPECT_EQ(seq->children[4]->tag, "!local");
  // The position is that of the tag, not of the x behind it: two spaces, the dash and a space put
  // "!local" at column 5.
  EXPECT_EQ(seq->children[4]->line, 7u);
  EXPECT_EQ(seq->children[4]->column, 5u);
  EXPECT_EQ(root->children[3]->style, YamlStyle::Literal);
  // The block loses its indentation but keeps its final line break.
  EXPECT_EQ(root->children[3]->value, "lit\n");
}

TEST(Yaml, AliasesShareTheAnchoredNode) {
  auto doc = parseYaml("base: &b {k: 1}\ncopy: *b\nlist: [&s x, *s]\n");
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& top = doc->root()->children;
  // Compares the pointers, not the contents: an equal copy of the anchored node would fail here.
  EXPECT_EQ(top[1], top[3]);
  EXPECT_EQ(top[5]->children[0], top[5]->children[1]);
  EXPECT_EQ(top[5]->children[1]->value, "x");
}

TEST(Yaml, ReadsOnlyTheFirstDocument) {
  // What follows the first document is broken on purpose, so the parse succeeds only if the reader
  // stops at "---" or "..." without reading on.
  for (const char* text : {"a: 1\n---\nb: [\n", "a: 1\n...\n{{{"}) {
    auto doc = parseYaml(text);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->root()->children.size(), 2u);
  }
  // No document is a success with a null root, so a caller has to test root() as well as the
  // result.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    auto doc = parseYaml(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(doc->root(), nullptr) << text;
  }
}

TEST(Yaml, Failures) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a: 1\nb: c: d\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: 1\nb: \"open\nc: 2\n", "yaml: line 2: found unexpected end of stream"},
      {"a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"a: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: \t\x01\n", "yaml: line 1: control characters are not allowed"},
      {"a: 1\nb: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {"k: 1\nx: {k: 2, k: 3}\nk: 4\n", "yaml: line 2: mapping key \"k\" already defined at line 2"},
      {"token: a\n\"token\": b\n", "yaml: line 2: mapping key \"token\" already defined at line 1"},
      {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"a: &x [1, *x]\n", "yaml: line 1: anchor 'x' value contains itself"},
  };
  for (const auto& c : cases) {
    auto doc = parseYaml(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.want) << c.text;
  }
}

TEST(Yaml, ResolveScalar) {
  struct Case {
    std::string scalar;  // as written after "v: "
    std::string tag;
    // Empty is expected for other types and also for an integer beyond 64 bits, whose number then
    // stays 0.
    std::optional<int64_t> integer = std::nullopt;
    double number = 0;
    std::string text = "";  // checked for !!str and !!binary
  } cases[] = {
      {"", "!!null"}, {"~", "!!null"}, {"null", "!!null"}, {"Null", "!!null"}, {"NULL", "!!null"},
      {"nULL", "!!str", {}, 0, "nULL"},
      {"true", "!!bool"}, {"True", "!!bool"}, {"FALSE", "!!bool"},
      {"yes", "!!str", {}, 0, "yes"}, {"on", "!!str", {}, 0, "on"},
      {"42", "!!int", 42, 42}, {"-42", "!!int", -42, -42}, {"+7", "!!int", 7, 7},
      {"0x1F", "!!int", 31, 31}, {"0o17", "!!int", 15, 15}, {"017", "!!int", 15, 15},
      {"0b101", "!!int", 5, 5}, {"-0x10", "!!int", -16, -16}, {"1_000", "!!int", 1000, 1000},
      {"9223372036854775807", "!!int", INT64_MAX, 9223372036854775807.0},
      {"9223372036854775808", "!!int"},  // an integer, too large for 64 bits
      {"08", "!!float", {}, 8},          // not octal: read as a decimal number
      {"1.5", "!!float", {}, 1.5}, {"-1e3", "!!float", {}, -1000}, {".5", "!!float", {}, 0.5},
      {"+.inf", "!!float", {}, INFINITY}, {"-.Inf", "!!float", {}, -INFINITY},
      {"1e999", "!!str", {}, 0, "1e999"}, {"0x", "!!str", {}, 0, "0x"}, {"1.2.3", "!!str", {}, 0, "1.2.3"},
      {"2001-12-14", "!!str", {}, 0, "2001-12-14"},
      {"'42'", "!!str", {}, 0, "42"}, {"\"true\"", "!!str", {}, 0, "true"}, {"'~'", "!!str", {}, 0, "~"},
      {"!!str 42", "!!str", {}, 0, "42"}, {"!!int \"42\"", "!!int", 42, 42}, {"!!float 3", "!!float", {}, 3},
      {"! 42", "!!int", 42, 42},  // the non-specific tag resolves as untagged
      {"!!binary aGk=", "!!binary", {}, 0, "hi"}, {"!local 42", "!local", {}, 0, "42"},
  };
  for (const auto& c : cases) {
    // Going through the parser lets quotes and tags in the table set the node's style and tag as
    // in a real text.
    auto doc = parseYaml("v: " + c.scalar + "\n");
    const YamlNode* node = valueOf(doc);
    ASSERT_NE(node, nullptr) << c.scalar;
    auto r = resolveScalar(*node);
    ASSERT_TRUE(r) << c.scalar << ": " << r.error().message;
    EXPECT_EQ(r->tag, c.tag) << c.scalar;
    // Compared for all tags, so "!!float 3" also proves that a float leaves integer empty.
    EXPECT_EQ(r->integer, c.integer) << c.scalar;
    if (c.tag == "!!int" || c.tag == "!!float") {
      // Exact comparison holds even for INT64_MAX: as a double it rounds to 2^63, and so does the
      // literal in the table.
      EXPECT_EQ(r->number, c.number) << c.scalar;
    } else if (c.tag == "!!bool") {
      // The first letter is enough because the table's bool entries are all spellings of true or
      // false.
      EXPECT_EQ(r->boolean, c.scalar[0] == 't' || c.scalar[0] == 'T') << c.scalar;
    } else if (c.tag == "!!str" || c.tag == "!!binary") {
      EXPECT_EQ(r->text, c.text) << c.scalar;
    }
  }
  // NaN is unequal to itself, so it cannot go through the table's EXPECT_EQ.
  auto doc = parseYaml("v: .nan\n");
  EXPECT_TRUE(std::isnan(resolveScalar(*valueOf(doc))->number));
}

// Text keeps the written form where the integer is computed: 0x10 gives "0x10" and 16. 1e19 has no
// fraction but exceeds the 64-bit limit of about 9.22e18. Long values are cut in errors: "-922337"
// keeps seven bytes, while the two-byte é is kept three times, six bytes, as a seventh would split
// the fourth.
TEST(Yaml, Decoders) {
  struct Case {
    std::string value;  // as written after "v: "
    std::string text;   // decodeYamlText: the text, or "error: " and the message
    std::string integer;  // decodeYamlInt: the number, or "error: " and the message
  } cases[] = {
      {"abc", "abc", "error: yaml: line 1: cannot unmarshal !!str `abc` into int64"},
      {"", "", "0"},
      {"~", "", "0"},
      {"0x10", "0x10", "16"},
      {"1_000", "1_000", "1000"},
      {"true", "true", "error: yaml: line 1: cannot unmarshal !!bool `true` into int64"},
      {"'12'", "12", "error: yaml: line 1: cannot unmarshal !!str `12` into int64"},
      {"1e3", "1e3", "1000"},
      {"10.0", "10.0", "10"},
      {"1.5", "1.5", "error: yaml: line 1: cannot unmarshal !!float `1.5` into int64"},
      {".inf", ".inf", "error: yaml: line 1: cannot unmarshal !!float `.inf` into int64"},
      {"1e19", "1e19", "error: yaml: line 1: cannot unmarshal !!float `1e19` into int64"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809",
       "error: yaml: line 1: cannot unmarshal !!int `-922337...` into int64"},
      {"\"a\\nb\"", "a\nb", "error: yaml: line 1: cannot unmarshal !!str `a\\nb` into int64"},
      {"\"\u00e9\u00e9\u00e9\u00e9xyz\"", "\u00e9\u00e9\u00e9\u00e9xyz",
       "error: yaml: line 1: cannot unmarshal !!str `\u00e9\u00e9\u00e9...` into int64"},  // cut between characters
      {"[1]", "error: yaml: line 1: cannot unmarshal !!seq into string",
       "error: yaml: line 1: cannot unmarshal !!seq into int64"},
      {"{a: 1}", "error: yaml: line 1: cannot unmarshal !!map into string",
       "error: yaml: line 1: cannot unmarshal !!map into int64"},
      {"!!binary aGk=", "hi", "error: yaml: line 1: cannot unmarshal !!binary `aGk=` into int64"},
      {"!!binary a*k=", "error: yaml: line 1: !!binary value contains invalid base64 data",
       "error: yaml: line 1: !!binary value contains invalid base64 data"},
      // a mistagged value is not repeated in the message: it may be a secret
      {"!!int s3cret", "error: yaml: line 1: cannot decode !!str as a !!int",
       "error: yaml: line 1: cannot decode !!str as a !!int"},
  };
  // Brings both result types to one string form, so a table column can hold either a value or an
  // error.
  auto show = [](const auto& r) -> std::string {
    if (!r) return "error: " + r.error().message;
    // The choice must be made at compile time: to_string does not take a string, and an int64_t
    // does not convert to the returned string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, int64_t>) return std::to_string(*r);
    else return *r;
  };
  for (const auto& c : cases) {
    auto doc = parseYaml("v: " + c.value + "\n");
    const YamlNode* node = valueOf(doc);
    ASSERT_NE(node, nullptr) << c.value;
    EXPECT_EQ(show(decodeYamlText(*node)), c.text) << c.value;
    EXPECT_EQ(show(decodeYamlInt(*node)), c.integer) << c.value;
  }
}

TEST(Yaml, DecodeTextListAndRecord) {
  auto doc = parseYaml("list: [a, ~, 3, 'q']\nnull-list:\nscalar: x\nnested: [[a]]\n");
  ASSERT_TRUE(doc) << doc.error().message;
  // Keys stand at even indexes and values at odd ones, so the four values are top[1], top[3],
  // top[5] and top[7].
  const auto& top = doc->root()->children;
  EXPECT_EQ(decodeYamlTextList(*top[1]).value(), (std::vector<std::string>{"a", "", "3", "q"}));
  EXPECT_EQ(decodeYamlTextList(*top[3]).value(), std::vector<std::string>{});
  // The type named tells which node was wrong: []string for the list itself, string for an item
  // inside it, as in the next check.
  EXPECT_EQ(decodeYamlTextList(*top[5]).error().message, "yaml: line 3: cannot unmarshal !!str `x` into []string");
  EXPECT_EQ(decodeYamlTextList(*top[7]).error().message, "yaml: line 4: cannot unmarshal !!seq into string");

  std::vector<std::string> keys;
  auto collect = [&](std::string_view key, const YamlNode&) -> Result<void> {
    keys.emplace_back(key);
    return {};
  };
  ASSERT_TRUE(decodeYamlRecord(*doc->root(), "T", collect));
  // An entry with a null value is still reported, and the order is that of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "null-list", "scalar", "nested"}));
  EXPECT_TRUE(decodeYamlRecord(*top[3], "T", collect));
  EXPECT_EQ(decodeYamlRecord(*top[1], "T", collect).error().message, "yaml: line 1: cannot unmarshal !!seq into T");

  // A sequence is a legal YAML key, so parsing succeeds; the failure comes from decoding the key
  // as text and therefore names string, not T.
  auto complexKey = parseYaml("? [a]\n: 1\n");
  ASSERT_TRUE(complexKey);
  EXPECT_EQ(decodeYamlRecord(*complexKey->root(), "T", collect).error().message,
            "yaml: line 1: cannot unmarshal !!seq into string");
}
