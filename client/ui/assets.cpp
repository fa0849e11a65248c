#include "ui/assets.h"

namespace nodeclient::ui::assets {

namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>node-client</title>
<link rel="icon" href="/ui/icon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/ui/app.css">
<script src="/ui/app.js" defer></script>
</head>
<body>
<header>
  <h1>node-client <span id="version"></span></h1>
  <span id="live" class="live">connecting…</span>
</header>
<main>
<section class="cards">
  <div class="card" id="tunnel"><h2>Tunnel</h2><p class="big" id="tunnel-state">…</p><p id="tunnel-since"></p><p id="tunnel-reconnects"></p><p class="detail" id="tunnel-error"></p></div>
  <div class="card" id="gateway"><h2>Gateway</h2><p class="big" id="gateway-state">…</p><p class="detail" id="gateway-error"></p></div>
  <div class="card" id="heartbeat"><h2>Last heartbeat</h2><p class="big" id="heartbeat-state">…</p><p id="heartbeat-when"></p><p class="detail" id="heartbeat-outcome"></p></div>
  <div class="card" id="node"><h2>Node</h2><p class="big" id="ready">…</p><p id="uptime"></p><p class="detail" id="not-ready"></p></div>
</section>
<section>
  <h2>Last hour</h2>
  <div class="strip"><span class="label">Tunnel</span><svg id="strip-tunnel" viewBox="0 0 600 10" preserveAspectRatio="none"></svg></div>
  <div class="strip"><span class="label">Heartbeats</span><svg id="strip-heartbeat" viewBox="0 0 600 10" preserveAspectRatio="none"></svg></div>
  <div class="strip chart"><span class="label">Latency</span><svg id="latency" viewBox="0 0 600 150"></svg></div>
  <div class="strip axis"><span class="label"></span><span>−60 min</span><span>now</span></div>
  <p class="legend"><span class="key good"></span>up / accepted <span class="key warn"></span>partly up / refused <span class="key bad"></span>down / failed
    &nbsp; <span class="line t50"></span>tunnel p50 <span class="line t99"></span>tunnel p99 <span class="line r50"></span>relay p50 <span class="line r99"></span>relay p99</p>
</section>
<section>
  <h2>Traffic <small>the last 200 requests, newest first</small></h2>
  <table>
    <thead><tr><th>time</th><th>kind</th><th>method</th><th>path</th><th class="num">status</th><th class="num">duration</th><th class="num">in</th><th class="num">out</th></tr></thead>
    <tbody id="rows"></tbody>
  </table>
  <p id="empty" class="quiet">No requests yet.</p>
</section>
</main>
<footer>Read-only. Paths only: query values show as ***; no token, header or body reaches this page.</footer>
</body>
</html>
)html";

