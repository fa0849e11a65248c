#pragma once
// A cancellation signal: raised once, watched by any number of parties. It lives on the event loop's
// thread: raise, raised and onRaise are called there only. Copies share one signal.

#include <cstdint>
#include <functional>
#include <memory>

namespace nodeclient {

class Cancellation {
 public:
  // Unregisters its callback when destroyed or reset, during a raise too: a callback that has not run
  // by then never runs.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class Cancellation;
    struct State;
    Subscription(std::weak_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
  };

  Cancellation();

  // Raises the signal; callbacks registered so far run at once, in order of registration. A callback
  // may reset other subscriptions or destroy this copy of the signal.
  void raise() const;
  bool raised() const;

  // Runs fn once when the signal is raised (at once when it already is).
  [[nodiscard]] Subscription onRaise(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nodeclient
