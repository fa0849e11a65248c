/*
 * Cuts the text at one comma per round, so " a,,b" gives "a" and "b"; the piece with no comma
 * after it ends the loop.
 */
#include "config/tags.h"

#include "platform/base/strings.h"

namespace nodeclient {

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> tags;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = trimSpace(text.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) return tags;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace nodeclient
