#include "tunnel/messages.h"

#include "platform/base/xor_key.h"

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
  // Appends text, masked as the bytes before it were.
  auto append = [](std::string& out, std::string_view text, const unsigned char* key) {
    std::size_t at = out.size();
    out += text;
    if (key) xorWithKey(out.data() + at, text.size(), key, at);
  };
  return [state, append](std::string& out, std::size_t budget, const unsigned char* key) {
    if (!state->headDone) {
      append(out, state->head, key);
      state->headDone = true;
      std::string().swap(state->head);
    }
    state->pos = json::appendEscaped(out, state->body, state->pos, budget > out.size() ? budget - out.size() : 1, key);
    if (state->pos < state->body.size()) return false;
    append(out, kTail, key);
    std::string().swap(state->body);  // the answer is out: its memory goes back at once
    return true;
  };
}

}  // namespace nodeclient
