#include "ui/history.h"

#include <algorithm>
#include <cmath>

#include "platform/base/utf8.h"
#include "platform/text/json.h"

namespace nodeclient::ui {

namespace {

constexpr std::string_view kMore = "…";
constexpr double kFirstBucketUs = 16;
constexpr double kBucketsPerDoubling = 4;

// s cut to at most max bytes without splitting a UTF-8 sequence, "…" added when anything was cut (or
// s is already the start of a longer text).
std::string cut(std::string s, std::size_t max, bool longer = false) {
  if (s.size() <= max && !longer) return s;
  std::size_t end = std::min(max, s.size());
  // A character cut in two is left out whole.
  while (end > 0 && (static_cast<unsigned char>(s[end - 1]) & 0x80) && !utf8::decodeLast(s, end).valid) --end;
  s.resize(end);
  s += kMore;
  return s;
}

// A report's text: the part it carries, and whether the text went on (see keptForReport).
std::pair<std::string_view, bool> reported(std::string_view s) {
  return {s.substr(0, status::kReportedBytes), s.size() > status::kReportedBytes};
}

// A reported text cut to max bytes.
std::string shortened(std::string_view s, std::size_t max) {
  auto [part, longer] = reported(s);
  return cut(std::string(part), max, longer);
}

void appendMasked(std::string& out, std::string_view query) {
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (std::size_t eq = item.find('='); eq != std::string_view::npos) {
      out += item.substr(0, eq + 1);
      if (eq + 1 < item.size()) out += "***";
    } else if (!item.empty()) {
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

void appendTriple(std::string& out, const Latency& l) {
  out += '[' + std::to_string(l.count()) + ',' + std::to_string(l.quantile(0.5)) + ',' +
         std::to_string(l.quantile(0.99)) + ']';
}

std::int64_t millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string withoutUserinfo(std::string_view text, bool longer) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) break;
    std::size_t authority = scheme + 3;
    out += text.substr(0, authority);
    text.remove_prefix(authority);
    std::size_t end = text.find_first_of("/?# \"'");
    // An authority that runs past the part at hand may hold an "@" further on: none of it is kept.
    if (end == std::string_view::npos && longer) return out;
    if (std::size_t at = text.substr(0, end).rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  }
  out += text;
  return out;
}

std::string displayTarget(std::string_view target) {
  auto [part, longer] = reported(target);
  std::size_t hash = part.find('#');
  if (hash != std::string_view::npos) {
    part = part.substr(0, hash);
    longer = false;
  }
  std::size_t q = part.find('?');
  std::string out = withoutUserinfo(part.substr(0, q), longer && q == std::string_view::npos);
  if (q != std::string_view::npos) {
    out += '?';
    appendMasked(out, part.substr(q + 1));
  }
  return cut(std::move(out), kPathBytes, longer);
}

void Latency::add(std::chrono::microseconds took) {
  double us = static_cast<double>(std::max<std::int64_t>(took.count(), 1));
  double at = std::floor(kBucketsPerDoubling * std::log2(us / kFirstBucketUs));
  std::size_t i = at <= 0 ? 0 : std::min(static_cast<std::size_t>(at), kBuckets - 1);
  ++buckets_[i];
  ++count_;
}

std::int64_t Latency::quantile(double q) const {
  if (count_ == 0) return 0;
  auto rank = static_cast<std::uint64_t>(std::ceil(q * count_));
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen >= rank) break;
  }
  i = std::min(i, kBuckets - 1);
  return std::llround(kFirstBucketUs * std::exp2((static_cast<double>(i) + 0.5) / kBucketsPerDoubling));
}

std::int64_t History::minuteIndex(Clock::time_point t) const {
  return t < start_ ? 0 : std::chrono::duration_cast<std::chrono::minutes>(t - start_).count();
}

Minute& History::minute(std::int64_t index) {
  Minute& m = minutes_[static_cast<std::size_t>(index) % kMinutes];
  if (m.index != index) m = Minute{.index = index};
  return m;
}

const Minute* History::findMinute(std::int64_t index) const {
  const Minute& m = minutes_[static_cast<std::size_t>(index) % kMinutes];
  return m.index == index ? &m : nullptr;
}

// Spreads the time the tunnel has been up since the last count over the minutes it fell in (the last
// hour's at most).
void History::accrueUptime(Clock::time_point now) {
  std::int64_t oldest = std::max<std::int64_t>(0, minuteIndex(now) - static_cast<std::int64_t>(kMinutes) + 1);
  Clock::time_point from = std::max(accruedTo_, start_ + std::chrono::minutes(oldest));
  accruedTo_ = now;
  if (!up_) return;
  while (from < now) {
    std::int64_t index = minuteIndex(from);
    Clock::time_point end = std::min(now, start_ + std::chrono::minutes(index + 1));
    minute(index).upMs += millis(end - from);
    from = end;
  }
}

