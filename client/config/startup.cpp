/*
 * Builds the effective configuration and explains where it came from. loadStartupConfig reads the
 * file, lays options and defaults over it, finds the node token and hands the result to
 * buildRuntimeConfig, while a ConfigOrigins travels alongside and is corrected where values are
 * derived. What loads may still be unusable: configProblems inspects the finished StartupConfig,
 * checkUsable turns its first finding into a refusal, and problemWarnings turns the whole list
 * into warnings. Problem texts and the report pass URLs through redactUrl.
 */
#include "config/startup.h"

#include <cstdio>

#include "config/config.h"
#include "config/relay_addr.h"
#include "config/token.h"
#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/text/quote.h"
#include "platform/text/url.h"

namespace nodeclient {

namespace {

// Blank includes empty, yet the two part ways in a start: applyDefaults fills an empty field,
// while one of spaces stays and is derived, defaulted or refused later.
bool blank(std::string_view s) { return trimSpace(s).empty(); }

// Where each raw value came from: an option, the file's key, or the default.
ConfigOrigins rawOrigins(const Options& o, const ConfigFile& file, const std::string& path) {
  // Tests for empty, not blank, so an option given as " " still counts as the source and a later
  // refusal can name it. The order, option before file before default, has to match the way the
  // value itself is picked.
  auto pick = [&](const std::string& option, bool inFile, const char* flag, const char* key) -> std::string {
    if (!option.empty()) return std::string("-") + flag;
    if (inFile) return std::string(key) + " in " + path;
    return "default";
  };
  const Config& f = file.config;
  ConfigOrigins out;
  out.BaseURL = pick(o.BaseURL, !f.Server.BaseURL.empty(), "base-url", "server.baseUrl");
  out.TunnelURL = pick(o.TunnelURL, !f.Server.TunnelURL.empty(), "tunnel-url", "server.tunnelUrl");
  out.GatewayURL = pick(o.Gateway, !f.Gateway.LocalURL.empty(), "gateway", "gateway.localUrl");
  out.RelayAddr = pick(o.RelayAddr, !f.Relay.ListenAddr.empty(), "relay-addr", "relay.listenAddr");
  out.HeartbeatSeconds = o.HeartbeatInterval > 0 ? "-heartbeat-interval"
                         : f.Heartbeat.IntervalSeconds > 0 ? "heartbeat.intervalSeconds in " + path
                                                           : "default";
  return out;
}

// The origins as the values end up: a blank tunnel URL is derived from the base URL and the other way
// round, a blank relay address takes the default.
void settleOrigins(ConfigOrigins& origins, const Config& cfg) {
  // Read after applyDefaults, so a base left out altogether already holds the default and is not
  // blank. When both are blank neither can be derived and both origins stay, which lets the
  // refusal name the blank base.
  bool baseBlank = blank(cfg.Server.BaseURL), tunnelBlank = blank(cfg.Server.TunnelURL);
  // Gives "derived from -base-url", or "derived from the default baseUrl" when the source was not
  // set. explainRefusal and fromOrigin test for the leading word "derived", so it must stay first.
  auto derived = [](const std::string& from, const char* key) {
    return "derived from " + (from == "default" ? "the default " + std::string(key) : from);
  };
  if (tunnelBlank && !baseBlank) origins.TunnelURL = derived(origins.BaseURL, "baseUrl");
  if (baseBlank && !tunnelBlank) origins.BaseURL = derived(origins.TunnelURL, "tunnelUrl");
  if (blank(cfg.Relay.ListenAddr)) origins.RelayAddr = "default";
}

// On success the token is in cfg and the origin comes back as the result; on failure cfg is
// untouched and the message gains the origin in front, with the error's kind kept.
Result<std::string> readNamedTokenFile(const std::string& path, const std::string& origin, Config& cfg) {
  auto token = readPrivateTokenFile(path);
  if (!token) return fail(token.error().kind, origin + ": " + token.error().message);
  cfg.Node.Token = std::move(*token);
  return origin;
}

// The node token's origin, once Node.Token holds it.
Result<std::string> resolveTokenOrigin(const Options& o, const ConfigFile& file, const std::string& path, Config& cfg,
                                       const StartupSteps& steps) {
  if (!o.Token.empty() && !o.TokenFile.empty())
    return fail("-token and -token-file are both given; keep one (-token-file keeps the token out of the process list)");
  // The options laid over cfg have already put this token there, so just the origin is left to
  // give. An option of blanks also ends here and is refused by buildRuntimeConfig instead of
  // falling through to another source.
  if (!o.Token.empty()) return std::string("-token");
  if (!o.TokenFile.empty()) return readNamedTokenFile(o.TokenFile, "-token-file " + o.TokenFile, cfg);
  std::string fileTokenFile(trimSpace(file.config.Node.TokenFile));
  if (!fileTokenFile.empty()) {
    // Looks at the file's own values, as the conflict is between two keys of one file. Either
    // token option has returned earlier, so giving one passes over this conflict.
    if (!blank(file.config.Node.Token))
      return fail("configuration file " + path + ": node.token and node.tokenFile are both set; keep one");
    return readNamedTokenFile(fileTokenFile, "node.tokenFile " + fileTokenFile + " in " + path, cfg);
  }
  if (!blank(cfg.Node.Token)) return "node.token in " + path;
  if (!steps.mayPrompt) {
    auto fromFile = readTokenFile(steps.tokenPath);
    // The token file is tried before the kept token, so a reload picks up one written since the
    // start; the typed token serves when that file cannot be read or is empty.
    if ((!fromFile || fromFile->empty()) && !steps.keptToken.empty()) {
      cfg.Node.Token = steps.keptToken;
      return std::string("console");
    }
    if (!fromFile || fromFile->empty())
      return fail("node token is required (none given by -token-file, -token, node.tokenFile or node.token in " + path +
                  ", or " + steps.tokenPath + "; a start would ask on the console)");
    cfg.Node.Token = *fromFile;
    return "token file " + steps.tokenPath;
  }
  auto source = resolveToken(cfg, o.Token, steps.tokenPath);
  if (!source) return std::unexpected(source.error());
  if (*source == TokenSource::TokenFile) return "token file " + steps.tokenPath;
  return std::string("console");
}

void warnAboutFile(const ConfigFile& file, const std::string& path, const StartupSteps& steps) {
  if (!steps.warn) return;
  // A start passes over unknown keys without a word, as the file's rules say; -check names them.
  const std::vector<std::string> none;
  for (const auto& key : steps.check ? file.unknownKeys : none) {
    // A dotted name such as "node.bogus" is a key inside a section; a name without a dot is
    // reported as a section.
    bool section = key.find('.') == std::string::npos;
    steps.warn("configuration file " + path + ": unknown " + (section ? "section" : "key") + " \"" + key + "\" ignored");
  }
  // 044 is the read bit of group and of others: 0640 and 0604 warn, 0620 does not. The file's own
  // token is tested, so the warning comes even when an option supplies the one in use.
  if (file.found && !blank(file.config.Node.Token) && (file.mode & 044) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", file.mode & 07777u);
    steps.warn("warning: configuration file " + path + " holds the node token and is readable by group or others (mode " +
               mode + "); chmod 600 " + path + ", or keep the token in a file given with -token-file");
  }
}

// For "-check": the start's refusal of a blank value, and where that value came from.
Error explainRefusal(Error error, const ConfigOrigins& origins) {
  const std::string& m = error.message;
  // Mixing the named strings with a temporary makes this a copy whose life the reference extends,
  // so appending to the message below cannot disturb it. Another refusal, such as a heartbeat that
  // is too long, gets an empty origin and passes unchanged.
  const std::string& origin = m == kBaseURLRequired ? origins.BaseURL
                              : m == kTokenRequired  ? origins.Token
                              : m == kGatewayRequired ? origins.GatewayURL
                                                      : std::string();
  // A derived value was not blank at its source: a tunnel URL of "/" loses its slash and leaves no
  // base, hence the different wording.
  if (origin.starts_with("derived")) error.message += " (" + origin + ", which leaves nothing)";
  else if (!origin.empty()) error.message += " (" + origin + " is blank)";
  return error;
}

std::string fromOrigin(const std::string& origin) {
  if (origin.empty()) return "";
  return origin.starts_with("derived") ? " (" + origin + ")" : " (from " + origin + ")";
}

// Why url cannot serve: it does not parse, its scheme is neither of the two, or (for the tunnel) it
// carries user information; "" when it can.
std::string urlProblem(const std::string& url, std::string_view scheme, std::string_view secureScheme,
                       bool userinfoAllowed) {
  auto parsed = parseUrl(url);
  if (!parsed) return parsed.error().message;
  if (parsed->scheme != scheme && parsed->scheme != secureScheme)
    return "scheme must be " + std::string(scheme) + " or " + std::string(secureScheme);
  if (!userinfoAllowed && !parsed->userinfo.empty()) return "user information is not allowed";
  return "";
}

// The first byte of token that no header value may carry, named ("CR", "0x01"); "" when there is none.
std::string tokenProblem(std::string_view token) {
  for (char c : token) {
    // char may be signed, so the byte is made unsigned before it is classified or printed; values
    // from 0x80 up could otherwise turn negative.
    auto b = static_cast<unsigned char>(c);
    if (isFieldValueByte(b)) continue;
    if (b == '\r') return "CR";
    if (b == '\n') return "LF";
    if (b == 0) return "NUL";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", b);
    return hex;
  }
  return "";
}

}  // namespace

Result<StartupConfig> loadStartupConfig(const Options& options, const StartupSteps& steps) {
  const std::string& path = options.ConfigPath;
  auto file = readConfigFile(path);
  if (!file) return std::unexpected(file.error());
  warnAboutFile(*file, path, steps);
  // A copy, because rawOrigins and resolveTokenOrigin still need the file's values as written
  // after options and defaults have changed config.
  Config config = file->config;
  applyOptions(options, config);
  ConfigOrigins origins = rawOrigins(options, *file, path);
  applyDefaults(config);
  // Has to follow applyDefaults: with no base URL given, the tunnel is then reported as derived
  // from the default baseUrl. Run earlier, it would see a blank base and leave the tunnel at
  // "default".
  settleOrigins(origins, config);
  auto tokenOrigin = resolveTokenOrigin(options, *file, path, config, steps);
  if (!tokenOrigin) return std::unexpected(tokenOrigin.error());
  origins.Token = *tokenOrigin;
  auto rt = buildRuntimeConfig(std::move(config), origins);
  if (!rt) return std::unexpected(steps.check ? explainRefusal(rt.error(), origins) : rt.error());
  return StartupConfig{.rt = std::move(*rt), .origins = std::move(origins), .configPath = path,
                       .configFound = file->found};
}

// The order of the checks is part of the result, since checkUsable refuses the first entry. One
// bad value can give two entries: a base URL of "not-a-url" is carried into the derived tunnel
// URL, which fails too.
std::vector<ConfigProblem> configProblems(const StartupConfig& config) {
  const RuntimeConfig& rt = config.rt;
  const ConfigOrigins& origins = config.origins;
  std::vector<ConfigProblem> out;
  auto url = [&](const char* what, const std::string& value, const std::string& origin, std::string reason,
                 const char* effect) {
    if (reason.empty()) return;
    out.push_back({"invalid " + std::string(what) + " " + quoteString(redactUrl(value)) + fromOrigin(origin) + ": " +
                       reason,
                   effect});
  };
  url("base URL", rt.BaseURL, origins.BaseURL, urlProblem(rt.BaseURL, "http", "https", true),
      "each heartbeat and each relay call to the hub will fail");
  url("tunnel URL", rt.TunnelURL, origins.TunnelURL, urlProblem(rt.TunnelURL, "ws", "wss", false),
      "each tunnel attempt will fail");
  if (std::string byte = tokenProblem(rt.Token); !byte.empty())
    out.push_back({"invalid node token" + fromOrigin(origins.Token) + ": it holds a " + byte +
                       " byte, which no header value may carry",
                   "each call to the hub and each tunnel attempt will fail"});
  url("gateway URL", rt.GatewayURL, origins.GatewayURL, urlProblem(rt.GatewayURL, "http", "https", true),
      "each tunnel request will be answered 502 and each heartbeat will report the gateway down");
  if (auto where = parseRelayAddr(rt.RelayAddr); !where)
    out.push_back({"invalid relay address " + quoteString(rt.RelayAddr) + fromOrigin(origins.RelayAddr) + ": " +
                       where.error().message,
                   "the local relay server will not listen"});
  return out;
}

Result<void> checkUsable(const StartupConfig& config) {
  auto problems = configProblems(config);
  if (problems.empty()) return {};
  return fail(ErrorKind::Invalid, problems.front().text);
}

std::vector<std::string> problemWarnings(const StartupConfig& config) {
  std::vector<std::string> lines;
  for (const auto& problem : configProblems(config)) lines.push_back("warning: " + problem.text + "; " + problem.effect);
  return lines;
}

std::string maskToken(std::string_view token) {
  return "*** (" + std::to_string(token.size()) + " characters)";
}

// The closing OK line is written whatever c holds, so the report belongs after loadStartupConfig
// and checkUsable have both succeeded.
std::string checkReport(const StartupConfig& c) {
  std::string out = "config file: " + c.configPath + (c.configFound ? "" : " (not found: options and defaults apply)") + "\n";
  auto line = [&](const char* name, const std::string& value, const std::string& origin) {
    out += std::string(name) + ": " + value + "  [" + origin + "]\n";
  };
  line("baseUrl", redactUrl(c.rt.BaseURL), c.origins.BaseURL);
  line("tunnelUrl", redactUrl(c.rt.TunnelURL), c.origins.TunnelURL);
  line("token", maskToken(c.rt.Token), c.origins.Token);
  line("gateway", redactUrl(c.rt.GatewayURL), c.origins.GatewayURL);
  line("heartbeatSeconds", std::to_string(c.rt.HeartbeatSeconds), c.origins.HeartbeatSeconds);
  line("relayAddr", c.rt.RelayAddr, c.origins.RelayAddr);
  out += "configuration OK\n";
  return out;
}

}  // namespace nodeclient
