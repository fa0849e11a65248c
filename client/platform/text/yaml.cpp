/*
 * Parses YAML into a tree of nodes with libyaml and converts nodes to typed values on request.
 * parseYaml drives the event loop, which keeps each scalar as text with its tag, style and
 * position. Meaning is given later: resolveScalar weighs tag and style and leaves plain text to
 * resolvePlain, and the decodeYaml functions turn the outcome into text, integers, lists or
 * records. Errors carry the line of the node concerned, so nodes keep their positions after
 * parsing.
 */
#include "platform/text/yaml.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "platform/base/log.h"
#include "platform/text/numbers.h"
#include "platform/text/quote.h"

namespace nodeclient {

namespace {

// Expects a line counted from 1; libyaml's marks count from 0, so callers add one first.
std::string linePrefix(size_t line) { return "yaml: line " + std::to_string(line) + ": "; }

// Owns a libyaml parser reading from text.
class Parser {
 public:
  // libyaml keeps a pointer to the input and does not copy it, so text has to outlive the parser.
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    static const unsigned char kEmpty[] = "";  // libyaml wants a non-null input pointer
    auto* data = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser_, data, text.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  // A copy would share libyaml's buffers, and both destructors would release them.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns one parsed event.
struct Event {
  yaml_event_t event{};
  // Set only after a successful parse call, so the destructor releases an event only when libyaml
  // filled it.
  bool live = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (live) yaml_event_delete(&event);
  }
};

// libyaml's problem text with the line it concerns. A scanner error names the place where the token in
// trouble begins (the opening quote of an unclosed string, say) when it gives one; a parser error names
// the token it could not use.
Error syntaxError(const yaml_parser_t& p, std::string_view text) {
  std::string problem = p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
  // Stays 0 when no position is known, and the message then goes without a line.
  size_t line = 0;
  if (p.error == YAML_SCANNER_ERROR) {
    line = (p.context != nullptr ? p.context_mark : p.problem_mark).line + 1;
  } else if (p.error == YAML_PARSER_ERROR) {
    line = p.problem_mark.line + 1;
  } else if (p.error == YAML_READER_ERROR && p.encoding == YAML_UTF8_ENCODING && p.problem_offset <= text.size()) {
    line = 1;
    for (char c : text.substr(0, p.problem_offset)) line += c == '\n';
  }
  return Error{ErrorKind::Invalid, line > 0 ? linePrefix(line) + problem : "yaml: " + problem};
}

std::string shortTag(const yaml_char_t* raw) {
  if (raw == nullptr) return "";
  std::string_view tag = reinterpret_cast<const char*>(raw);
  constexpr std::string_view kStandard = "tag:yaml.org,2002:";
  if (tag == "!") return "";  // the non-specific tag: resolve as untagged
  // Brings the long form to the short one used in all comparisons below: "tag:yaml.org,2002:int"
  // becomes "!!int".
  if (tag.starts_with(kStandard)) return "!!" + std::string(tag.substr(kStandard.size()));
  return std::string(tag);
}

// No anchor becomes an empty name, which the builder takes as nothing to register.
std::string anchorName(const yaml_char_t* raw) { return raw != nullptr ? reinterpret_cast<const char*>(raw) : ""; }

YamlStyle scalarStyle(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return YamlStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return YamlStyle::Folded;
    default: return YamlStyle::Plain;
  }
}

Result<void> checkUniqueKeys(const YamlNode& mapping) {
  // The views point into the nodes' own text, which outlives this map.
  std::unordered_map<std::string_view, size_t> seen;  // key text -> line
  // Children alternate between key and value, so every second one is a key. Keys are compared by
  // text alone, so 1 and "1" in one mapping clash; keys that are collections are not compared.
  for (size_t i = 0; i < mapping.children.size(); i += 2) {
    const YamlNode& key = *mapping.children[i];
    if (key.kind != YamlKind::Scalar) continue;
    auto [it, inserted] = seen.emplace(key.value, key.line);
    if (!inserted) {
      return fail(linePrefix(key.line) + "mapping key " + quoteString(key.value) + " already defined at line " +
                  std::to_string(it->second));
    }
  }
  return {};
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool isFloatText(std::string_view s) {
  size_t i = 0;
  // Moves past a run of digits and returns its length, so each caller decides whether none is
  // acceptable: "1." passes, "." and "1e" do not.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The tests run from the narrowest to the widest: null, bool, the special floats, integer, float,
// and string for whatever is left.
YamlScalar resolvePlain(std::string_view in) {
  auto make = [&](const char* tag) {
    YamlScalar r;
    r.tag = tag;
    r.text = in;
    return r;
  };
  auto isOneOf = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (in == w) return true;
    }
    return false;
  };
  // The empty text has to be caught here, because the code below reads the first character.
  if (isOneOf({"", "~", "null", "Null", "NULL"})) return make("!!null");
  if (isOneOf({"true", "True", "TRUE", "false", "False", "FALSE"})) {
    YamlScalar r = make("!!bool");
    r.boolean = in[0] == 't' || in[0] == 'T';
    return r;
  }
  YamlScalar special = make("!!float");
  if (isOneOf({".nan", ".NaN", ".NAN"})) {
    special.number = std::numeric_limits<double>::quiet_NaN();
    return special;
  }
  if (isOneOf({".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) {
    special.number = (in[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    return special;
  }
  char first = in[0];
  // Nothing but a dot, sign or digit can start a number, so "_1" is a string although underscores
  // are dropped below.
  if (first != '.' && first != '+' && first != '-' && (first < '0' || first > '9')) return make("!!str");
  std::string plain;  // numbers may carry underscores anywhere after the first character
  for (char c : in) {
    if (c != '_') plain += c;
  }
  if (first != '.') {
    auto integer = parseInt64(plain);
    // An integer too large for 64 bits still gets the tag !!int, but without a value. Otherwise
    // 9223372036854775808 would go on and turn into a rounded float.
    if (integer || integer.error() == NumberError::Range) {
      YamlScalar r = make("!!int");
      // The value is stored as a double as well, which lets resolveScalar serve "!!float 3" from
      // the same result.
      if (integer) r.integer = *integer, r.number = static_cast<double>(*integer);
      return r;
    }
  }
  // A float starting with "." is read as written; others without their underscores.
  std::string_view number = first == '.' ? in : std::string_view(plain);
  // Digits that failed as an integer can still pass here: "08" is no octal number and becomes the
  // float 8.
  if (isFloatText(number)) {
    // std::from_chars accepts a leading minus but no plus.
    if (number[0] == '+') number.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number beyond the range of double, such as 1e999, fails here and ends up as a string.
    if (ec == std::errc() && end == number.data() + number.size()) {
      YamlScalar r = make("!!float");
      r.number = value;
      return r;
    }
  }
  return make("!!str");
}

// The standard base64 alphabet with padding; line breaks are skipped.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c != '\n' && c != '\r') s += c;
  }
  // Every group has four characters once line breaks are gone; an empty text has no groups and
  // decodes to an empty string.
  if (s.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t bits = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group, and the next branch
        // refuses a data character after it.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
      } else if (pad > 0 || sextet(c) < 0) {
        return std::nullopt;
      }
      // Padding shifts in zero bits, so the bytes keep their places. "TQ==" has the sextets 19 and
      // 16, whose top eight bits are 0x4D, and two pads leave just that one byte, "M".
      bits = (bits << 6) | static_cast<uint32_t>(c == '=' ? 0 : sextet(c));
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// The tag a node carries or resolves to, for messages.
std::string effectiveTag(const YamlNode& node) {
  if (!node.tag.empty()) return node.tag;
  if (node.kind == YamlKind::Sequence) return "!!seq";
  if (node.kind == YamlKind::Mapping) return "!!map";
  if (node.style != YamlStyle::Plain) return "!!str";
  return resolvePlain(node.value).tag;
}

}  // namespace

// Builds the tree from libyaml's events. Collections under construction sit on a stack, so deep nesting
// costs heap, not call stack.
class YamlTreeBuilder {
 public:
  // Runs libyaml one event at a time until the first document ends. Start events push a
  // collection, end events pop it, and each new node joins the collection on top of the stack.
  static Result<YamlDocument> build(std::string_view text) {
    Parser parser(text);
    if (!parser.ok()) return fail("yaml: out of memory");
    YamlDocument doc;
    struct Open {
      // The anchor waits here until the collection ends, which is how an alias inside its own
      // anchor is recognised.
      YamlNode* node;
      std::string anchor;
    };
    std::vector<Open> open;
    std::unordered_map<std::string, const YamlNode*> anchors;

    auto add = [&](YamlKind kind, const yaml_mark_t& mark, const yaml_char_t* tag) -> YamlNode& {
      // Children, the stack and the anchor map hold node addresses while more nodes are added, so
      // nodes_ must be a container that does not move its elements as it grows.
      YamlNode& node = doc.nodes_.emplace_back();
      node.kind = kind;
      node.tag = shortTag(tag);
      node.line = mark.line + 1;
      node.column = mark.column + 1;
      // With no collection open, the node is the document's top value.
      if (open.empty()) {
        doc.root_ = &node;
      } else {
        open.back().node->children.push_back(&node);
      }
      return node;
    };

    for (;;) {
      Event ev;
      // An error returns before the event is marked live, so its destructor leaves it alone.
      if (yaml_parser_parse(parser.get(), &ev.event) == 0) return std::unexpected(syntaxError(*parser.get(), text));
      ev.live = true;
      const yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          YamlNode& node = add(YamlKind::Scalar, e.start_mark, e.data.scalar.tag);
          node.style = scalarStyle(e.data.scalar.style);
          node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          // A name defined again replaces the earlier node, and later aliases refer to the new
          // one.
          if (e.data.scalar.anchor != nullptr) anchors[anchorName(e.data.scalar.anchor)] = &node;
          break;
        }
        case YAML_SEQUENCE_START_EVENT: {
          YamlNode& node = add(YamlKind::Sequence, e.start_mark, e.data.sequence_start.tag);
          open.push_back({&node, anchorName(e.data.sequence_start.anchor)});
          break;
        }
        case YAML_MAPPING_START_EVENT: {
          YamlNode& node = add(YamlKind::Mapping, e.start_mark, e.data.mapping_start.tag);
          open.push_back({&node, anchorName(e.data.mapping_start.anchor)});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          if (open.empty()) break;  // not produced by a well-behaved parser
          Open done = std::move(open.back());
          open.pop_back();
          // Duplicates can be looked for only now, when all keys are present, including those that
          // came from aliases.
          if (done.node->kind == YamlKind::Mapping) {
            if (auto unique = checkUniqueKeys(*done.node); !unique) return std::unexpected(unique.error());
          }
          if (!done.anchor.empty()) anchors[done.anchor] = done.node;
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = anchorName(e.data.alias.anchor);
          size_t line = e.start_mark.line + 1;
          // Comes before the lookup, because an earlier anchor of the same name would otherwise be
          // found and hide the self-reference in "&a [*a]". Refusing it also keeps the tree free
          // of cycles.
          for (const Open& o : open) {
            if (o.anchor == name) return fail(linePrefix(line) + "anchor '" + name + "' value contains itself");
          }
          auto it = anchors.find(name);
          if (it == anchors.end()) return fail(linePrefix(line) + "unknown anchor '" + name + "' referenced");
          if (open.empty()) {
            doc.root_ = it->second;
          } else {
            // The alias shares the anchored node and does not copy it, so one node can have
            // several parents and its line is that of the anchor.
            open.back().node->children.push_back(it->second);
          }
          break;
        }
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
          // Empty input gets here without any node, and root_ keeps its initial value.
          return doc;  // only the first document counts
        default:
          break;
      }
    }
  }
};

Result<YamlDocument> parseYaml(std::string_view text) { return YamlTreeBuilder::build(text); }

Result<YamlScalar> resolveScalar(const YamlNode& node) {
  const std::string& tag = node.tag;
  if (node.kind != YamlKind::Scalar) return std::unexpected(yamlTypeError(node, "scalar"));
  YamlScalar r;
  r.tag = tag;
  r.text = node.value;
  // Quoted and block scalars without a tag are strings whatever they contain. An explicit tag
  // outranks the style, so !!int "5" is still resolved as a number.
  if (tag == "!!str" || (tag.empty() && node.style != YamlStyle::Plain)) {
    r.tag = "!!str";
    return r;
  }
  if (tag == "!!binary") {
    auto bytes = decodeBase64(node.value);
    if (!bytes) return fail(linePrefix(node.line) + "!!binary value contains invalid base64 data");
    r.text = std::move(*bytes);
    return r;
  }
  bool resolvable = tag.empty() || tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float";
  if (!resolvable) return r;  // a timestamp or a tag of someone else's: the text as written
  YamlScalar plain = resolvePlain(node.value);
  // An explicit tag must agree with what the text looks like: "!!int abc" resolves to !!str and
  // fails below.
  if (tag.empty() || plain.tag == tag) return plain;
  // The one conversion allowed is from integer to float. The number is already set, so only the
  // tag changes and the integer is cleared; an integer out of range has no value and fails.
  if (tag == "!!float" && plain.tag == "!!int" && plain.integer) {
    plain.tag = "!!float";
    plain.integer.reset();
    return plain;
  }
  // The text is left out: it may be a secret.
  return fail(linePrefix(node.line) + "cannot decode " + plain.tag + " as a " + tag);
}

Error yamlTypeError(const YamlNode& node, std::string_view into) {
  std::string what = escapeLogText(effectiveTag(node));  // a tag's %XX escapes may decode to line breaks
  if (node.kind == YamlKind::Scalar) {
    std::string shown = node.value;
    // Seven bytes and the three dots make at most ten. In "abcdef" followed by a two-byte
    // character, byte 7 is its second half, so the cut moves back to 6. Escaping comes after the
    // cut so that no escape sequence is split.
    if (shown.size() > 10) {  // the first 7 bytes, backed off to a character boundary
      size_t cut = 7;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut) + "...";
    }
    what += " `" + escapeLogText(shown) + "`";
  }
  return Error{ErrorKind::Invalid, linePrefix(node.line) + "cannot unmarshal " + what + " into " + std::string(into)};
}

