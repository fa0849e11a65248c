/*
 * Trims, lower-cases and formats short texts. The trimming functions return views into their
 * argument and formatNow a view into the caller's cache, so those results last only as long as
 * that storage.
 */
#include "platform/base/strings.h"

#include "platform/base/utf8.h"

namespace nodeclient {

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    utf8::Rune r = utf8::decode(s, begin);
    if (!r.valid || !utf8::isSpace(r.cp)) break;
    begin += r.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    utf8::Rune r = utf8::decodeLast(s, end);
    // The last test keeps end from dropping below begin, which would wrap the length passed to
    // substr.
    if (!r.valid || !utf8::isSpace(r.cp) || end - r.len < begin) break;
    end -= r.len;
  }
  return s.substr(begin, end - begin);
}

std::string_view stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}


std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

std::string_view formatNow(SecondText& cache, const char* format, bool utc) {
  std::time_t now = std::time(nullptr);
  // Only the second is compared, so one cache must keep to one format and one utc setting.
  if (now != cache.second) {
    std::tm parts{};
    if (utc) {
      gmtime_r(&now, &parts);
    } else {
      localtime_r(&now, &parts);
    }
    cache.length = std::strftime(cache.text, sizeof cache.text, format, &parts);
    cache.second = now;
  }
  return {cache.text, cache.length};
}

std::string sizeText(std::size_t bytes) {
  // Zero counts as a multiple: 0 gives "0 MiB", 1572864 gives "1572864 bytes".
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace nodeclient
