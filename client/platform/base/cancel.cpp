#include "platform/base/cancel.h"

#include <map>
#include <utility>

namespace nodeclient {

struct Cancellation::State {
  bool raised = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // by id: in order of registration
};

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::raise() const {
  // Held here: a callback may destroy the last copy of this signal.
  std::shared_ptr<State> state = state_;
  if (state->raised) return;
  state->raised = true;
  // Each callback leaves the list before it runs, so one that resets a later subscription keeps that
  // one's callback from running (its captures may be gone by then).
  while (!state->callbacks.empty()) {
    auto node = state->callbacks.extract(state->callbacks.begin());
    node.mapped()();
  }
}

bool Cancellation::raised() const { return state_->raised; }

Cancellation::Subscription Cancellation::onRaise(std::function<void()> fn) const {
  if (state_->raised) {
    fn();
    return {};
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return Subscription(state_, id);
}

Cancellation::Subscription& Cancellation::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Cancellation::Subscription::reset() {
  if (auto state = std::static_pointer_cast<Cancellation::State>(state_.lock())) state->callbacks.erase(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace nodeclient