constexpr std::string_view kScript = R"js("use strict";
// Polls the node's data once a second while the page is visible (one poll at a time) and draws it.
(function () {
  const PERIOD = 1000, ROWS = 200, SLOTS = 60;
  const SVG = "http://www.w3.org/2000/svg";
  const $ = (id) => document.getElementById(id);
  let last = 0;           // the id of the newest row shown
  let waiting = false;    // a poll is scheduled or under way

  function duration(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    const d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600);
    const m = Math.floor(seconds % 3600 / 60), s = seconds % 60;
    if (d) return d + " d " + h + " h";
    if (h) return h + " h " + m + " min";
    if (m) return m + " min " + s + " s";
    return s + " s";
  }
  function micros(us) {
    if (us < 1000) return us + " µs";
    if (us < 1e6) return (us / 1000).toFixed(us < 1e4 ? 2 : 1) + " ms";
    return (us / 1e6).toFixed(2) + " s";
  }
  function bytes(n) {
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(1) + " MiB";
  }
  function clock(ms) {
    const d = new Date(ms), p = (v, n) => String(v).padStart(n, "0");
    return p(d.getHours(), 2) + ":" + p(d.getMinutes(), 2) + ":" + p(d.getSeconds(), 2) + "." + p(d.getMilliseconds(), 3);
  }
  function text(id, s) { $(id).textContent = s; }
  function tone(id, t) { $(id).className = "card " + t; }
  function plural(n, word) { return n + " " + word + (n === 1 ? "" : "s"); }

  function showNode(d) {
    text("version", d.version);
    const t = d.tunnel;
    $("tunnel").dataset.state = t.state;
    tone("tunnel", t.state === "connected" ? "good" : "bad");
    text("tunnel-state", t.state);
    text("tunnel-since", t.since === null ? "" : (t.state === "connected" ? "for " : "lost ") +
         duration((d.now - t.since) / 1000) + (t.state === "connected" ? "" : " ago"));
    text("tunnel-reconnects", plural(t.reconnectsLastHour, "reconnect") + " in the last hour");
    text("tunnel-error", t.state === "connected" ? "" : t.lastError);

    const g = d.gateway;
    tone("gateway", g.healthy === null ? "unknown" : g.healthy ? "good" : "bad");
    text("gateway-state", g.healthy === null ? "not probed yet" : g.healthy ? "healthy" : "down");
    text("gateway-error", g.healthy === false ? g.lastError : "");

    const b = d.heartbeat;
    tone("heartbeat", b.result === null ? "unknown" : b.result === "ok" ? "good" : b.result === "refused" ? "warn" : "bad");
    text("heartbeat-state", b.result === null ? "not sent yet" : {ok: "accepted", refused: "refused", error: "failed"}[b.result]);
    text("heartbeat-when", b.last === null ? "" : duration((d.now - b.last) / 1000) + " ago");
    text("heartbeat-outcome", b.outcome);

    tone("node", d.ready ? "good" : "warn");
    text("ready", d.ready ? "ready" : "not ready");
    text("not-ready", d.notReady);
    text("uptime", "version " + d.version + ", up " + duration(d.uptimeSeconds));
  }

  function row(r) {
    const tr = document.createElement("tr");
    tr.dataset.kind = r.kind;
    if (r.status >= 500 || r.status < 100) tr.className = "error";
    else if (r.status >= 400) tr.className = "warn";
    const cells = [[clock(r.at)], [r.kind === "relay" ? "relay " + r.route : "tunnel"], [r.method || "—"],
                   [r.path, "path"], [r.status || "—", "num"], [micros(r.us), "num"], [bytes(r.in), "num"],
                   [bytes(r.out), "num"]];
    for (const [value, cls] of cells) {
      const td = document.createElement("td");
      td.textContent = value;
      if (cls) td.className = cls;
      if (cls === "path") td.title = value;
      tr.appendChild(td);
    }
    return tr;
  }

  function showRows(d) {
    const body = $("rows");
    const added = document.createDocumentFragment();
    for (const r of d.rows) added.appendChild(row(r));
    body.insertBefore(added, body.firstChild);
    while (body.rows.length > ROWS) body.deleteRow(-1);
    last = d.last;
    $("empty").hidden = body.rows.length > 0;
  }

  function el(tag, attrs, parent) {
    const e = document.createElementNS(SVG, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    parent.appendChild(e);
    return e;
  }
  function tip(e, s) { el("title", {}, e).textContent = s; }
  function minuteName(ago) { return ago === 0 ? "this minute" : ago + " min ago"; }

  function showStrips(minutes) {
    const tunnel = $("strip-tunnel"), beats = $("strip-heartbeat");
    tunnel.textContent = "";
    beats.textContent = "";
    const w = 600 / SLOTS;
    for (const m of minutes) {
      const x = (SLOTS - 1 - m.ago) * w + 0.5;
      const up = m.spanMs > 0 ? m.upMs / m.spanMs : 0;
      const t = up >= 0.99 && !m.drops ? "good" : up > 0 ? "warn" : "bad";
      tip(el("rect", {x: x, y: 0, width: w - 1, height: 10, class: t}, tunnel),
          minuteName(m.ago) + ": up " + Math.round(up * 100) + "%" + (m.drops ? ", " + plural(m.drops, "drop") : "") +
          (m.reconnects ? ", " + plural(m.reconnects, "reconnect") : ""));
      const [ok, refused, failed] = m.heartbeats;
      if (ok + refused + failed === 0) continue;
      const b = failed ? "bad" : refused ? "warn" : "good";
      tip(el("rect", {x: x, y: 0, width: w - 1, height: 10, class: b}, beats),
          minuteName(m.ago) + ": " + ok + " accepted, " + refused + " refused, " + failed + " failed");
    }
  }

  function showLatency(minutes) {
    const g = $("latency");
    g.textContent = "";
    // Drawn at the size it is shown, so that lines and labels keep their proportions; each minute
    // has the same place across as in the strips above.
    const W = Math.max(300, Math.round(g.getBoundingClientRect().width)), H = 150, top = 16, bottom = 6;
    g.setAttribute("viewBox", "0 0 " + W + " " + H);
    let lo = Infinity, hi = 0;
    for (const m of minutes) {
      for (const k of ["tunnel", "relay"]) {
        if (!m[k][0]) continue;
        lo = Math.min(lo, m[k][1]);
        hi = Math.max(hi, m[k][2]);
      }
    }
    if (!hi) {
      el("text", {x: W / 2, y: H / 2, "text-anchor": "middle", class: "quiet"}, g).textContent = "no requests in the last hour";
      return;
    }
    const l0 = Math.floor(Math.log10(lo)), l1 = Math.max(l0 + 1, Math.ceil(Math.log10(hi)));
    const y = (us) => top + (H - top - bottom) * (1 - (Math.log10(us) - l0) / (l1 - l0));
    const x = (ago) => (SLOTS - 0.5 - ago) * W / SLOTS;
    for (let e = l0; e <= l1; ++e) {
      el("line", {x1: 0, x2: W, y1: y(10 ** e), y2: y(10 ** e), class: "grid"}, g);
      el("text", {x: 4, y: y(10 ** e) - 3, class: "tick"}, g).textContent = micros(10 ** e);
    }
    const byAgo = new Map(minutes.map((m) => [m.ago, m]));
    for (const [k, i, cls] of [["tunnel", 1, "t50"], ["tunnel", 2, "t99"], ["relay", 1, "r50"], ["relay", 2, "r99"]]) {
      let points = [];
      const flush = () => {
        if (points.length > 1) el("polyline", {points: points.map((p) => p.join(",")).join(" "), class: cls}, g);
        else if (points.length === 1) el("circle", {cx: points[0][0], cy: points[0][1], r: 2.5, class: cls}, g);
        points = [];
      };
      for (let ago = SLOTS - 1; ago >= 0; --ago) {
        const m = byAgo.get(ago);
        if (m && m[k][0]) points.push([x(ago).toFixed(1), y(m[k][i]).toFixed(1)]);
        else flush();
      }
      flush();
    }
  }

  function live(ok, why) {
    document.body.classList.toggle("stale", !ok);
    text("live", ok ? "live" : "node not answering: " + why);
    $("live").className = ok ? "live on" : "live off";
  }

  async function poll() {
    try {
      const answer = await fetch("/ui/data?since=" + last, {cache: "no-store", credentials: "same-origin"});
      if (!answer.ok) throw new Error("status " + answer.status);
      const d = await answer.json();
      if (d.last < last) {
        // The node started again: its rows are new ones.
        last = 0;
        $("rows").textContent = "";
      }
      showNode(d);
      showRows(d);
      showStrips(d.minutes);
      showLatency(d.minutes);
      live(true);
    } catch (e) {
      live(false, e.message);
    }
    waiting = false;
    schedule();
  }

  function schedule() {
    if (waiting || document.hidden) return;
    waiting = true;
    setTimeout(poll, PERIOD);
  }

  document.addEventListener("visibilitychange", schedule);
  waiting = true;
  poll();
})();
)js";