Result<std::string> decodeYamlText(const YamlNode& node) {
  // Tested before resolveScalar, which would name "scalar" as the wanted type in its error.
  if (node.kind != YamlKind::Scalar) return std::unexpected(yamlTypeError(node, "string"));
  auto r = resolveScalar(node);
  if (!r) return std::unexpected(r.error());
  if (r->tag == "!!null") return "";
  if (r->tag == "!!binary") return std::move(r->text);
  // Other scalars give their text as written and not a normalised value: 0x1F stays "0x1F" and
  // True stays "True".
  return node.value;
}

Result<int64_t> decodeYamlInt(const YamlNode& node) {
  if (node.kind != YamlKind::Scalar) return std::unexpected(yamlTypeError(node, "int64"));
  auto r = resolveScalar(node);
  if (!r) return std::unexpected(r.error());
  if (r->tag == "!!null") return 0;
  // An integer out of range has no value here and falls through to the type error at the end.
  if (r->tag == "!!int" && r->integer) return *r->integer;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Whole floats are accepted, so 1e3 gives 1000 and 1.5 is refused. The lower bound is inclusive
  // and the upper is not, since -2^63 fits and 2^63 does not; a cast outside the range would be
  // undefined.
  if (r->tag == "!!float" && std::isfinite(r->number) && std::trunc(r->number) == r->number &&
      r->number >= -kLimit && r->number < kLimit) {
    return static_cast<int64_t>(r->number);
  }
  return std::unexpected(yamlTypeError(node, "int64"));
}

