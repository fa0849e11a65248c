/*
 * Decodes, cleans and re-escapes request paths. Decoding has to come before cleaning, since a dot
 * segment written as "%2e%2e" is seen as ".." only once decoded.
 */
#include "relay/paths.h"

#include <vector>

#include "platform/text/form.h"

namespace nodeclient {

std::optional<std::string> decodePath(std::string_view raw) { return percentDecode(raw, false); }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Most paths are clean already: no empty, "." or ".." segment.
  bool clean = path.front() == '/';
  for (std::size_t i = 0; clean && i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view seg = path.substr(i + 1, path.find('/', i + 1) - (i + 1));
    bool last = i + 1 + seg.size() >= path.size();
    // An empty segment is accepted only at the end, as in "/relay/". At i = 0 it means either a
    // leading "//" or the path "/", and the size tells them apart.
    if ((seg.empty() && !(last && i > 0)) || seg == "." || seg == "..") clean = path.size() == 1;
  }
  if (clean) return std::string(path);
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "..") {
      // A ".." at the root is ignored, so "/.." ends as "/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  // "?" is not kept: a decoded one becomes "%3F" and cannot start a query.
  static constexpr ByteSet kKeep = ByteSet::alnum() | ByteSet::of("-_.~$&+,/:;=@");
  return percentEncode(path, kKeep);
}

}  // namespace nodeclient