constexpr std::string_view kStyle = R"css(:root {
  --bg: #f6f7f9; --fg: #1d232b; --card: #fff; --line: #dde1e6; --quiet: #6b7480;
  --good: #2a9d5c; --warn: #d99a1e; --bad: #d64541; --none: #e7e9ec;
  --tunnel: #2f6fdb; --relay: #c2571a;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root { --bg: #15181c; --fg: #e3e6ea; --card: #1e2228; --line: #313740; --quiet: #98a1ac; --none: #2a2f36; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg); font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { display: flex; align-items: baseline; justify-content: space-between; padding: 12px 20px; border-bottom: 1px solid var(--line); }
h1 { font-size: 18px; margin: 0; }
h1 span { font-weight: normal; color: var(--quiet); font-size: 14px; }
h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .04em; color: var(--quiet); margin: 18px 0 8px; }
h2 small { text-transform: none; letter-spacing: 0; }
main { padding: 0 20px 12px; max-width: 1200px; }
.live::before { content: "●"; margin-right: 6px; color: var(--quiet); }
.live.on::before { color: var(--good); }
.live.off { color: var(--bad); }
.live.off::before { color: var(--bad); }
body.stale .cards, body.stale svg, body.stale table { opacity: .5; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); gap: 12px; margin-top: 16px; }
.card { background: var(--card); border: 1px solid var(--line); border-left: 4px solid var(--none); border-radius: 6px; padding: 8px 12px; }
.card h2 { margin: 0 0 4px; }
.card p { margin: 2px 0; }
.card.good { border-left-color: var(--good); }
.card.warn { border-left-color: var(--warn); }
.card.bad { border-left-color: var(--bad); }
.big { font-size: 20px; font-weight: 600; }
.detail { color: var(--quiet); font-size: 12px; overflow-wrap: anywhere; }
.quiet { color: var(--quiet); fill: var(--quiet); }
.strip { display: flex; align-items: center; gap: 10px; margin: 4px 0; }
.strip .label { width: 80px; flex: none; color: var(--quiet); font-size: 12px; }
.strip svg { flex: 1; height: 14px; background: var(--none); border-radius: 3px; }
.strip.chart svg { height: 150px; background: var(--card); border: 1px solid var(--line); }
.axis span:nth-child(2) { flex: 1; }
.axis { color: var(--quiet); font-size: 11px; }
rect.good, .key.good { fill: var(--good); background: var(--good); }
rect.warn, .key.warn { fill: var(--warn); background: var(--warn); }
rect.bad, .key.bad { fill: var(--bad); background: var(--bad); }
.grid { stroke: var(--line); stroke-width: 1; }
.tick { fill: var(--quiet); font-size: 11px; }
polyline { fill: none; stroke-width: 2; }
.t50, .t99 { stroke: var(--tunnel); fill: var(--tunnel); }
.r50, .r99 { stroke: var(--relay); fill: var(--relay); }
polyline.t99, polyline.r99 { stroke-dasharray: 5 3; stroke-width: 1.5; }
polyline.t50, polyline.r50, polyline.t99, polyline.r99 { fill: none; }
.legend { color: var(--quiet); font-size: 12px; }
.key { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin: 0 4px 0 10px; vertical-align: -1px; }
.line { display: inline-block; width: 18px; height: 0; border-top: 2px solid; margin: 0 4px 0 10px; vertical-align: 3px; }
.line.t50 { border-color: var(--tunnel); }
.line.t99 { border-color: var(--tunnel); border-top-style: dashed; }
.line.r50 { border-color: var(--relay); }
.line.r99 { border-color: var(--relay); border-top-style: dashed; }
table { width: 100%; border-collapse: collapse; background: var(--card); border: 1px solid var(--line); font-variant-numeric: tabular-nums; table-layout: fixed; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--line); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
th { font-size: 12px; color: var(--quiet); font-weight: 600; }
th:nth-child(1) { width: 130px; } th:nth-child(2) { width: 150px; } th:nth-child(3) { width: 80px; }
th:nth-child(5) { width: 70px; } th:nth-child(6) { width: 90px; } th:nth-child(7), th:nth-child(8) { width: 80px; }
.num { text-align: right; }
td.path { font-family: ui-monospace, monospace; font-size: 13px; }
tr.warn td { background: color-mix(in srgb, var(--warn) 14%, transparent); }
tr.error td { background: color-mix(in srgb, var(--bad) 16%, transparent); }
tr.error td:nth-child(5) { color: var(--bad); font-weight: 600; }
footer { padding: 8px 20px 16px; color: var(--quiet); font-size: 12px; }
)css";

constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="6" fill="#2a9d5c"/></svg>
)svg";

}  // namespace

const std::array<Asset, 4> kAll = {{
    {"/ui", "text/html; charset=utf-8", kPage},
    {"/ui/app.js", "text/javascript; charset=utf-8", kScript},
    {"/ui/app.css", "text/css; charset=utf-8", kStyle},
    {"/ui/icon.svg", "image/svg+xml", kIcon},
}};

}  // namespace nodeclient::ui::assets
