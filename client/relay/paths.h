#pragma once
// Request paths as the relay server routes them.

#include <optional>
#include <string>
#include <string_view>

namespace nodeclient {

// Percent-decodes a path; nullopt for a malformed escape.
std::optional<std::string> decodePath(std::string_view raw);

// The clean form: one leading "/", no empty, "." or ".." segments, a trailing "/" kept (except for "/").
std::string cleanPath(std::string_view path);

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);

}  // namespace nodeclient
