// Percent-encoding and query forms on any input, taken three ways: as a text to encode, as a query
// string as a caller sends it, and as keys and values separated by NUL bytes.
//
// Properties: decoding what was encoded gives the text back (percentEncode with or without "+" for a
// space, formEscape, the relay's path escaping); encoded text holds only the kept bytes, "+" and %XX;
// parseQuery(encodeQuery(v)) == v, and encoding is canonical; directoryQuery forwards exactly the
// caller's pairs, with "q" filled from "contactNo" when both "q" and "keyword" are blank.

#include "check.h"
#include "platform/text/form.h"
#include "platform/base/strings.h"
#include "relay/handlers.h"
#include "relay/paths.h"

namespace nodeclient::fuzz {

namespace {

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only kept bytes, "+" when spaces become it, and %XX with upper-case digits.
void checkEncoded(std::string_view encoded, const ByteSet& keep, bool plus) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%' && !keep.has('%')) {
      FUZZ_ASSERT(i + 2 < encoded.size() && isUpperHex(encoded[i + 1]) && isUpperHex(encoded[i + 2]),
                  "bad escape in " + show(encoded));
      i += 2;
      continue;
    }
    FUZZ_ASSERT(keep.has(c) || (plus && c == '+'), "byte " + show(std::string_view(&c, 1)) + " left in " + show(encoded));
  }
}

void checkRoundTrip(std::string_view text, const ByteSet& keep, bool plus) {
  std::string encoded = percentEncode(text, keep, plus);
  checkEncoded(encoded, keep, plus);
  auto decoded = percentDecode(encoded, plus);
  FUZZ_ASSERT(decoded && *decoded == text, show(text) + " encoded as " + show(encoded) + " decodes as " +
                                               (decoded ? show(*decoded) : std::string("an error")));
}

std::string showForm(const FormValues& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    out += show(key) + ":";
    for (const auto& value : values) out += " " + show(value);
    out += "; ";
  }
  return out;
}

// Pairs a query forwarded to the directory must carry: the caller's, "q" filled from "contactNo" when
// "q" and "keyword" are both blank (trimmed) and "contactNo" is not.
FormValues expectedDirectory(FormValues v) {
  std::string contact(trimSpace(firstValue(v, "contactNo")));
  if (!contact.empty() && trimSpace(firstValue(v, "q")).empty() && trimSpace(firstValue(v, "keyword")).empty())
    v["q"] = {contact};
  return v;
}

}  // namespace

void checkForm(std::string_view data) {
  // As a text.
  checkRoundTrip(data, kUnreserved, false);
  checkRoundTrip(data, kUnreserved, true);
  std::string escaped = formEscape(data);
  checkEncoded(escaped, kUnreserved, true);
  FUZZ_ASSERT(percentDecode(escaped, true) == std::string(data), "formEscape of " + show(data) + " gives " + show(escaped));
  std::string path = escapePath(data);
  FUZZ_ASSERT(decodePath(path) == std::string(data), "escapePath of " + show(data) + " gives " + show(path));
  if (auto decoded = percentDecode(data, true)) {
    FUZZ_ASSERT(decoded->size() <= data.size(), "decoding grew " + show(data));
    checkRoundTrip(*decoded, kUnreserved, true);
  }

  // As a query string.
  FormValues parsed = parseQuery(data);
  for (const auto& [key, values] : parsed) FUZZ_ASSERT(!values.empty(), "key " + show(key) + " without values");
  std::string encoded = encodeQuery(parsed);
  FUZZ_ASSERT(parseQuery(encoded) == parsed, show(data) + " re-encoded as " + show(encoded) + " parses as " +
                                                 showForm(parseQuery(encoded)) + " instead of " + showForm(parsed));
  FUZZ_ASSERT(encodeQuery(parseQuery(encoded)) == encoded, "encoding " + show(encoded) + " is not canonical");

  std::string directory = directoryQuery(data);
  FormValues want = expectedDirectory(parsed);
  FUZZ_ASSERT(parseQuery(directory) == want, "directory query " + show(directory) + " for " + show(data));
  FUZZ_ASSERT(directory == encodeQuery(want), "directory query " + show(directory) + " is not encoded in key order");
  FUZZ_ASSERT(directoryQuery(directory) == directory, "directory query " + show(directory) + " changes when forwarded again");

  // As keys and values: any bytes, ";" "&" "=" "+" "%" included, survive encoding and parsing.
  std::vector<std::string_view> parts = splitAt(data, '\0');
  FormValues values;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) values[std::string(parts[i])].emplace_back(parts[i + 1]);
  std::string query = encodeQuery(values);
  checkEncoded(query, kUnreserved | ByteSet::of("&="), true);
  FUZZ_ASSERT(parseQuery(query) == values, "pairs " + showForm(values) + " encoded as " + show(query) + " parse as " +
                                               showForm(parseQuery(query)));
}

}  // namespace nodeclient::fuzz
