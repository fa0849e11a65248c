/*
 * Implements a signal that is raised once and runs its registered callbacks. A Subscription refers
 * to its callback by id and erases it from the shared state when reset, overwritten or destroyed.
 */
#include "platform/cancel.h"

#include <map>

struct Cancellation::State {
  bool raised = false;
  // Ids only grow, so the map's order is the order of registration; 0 is left for an empty
  // Subscription.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::raise() const {
  if (state_->raised) return;
  // Set before the callbacks run, so a raise() from inside one returns at once.
  state_->raised = true;
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& [id, fn] : callbacks) fn();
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
    // The callback held so far must go first, or no Subscription would be left to erase it.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Cancellation::Subscription::~Subscription() { reset(); }

void Cancellation::Subscription::reset() {
  if (auto state = std::static_pointer_cast<Cancellation::State>(state_.lock())) state->callbacks.erase(id_);
  state_.reset();
  id_ = 0;
}
