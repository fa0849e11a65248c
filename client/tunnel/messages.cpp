#include "tunnel/messages.h"

namespace nodeclient {

namespace {

constexpr std::string_view kTail = "\"}\n";  // after the body: its closing quote, the record's brace

// The message up to the body's text. The body is the record's last member: everything before it is
// written at once.
std::string headOf(const TunnelResponse& response) {
  std::string head = json::toJson(TunnelResponse{response.Type, response.Rid, response.Status, response.Headers, {}});
  head.resize(head.size() - 2);  // drop the empty body's closing quote and the closing brace
  return head;
}

}  // namespace

std::size_t messageSize(const TunnelResponse& response) {
  return headOf(response).size() + json::escapedSize(response.Body) + kTail.size();
}

std::size_t largestMessageSize(const TunnelResponse& response) {
  return headOf(response).size() + 6 * response.Body.size() + kTail.size();
}

MessageProducer responseProducer(TunnelResponse response) {
  std::string head = headOf(response);
  std::string body = std::move(response.Body);
  struct State {
    std::string head;
    std::string body;
    std::size_t pos = 0;
    bool headDone = false;
  };
  auto state = std::make_shared<State>(State{std::move(head), std::move(body)});
  return [state](std::string& out, std::size_t budget) {
    if (!state->headDone) {
      out += state->head;
      state->headDone = true;
      std::string().swap(state->head);
    }
    state->pos = json::appendEscaped(out, state->body, state->pos, budget > out.size() ? budget - out.size() : 1);
    if (state->pos < state->body.size()) return false;
    out += kTail;
    std::string().swap(state->body);  // the answer is out: its memory goes back at once
    return true;
  };
}

}  // namespace nodeclient
