#include "platform/base/cancel.h"

#include <utility>
#include <vector>

namespace nodeclient {

struct Cancellation::State {
  bool raised = false;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;  // in order of registration
};

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::raise() const {
  if (state_->raised) return;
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
  state_->callbacks.emplace_back(id, std::move(fn));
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
  if (auto state = std::static_pointer_cast<Cancellation::State>(state_.lock())) {
    auto& list = state->callbacks;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == id_) {
        list.erase(it);
        break;
      }
    }
  }
  state_.reset();
  id_ = 0;
}

}  // namespace nodeclient
