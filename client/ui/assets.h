#pragma once
// The live page's parts, built into the program: the HTML page, its script, its style sheet and its
// icon. Each is served under its own path so that the Content-Security-Policy needs no inline script
// or style.

#include <array>
#include <string_view>

namespace nodeclient::ui::assets {

struct Asset {
  std::string_view path;
  std::string_view type;  // the Content-Type it is served with
  std::string_view body;
};

extern const std::array<Asset, 4> kAll;

}  // namespace nodeclient::ui::assets
