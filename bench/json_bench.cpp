// Tunnel message encoding and decoding, against Boost.JSON on the same data as the peer to beat.
// Run with `make bench`; compare each of our rows with the Boost row of the same size.

#include <benchmark/benchmark.h>

#include <cstdio>

#include <boost/json.hpp>

#include "platform/text/escape.h"
#include "tunnel/messages.h"

using namespace nodeclient;

namespace {

std::string sampleBody(size_t size) {
  std::string body;
  const std::string_view chunk = "<div class=\"row\">Hello &amp; welcome, caf\xC3\xA9 \xE2\x9C\x93</div>\n";
  while (body.size() < size) body.append(chunk);
  body.resize(size);
  return body;
}

// JSON lines as a gateway's API answers them (the side-by-side tunnel rows use the same): ASCII, with
// a quote every few bytes and a line feed per record.
std::string jsonLinesBody(size_t size) {
  std::string body;
  char line[160];
  for (int i = 0; body.size() < size; ++i) {
    int n = std::snprintf(line, sizeof line,
                          "{\"id\":%08d,\"name\":\"item %08d\",\"tags\":[\"alpha\",\"beta\"],"
                          "\"note\":\"plain text, nothing to escape here\"}\n",
                          i, i);
    body.append(line, static_cast<size_t>(n));
  }
  body.resize(size);
  return body;
}

TunnelResponse sampleResponse(size_t size) {
  TunnelResponse r;
  r.Type = "res";
  r.Rid = "0f6a2c1e-4b7d-4f3e-9a51-3c2d8e7b6a90";
  r.Status = 200;
  r.Headers = {{"content-type", "text/html; charset=utf-8"}};
  r.Body = sampleBody(size);
  return r;
}

void BM_EncodeResponse(benchmark::State& state) {
  TunnelResponse r = sampleResponse(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::toJsonLine(r));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The tunnel's way: the answer streamed in frames of up to 1 MiB through one reused buffer.
void BM_StreamResponseJsonLines(benchmark::State& state) {
  TunnelResponse r = sampleResponse(0);
  r.Body = jsonLinesBody(static_cast<size_t>(state.range(0)));
  std::string frame;
  for (auto _ : state) {
    state.PauseTiming();  // the copy of the body the producer takes is not the tunnel's work
    MessageProducer produce = responseProducer(r);
    state.ResumeTiming();
    bool done = false;
    while (!done) {
      frame.clear();
      done = produce(frame, 1u << 20, nullptr);
      benchmark::DoNotOptimize(frame.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One escaping engine on 1 MiB of JSON lines, in frames of 1 MiB, masked as the tunnel writes them
// (argument 1) or not (0): engine 0 looks at a byte at a time, 1 at 16 bytes (SSE2), 2 at 32 (AVX2).
void BM_EscapeJsonLines(benchmark::State& state) {
  auto engine = static_cast<json::Escaper>(state.range(0));
  if (!json::runs(engine)) {
    state.SkipWithError("this processor does not run the engine");
    return;
  }
  const unsigned char key[4] = {1, 2, 3, 4};
  std::string body = jsonLinesBody(1 << 20), out;
  for (auto _ : state) {
    out.clear();
    json::appendEscapedWith(engine, out, body, 0, 2u << 20, state.range(1) ? key : nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// The size of the escaped form counted beforehand (for the tunnel's message bound), per engine.
void BM_EscapedSizeJsonLines(benchmark::State& state) {
  auto engine = static_cast<json::Escaper>(state.range(0));
  if (!json::runs(engine)) {
    state.SkipWithError("this processor does not run the engine");
    return;
  }
  std::string body = jsonLinesBody(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(json::escapedSizeWith(engine, body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_EncodeResponseBoost(benchmark::State& state) {
  TunnelResponse r = sampleResponse(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    boost::json::object o{{"type", r.Type}, {"rid", r.Rid}, {"status", r.Status},
                          {"headers", {{"content-type", r.Headers["content-type"]}}}, {"body", r.Body}};
    benchmark::DoNotOptimize(boost::json::serialize(o));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

std::string sampleRequest(size_t size) {
  TunnelRequest q{.Type = "req", .Rid = "r-1", .Method = "POST", .Path = "/v1/chat?stream=0",
                  .Headers = {{"content-type", "application/json"}, {"x-trace-id", "abc"}}, .Body = sampleBody(size)};
  return json::toJson(q);
}

void BM_DecodeRequest(benchmark::State& state) {
  std::string text = sampleRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::decode<TunnelRequest>(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecodeRequestBoost(benchmark::State& state) {
  std::string text = sampleRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_EncodeResponse)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_StreamResponseJsonLines)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_EscapeJsonLines)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(BM_EscapedSizeJsonLines)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_EncodeResponseBoost)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_DecodeRequest)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_DecodeRequestBoost)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);
