#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nodeclient {

// Splits the text of the "tags" option at every ",", trims each piece and keeps the pieces that are not
// empty, in their order.
std::vector<std::string> splitTags(std::string_view text);

}  // namespace nodeclient
