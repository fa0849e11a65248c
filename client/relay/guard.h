#pragma once
// Keeps web pages out: the relay server adds the node token to calls that carry no credentials, so a
// browser must not be able to reach it on a page's behalf (cross-site requests, DNS rebinding).

#include <optional>
#include <string_view>

#include "platform/text/url.h"
#include "relay/reply.h"

namespace nodeclient {

// True for "localhost", an IPv4 address in 127.0.0.0/8, "[::1]" or an IPv4-mapped one in 127.0.0.0/8
// ("[::ffff:127.0.0.1]"), each with or without a port.
bool isLoopbackHost(std::string_view hostAndPort);

// The 403 reply for a request that a browser may have been made to send, or nullopt to serve it.
// checkHost: the server listens on loopback alone, so the Host header can be checked (a server on
// every interface may be reached under any name).
std::optional<RelayReply> guardRequest(const RelayHttpRequest& request, bool checkHost);

// The authority of an absolute-form request target ("http://host:port/path" gives "host:port"), which
// stands for the Host header; nullopt for a target in origin form ("/path").
std::optional<std::string_view> targetAuthority(std::string_view target);

// The 403 reply for a request whose absolute-form target names a host other than a loopback one, or
// nullopt to serve it. Checked only where the Host header is.
std::optional<RelayReply> guardTarget(std::string_view target, bool checkHost);

}  // namespace nodeclient
