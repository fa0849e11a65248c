#include "supervise/activities.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <csignal>

#include "platform/base/log.h"
#include "presence/heartbeat.h"
#include "supervise/notify.h"
#include "supervise/page.h"
#include "supervise/reload.h"
#include "tunnel/tunnel.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace nodeclient {

namespace {

constexpr std::array<const char*, 2> kNames = {"heartbeat", "tunnel"};

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return "a signal";
  }
}

}  // namespace

Activities::Activities(asio::io_context& loop, Cancellation cancel, Reloader reloader)
    : loop_(loop), cancel_(std::move(cancel)), reloader_(std::move(reloader)), signals_(loop) {}

void Activities::start(const RuntimeConfig& rt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) signals_.add(sig);
  watchSignals();
  rt_ = rt;
  recordTrafficForPage();
  routes_ = std::make_shared<RelayRoutes>(relayRoutesWithPage(rt));
  serveRelay(runRelayServer(cancel_, rt, routes_, relayRetire_));
  for (int kind = 0; kind < kKinds; ++kind) launch(static_cast<Kind>(kind), rt);
  spawn("service notifier", notify::runNotifier(cancel_), [] {});
  // Each activity has run up to its first wait when this runs: the relay server listens (or has failed
  // to) and the first tunnel attempt has begun.
  asio::post(loop_, [] { notify::ready(); });
}

void Activities::watchSignals() {
  signals_.async_wait([this](boost::system::error_code ec, int sig) {
    if (!ec) onSignal(sig);
  });
}

void Activities::onSignal(int sig) {
  if (sig == SIGTERM || sig == SIGINT) {
    stopping(sig);
    return;
  }
  // Watching again first: the same signal arriving meanwhile is then not lost.
  watchSignals();
  if (sig == SIGHUP) {
    logLine("reloading: received SIGHUP");
    reload();
  } else {
    logLine(std::string("received ") + signalName(sig) + ": ignored");
  }
}

void Activities::reload() {
  notify::reloading();
  auto loaded = reloader_();
  if (!loaded) {
    logLine("reload failed: " + loaded.error().message + "; the running configuration stays");
    notify::ready();
    return;
  }
  ConfigChange change = compareConfigs(rt_, *loaded);
  logLine(reloadLine(change));
  std::string relayFrom = rt_.RelayAddr;
  rt_ = std::move(*loaded);
  bool moved = change.relayAddress && moveRelay(relayFrom);
  if (!moved && change.relayRoutes) routes_->set(relayRoutesWithPage(rt_));
  if (change.heartbeat) restart(Heartbeat, rt_);
  if (change.tunnel) restart(Tunnel, rt_);
  notify::ready();
}

// The relay server moves: the new address is bound first, so that a failure leaves the server where
// it was, still serving (and the next reload tries again). Then the old server retires: it takes no
// new connection, and its calls in flight finish under their own limits. The new one serves with
// fresh routes. (A host name is looked up here, on the loop: a reload is rare, and the file it reads
// blocks as briefly.)
bool Activities::moveRelay(const std::string& from) {
  auto listener = listenRelay(loop_.get_executor(), rt_.RelayAddr);
  if (!listener) {
    if (relayRunning_) {
      logLine("reload: the local relay server keeps listening on " + from + ": " + listener.error().message);
    } else {
      logLine("local relay server error: " + listener.error().message);
    }
    rt_.RelayAddr = from;
    return false;
  }
  relayRetire_.raise();
  relayRetire_ = Cancellation();
  routes_ = std::make_shared<RelayRoutes>(relayRoutesWithPage(rt_));
  serveRelay(serveRelayOn(cancel_, relayRetire_, std::move(*listener), routes_));
  return true;
}

// Runs a relay server as the one in service; a server that retired ends on its own time.
void Activities::serveRelay(asio::awaitable<void> server) {
  std::uint64_t generation = ++relayGeneration_;
  relayRunning_ = true;
  spawn("local relay server", std::move(server), [this, generation] {
    if (generation == relayGeneration_) relayRunning_ = false;
  });
}

void Activities::launch(Kind kind, const RuntimeConfig& rt) {
  Slot& slot = slots_[kind];
  slot.cancel = Cancellation();
  slot.stopLink = cancel_.onRaise([c = slot.cancel] { c.raise(); });
  slot.running = true;
  asio::awaitable<void> activity = kind == Heartbeat ? heartbeatLoop(slot.cancel, rt) : runTunnelLoop(slot.cancel, rt);
  spawn(kNames[kind], std::move(activity), [this, kind] {
    Slot& s = slots_[kind];
    s.running = false;
    if (s.next && !cancel_.raised()) launch(kind, *std::exchange(s.next, std::nullopt));
  });
}

// The running instance is told to end (as on a stop); the new one starts once it has.
void Activities::restart(Kind kind, const RuntimeConfig& rt) {
  Slot& slot = slots_[kind];
  if (!slot.running) {
    launch(kind, rt);
    return;
  }
  slot.next = rt;
  slot.cancel.raise();
}

void Activities::spawn(const char* name, asio::awaitable<void> activity, std::function<void()> ended) {
  ++running_;
  asio::co_spawn(loop_, std::move(activity), [this, name, ended = std::move(ended)](std::exception_ptr e) {
    // An activity must not end silently: an exception escaping one is logged (the others carry on).
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logLine(std::string(name) + " stopped: " + ex.what());
      } catch (...) {
        logLine(std::string(name) + " stopped");
      }
    }
    ended();
    activityEnded();
  });
}

void Activities::activityEnded() {
  if (--running_ > 0 || !cancel_.raised()) return;
  boost::system::error_code ignored;
  signals_.cancel(ignored);
  if (deadline_) deadline_->cancel();
}

void Activities::stopping(int sig) {
  logLine(std::string("stopping: received ") + signalName(sig));
  notify::stopping();
  // A second signal takes the default way: the process ends at once. A reload or a user signal is
  // of no use any more and is ignored. Relay servers still finishing their calls after a move shut
  // down with the one in service.
  boost::system::error_code ignored;
  signals_.clear(ignored);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) std::signal(sig, SIG_IGN);
  cancel_.raise();
  // Whatever is still running after the relay servers' grace period is given up.
  deadline_.emplace(loop_, 4500ms);
  deadline_->async_wait([this](boost::system::error_code ec) {
    if (!ec) loop_.stop();
  });
}

}  // namespace nodeclient
