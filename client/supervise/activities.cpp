#include "supervise/activities.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <csignal>

#include "config/relay_addr.h"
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

constexpr std::array<const char*, 3> kNames = {"local relay server", "heartbeat", "tunnel"};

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
  rt_ = std::move(*loaded);
  if (change.relayAddress) relayAddressChanged(rt_);
  if (change.relayRoutes) routes_->set(relayRoutesWithPage(rt_));
  if (change.heartbeat) restart(Heartbeat, rt_);
  if (change.tunnel) restart(Tunnel, rt_);
  notify::ready();
}

// The relay server moves: it shuts down gracefully, then listens on the new address with fresh routes.
// An address other programs can reach is warned about, as at start (a host name is looked up: a
// reload is rare, and the file it reads blocks as briefly).
void Activities::relayAddressChanged(const RuntimeConfig& rt) {
  if (std::string warning = relayExposureWarning(rt.RelayAddr); !warning.empty()) logLine(warning);
  routes_ = std::make_shared<RelayRoutes>(relayRoutesWithPage(rt));
  restart(Relay, rt);
}

void Activities::launch(Kind kind, const RuntimeConfig& rt) {
  Slot& slot = slots_[kind];
  slot.cancel = Cancellation();
  slot.stopLink = cancel_.onRaise([c = slot.cancel] { c.raise(); });
  slot.running = true;
  asio::awaitable<void> activity = kind == Relay       ? runRelayServer(slot.cancel, rt, routes_)
                                   : kind == Heartbeat ? heartbeatLoop(slot.cancel, rt)
                                                       : runTunnelLoop(slot.cancel, rt);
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
  // of no use any more and is ignored.
  boost::system::error_code ignored;
  signals_.clear(ignored);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) std::signal(sig, SIG_IGN);
  cancel_.raise();
  // Whatever is still running after the relay server's grace period is given up.
  deadline_.emplace(loop_, 4500ms);
  deadline_->async_wait([this](boost::system::error_code ec) {
    if (!ec) loop_.stop();
  });
}

}  // namespace nodeclient