void History::exchangeAt(const status::Exchange& e, Clock::time_point now) {
  Row row{.id = ++lastId_,
          .carrier = e.carrier,
          .route = shortened(e.route, kRouteBytes),
          .method = shortened(e.method, kMethodBytes),
          .path = displayTarget(e.target),
          .status = e.status,
          .arrivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(e.arrived.time_since_epoch()).count(),
          .tookUs = std::chrono::duration_cast<std::chrono::microseconds>(e.took).count(),
          .bytesIn = e.bytesIn,
          .bytesOut = e.bytesOut};
  if (rows_.size() < kRows) {
    if (rows_.empty()) rows_.reserve(kRows);
    rows_.push_back(std::move(row));
  } else {
    rows_[next_] = std::move(row);
    next_ = (next_ + 1) % kRows;
  }
  Minute& m = minute(minuteIndex(now));
  (e.carrier == status::Carrier::Tunnel ? m.tunnel : m.relay)
      .add(std::chrono::duration_cast<std::chrono::microseconds>(e.took));
}

void History::heartbeatAt(status::Outcome outcome, Clock::time_point now) {
  ++minute(minuteIndex(now)).heartbeats[static_cast<std::size_t>(outcome)];
}

void History::tunnelAt(bool up, Clock::time_point now) {
  accrueUptime(now);
  Minute& m = minute(minuteIndex(now));
  if (up && connectedBefore_) ++m.reconnects;
  if (!up && up_) ++m.drops;
  connectedBefore_ = connectedBefore_ || up;
  up_ = up;
}

void History::appendRows(std::string& out, std::uint64_t since) const {
  out += '[';
  bool first = true;
  // Newest first: the slot before next_ holds the newest once the ring is full.
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    const Row& r = rows_[(next_ + rows_.size() - 1 - k) % rows_.size()];
    if (r.id <= since) break;
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + std::to_string(r.id) + ",\"at\":" + std::to_string(r.arrivedMs) + ",\"kind\":";
    out += r.carrier == status::Carrier::Tunnel ? "\"tunnel\"" : "\"relay\"";
    out += ",\"route\":";
    json::appendQuoted(out, r.route);
    out += ",\"method\":";
    json::appendQuoted(out, r.method);
    out += ",\"path\":";
    json::appendQuoted(out, r.path);
    out += ",\"status\":" + std::to_string(r.status) + ",\"us\":" + std::to_string(r.tookUs) +
           ",\"in\":" + std::to_string(r.bytesIn) + ",\"out\":" + std::to_string(r.bytesOut) + '}';
  }
  out += ']';
}

void History::appendMinutes(std::string& out, Clock::time_point now) {
  accrueUptime(now);
  std::int64_t current = minuteIndex(now);
  static const Minute kQuiet{};
  out += '[';
  for (std::int64_t ago = 0; ago < static_cast<std::int64_t>(kMinutes) && ago <= current; ++ago) {
    std::int64_t index = current - ago;
    const Minute* found = findMinute(index);
    const Minute& m = found ? *found : kQuiet;
    std::int64_t span = std::min<std::int64_t>(60'000, millis(now - (start_ + std::chrono::minutes(index))));
    if (ago > 0) out += ',';
    out += "{\"ago\":" + std::to_string(ago) + ",\"spanMs\":" + std::to_string(span) +
           ",\"upMs\":" + std::to_string(std::min(m.upMs, span)) + ",\"reconnects\":" + std::to_string(m.reconnects) +
           ",\"drops\":" + std::to_string(m.drops) + ",\"heartbeats\":[" + std::to_string(m.heartbeats[0]) + ',' +
           std::to_string(m.heartbeats[1]) + ',' + std::to_string(m.heartbeats[2]) + "],\"tunnel\":";
    appendTriple(out, m.tunnel);
    out += ",\"relay\":";
    appendTriple(out, m.relay);
    out += '}';
  }
  out += ']';
}

std::uint32_t History::reconnectsLastHour(Clock::time_point now) const {
  std::int64_t current = minuteIndex(now);
  std::uint32_t total = 0;
  for (std::int64_t index = std::max<std::int64_t>(0, current - kMinutes + 1); index <= current; ++index)
    if (const Minute* m = findMinute(index)) total += m->reconnects;
  return total;
}

History& history() {
  static History h;
  return h;
}

}  // namespace nodeclient::ui
