#include "platform/text/quote.h"

#include <locale.h>
#include <wctype.h>

#include <utility>

#include "platform/base/utf8.h"

namespace nodeclient {

namespace {

// Printable means a letter, mark, number, punctuation or symbol, or the ASCII space. The C library's
// "graph" class in its UTF-8 locale is that set plus format characters, private use characters and the
// no-break spaces, which the table below takes out again.
bool isPrintable(long r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  static constexpr std::pair<long, long> kNotPrintable[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (auto [lo, hi] : kNotPrintable) {
    if (r >= lo && r <= hi) return false;
  }
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return true;  // no character table: keep the character as it is
  return iswgraph_l(static_cast<wint_t>(r), utf8) != 0;
}

void appendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    utf8::Rune rune = utf8::decode(s, i);
    long r = rune.valid ? static_cast<long>(rune.cp) : -1;
    std::size_t len = rune.len;
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x", appendHex(out, static_cast<unsigned long>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u", appendHex(out, static_cast<unsigned long>(r), 4);
          } else {
            out += "\\U", appendHex(out, static_cast<unsigned long>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace nodeclient
