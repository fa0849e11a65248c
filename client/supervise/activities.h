#pragma once
// The node's activities on one event loop (local relay server, heartbeat, tunnel, and the service
// manager's notifier) and the signals that steer them: SIGTERM and SIGINT stop them cleanly (a second
// one ends the process at once), SIGHUP reloads the configuration, SIGUSR1 and SIGUSR2 are ignored.
// A reload restarts the heartbeat and the tunnel when their settings change; the relay server moves
// only when its address does, binding the new address before it lets go of the old one.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "config/runtime_config.h"
#include "platform/base/cancel.h"
#include "platform/base/error.h"
#include "relay/server.h"

namespace nodeclient {

class Activities {
 public:
  // What a reload runs with: the configuration read again, or why it cannot be used.
  using Reloader = std::function<Result<RuntimeConfig>()>;

  Activities(boost::asio::io_context& loop, Cancellation cancel, Reloader reloader);

  // Starts every activity with rt and begins watching the signals.
  void start(const RuntimeConfig& rt);

  // Reads the configuration again; when it is valid, restarts the activities its changes touch.
  void reload();

 private:
  enum Kind { Heartbeat, Tunnel, kKinds };
  struct Slot {
    Cancellation cancel;                  // raised by a stop or by a restart
    Cancellation::Subscription stopLink;  // raises cancel when the node stops
    bool running = false;
    std::optional<RuntimeConfig> next;    // to start with once the running one has ended
  };

  void watchSignals();
  void onSignal(int sig);
  void stopping(int sig);
  void launch(Kind kind, const RuntimeConfig& rt);
  void restart(Kind kind, const RuntimeConfig& rt);
  void serveRelay(boost::asio::awaitable<void> server);
  bool moveRelay(const std::string& from);
  void spawn(const char* name, boost::asio::awaitable<void> activity, std::function<void()> ended);
  void activityEnded();

  boost::asio::io_context& loop_;
  Cancellation cancel_;
  Reloader reloader_;
  boost::asio::signal_set signals_;
  std::optional<boost::asio::steady_timer> deadline_;
  std::array<Slot, kKinds> slots_;
  RuntimeConfig rt_;  // the configuration in force
  // The relay server in service: its routes, what retires it when it moves, and whether it still runs
  // (it ends at once when it cannot listen). One that retired may still finish its calls meanwhile.
  std::shared_ptr<RelayRoutes> routes_;
  Cancellation relayRetire_;
  std::uint64_t relayGeneration_ = 0;
  bool relayRunning_ = false;
  int running_ = 0;
};

}  // namespace nodeclient
