#include "tunnel/messages.h"

namespace nodeclient {

MessageProducer responseProducer(TunnelResponse response) {
  // The body is the record's last member: everything before it is written at once.
  std::string body = std::move(response.Body);
  response.Body.clear();
  std::string head = json::toJson(response);
  head.resize(head.size() - 2);  // drop the empty body's closing quote and the closing brace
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
    out += "\"}\n";
    std::string().swap(state->body);  // the answer is out: its memory goes back at once
    return true;
  };
}

}  // namespace nodeclient
