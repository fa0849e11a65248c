#pragma once
// A small YAML reader on top of libyaml's event parser.
//
// parseYaml() builds a node tree of the first document of a text: mappings, sequences and scalars, each
// with its tag and position. An alias becomes a second reference to its anchor's node, so the tree never
// grows with aliases, but a walk that follows every reference can; walk only what is needed. A key that
// stands twice in one mapping fails the parse.
//
// resolveScalar() gives a scalar its type. Quoted and block scalars are text; plain ones follow the YAML
// 1.2 core schema: null (~, null, Null, NULL, empty), bool (true/false in three spellings), int (decimal,
// 0x, 0o, 0b, a leading 0 for octal, sign, underscores), float; anything else is text. Explicit tags win.
//
// The decode functions fill plain values from nodes with error texts "yaml: line N: ...", one line each.
// They never put the text of a value that is meant to be a string into an error, so a secret given with a
// wrong tag does not leak into a log.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace nodeclient {

enum class YamlKind { Scalar, Sequence, Mapping };
enum class YamlStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct YamlNode {
  YamlKind kind = YamlKind::Scalar;
  YamlStyle style = YamlStyle::Plain;     // scalars only
  std::string tag;                        // explicit tag, "!!" form for the standard ones; empty when none
  std::string value;                      // scalars only
  size_t line = 0;                        // 1-based position of the node's first character
  size_t column = 0;
  std::vector<const YamlNode*> children;  // sequence items, or mapping keys and values alternating
};

class YamlDocument {
 public:
  YamlDocument() = default;
  YamlDocument(YamlDocument&&) = default;  // a moved deque keeps its elements where they are
  YamlDocument& operator=(YamlDocument&&) = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  // The document's top node; null when the text holds no document (empty, or comments only).
  const YamlNode* root() const { return root_; }

 private:
  friend class YamlTreeBuilder;
  std::deque<YamlNode> nodes_;
  const YamlNode* root_ = nullptr;
};

// Parses the first document of text; later documents are not read. A syntax error gives libyaml's
// problem text with its line: "yaml: line 2: mapping values are not allowed in this context".
Result<YamlDocument> parseYaml(std::string_view text);

struct YamlScalar {
  std::string tag;                 // "!!null", "!!bool", "!!int", "!!float", "!!str", "!!binary", or as given
  bool boolean = false;            // !!bool
  std::optional<int64_t> integer;  // !!int, empty when the value does not fit 64 signed bits
  double number = 0;               // !!float; also !!int when it fits
  std::string text;                // !!str and other tags: the text; !!binary: the decoded bytes
};

// Resolves a scalar node. Fails for an explicit tag that the text does not fit ("!!int abc") and for
// !!binary that is not valid base64.
Result<YamlScalar> resolveScalar(const YamlNode& scalar);

// "yaml: line N: cannot unmarshal TAG `VALUE` into TYPE" for node, the value shortened and only for scalars.
Error yamlTypeError(const YamlNode& node, std::string_view into);

// A scalar as the text it is written in (null gives "", !!binary its bytes); other kinds fail.
Result<std::string> decodeYamlText(const YamlNode& node);

// An integer that fits 64 signed bits, or a float without fraction in that range; null gives 0.
Result<int64_t> decodeYamlInt(const YamlNode& node);

// A sequence of scalars, each as decodeYamlText gives it; null gives an empty list.
Result<std::vector<std::string>> decodeYamlTextList(const YamlNode& node);

// Calls field(key, value) for each entry of a mapping in order, the key decoded as text; stops at the
// first failure. Null gives no entries; another kind fails with a type error naming typeName.
Result<void> decodeYamlRecord(const YamlNode& node, std::string_view typeName,
                              const std::function<Result<void>(std::string_view, const YamlNode&)>& field);

}  // namespace nodeclient
