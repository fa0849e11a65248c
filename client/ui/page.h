#pragma once
// The live page at "/ui": a read-only view of the node for a person, served by the relay server. The
// page, its script, style sheet and icon are built into the program and fetch nothing from elsewhere;
// the script polls "/ui/data" once a second while the page is visible.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.h"
#include "status/status.h"
#include "ui/history.h"

namespace nodeclient::ui {

inline constexpr std::string_view kDataPath = "/ui/data";

// Every path the page serves: the page itself ("/ui"), its script, style sheet and icon, and its data.
std::vector<std::string_view> pagePaths();

// The reply to a GET or HEAD of one of those paths, or nullopt for another path. rawQuery matters to the
// data only: "since=N" asks for the rows newer than row N.
std::optional<HttpServerReply> pageReply(std::string_view path, std::string_view rawQuery);

// The body of "/ui/data": the node's state now, the rows of h newer than since (newest first) and
// the last hour by minute, as one JSON object. Error texts lose any URL user information.
std::string renderData(const status::Node& n, History& h, std::uint64_t since, History::Clock::time_point now);

}  // namespace nodeclient::ui