Result<std::vector<std::string>> decodeYamlTextList(const YamlNode& node) {
  if (node.kind == YamlKind::Scalar) {
    auto r = resolveScalar(node);
    if (!r) return std::unexpected(r.error());
    // Null stands for an empty list. Any other scalar fails the kind test that follows; a single
    // string is not taken as a list of one.
    if (r->tag == "!!null") return std::vector<std::string>{};
  }
  if (node.kind != YamlKind::Sequence) return std::unexpected(yamlTypeError(node, "[]string"));
  std::vector<std::string> out;
  for (const YamlNode* item : node.children) {
    auto text = decodeYamlText(*item);
    // The first bad item fails the whole list, with an error that carries the item's own line.
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Hands each key and value node to field in document order. A null node counts as a record with
// nothing set: the call succeeds without calling field.
Result<void> decodeYamlRecord(const YamlNode& node, std::string_view typeName,
                              const std::function<Result<void>(std::string_view, const YamlNode&)>& field) {
  if (node.kind == YamlKind::Scalar) {
    auto r = resolveScalar(node);
    if (!r) return std::unexpected(r.error());
    if (r->tag == "!!null") return {};
  }
  if (node.kind != YamlKind::Mapping) return std::unexpected(yamlTypeError(node, typeName));
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    auto key = decodeYamlText(*node.children[i]);
    if (!key) return std::unexpected(key.error());
    // The key belongs to this pass of the loop, so field must copy it to keep it. An error from
    // field stops the walk, and the fields handed over before it stay applied.
    if (auto r = field(*key, *node.children[i + 1]); !r) return r;
  }
  return {};
}

}  // namespace nodeclient
