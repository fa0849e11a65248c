// Reading a request head of 1 MiB (1000 fields of about 1 KiB) as a server's reads deliver it: at once,
// and in pieces of 1 KiB through the codec's head reader. The third row is what reading it in pieces
// costs when every read parses the head again from its first byte: the cost the reader avoids.
// Run with `make bench`; the pieces row should stay within a small multiple of the at-once row.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/http1.h"

using namespace nodeclient;

namespace {

constexpr std::size_t kPiece = 1024;

const std::string& largeHead() {
  static const std::string head = [] {
    std::string out = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 998; ++i) out += "X-Fill: " + std::string(1014, 'f') + "\r\n";
    return out + "\r\n";
  }();
  return head;
}

void BM_HeadAtOnce(benchmark::State& state) {
  const std::string& head = largeHead();
  for (auto _ : state) {
    http1::RequestHead parsed;
    benchmark::DoNotOptimize(http1::HeadReader(http1::Limits{}).read(head, parsed));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_HeadInPieces(benchmark::State& state) {
  const std::string& head = largeHead();
  for (auto _ : state) {
    http1::HeadReader reader{http1::Limits{}};
    http1::RequestHead parsed;
    for (std::size_t end = kPiece;; end += kPiece) {
      http1::Parse p = reader.read(std::string_view(head).substr(0, std::min(end, head.size())), parsed);
      if (p.state != http1::State::Incomplete) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_HeadInPiecesParsedAgain(benchmark::State& state) {
  const std::string& head = largeHead();
  for (auto _ : state) {
    http1::RequestHead parsed;
    for (std::size_t end = kPiece;; end += kPiece) {
      http1::Parse p = http1::parseRequest(std::string_view(head).substr(0, std::min(end, head.size())), {}, parsed);
      if (p.state != http1::State::Incomplete) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

}  // namespace

BENCHMARK(BM_HeadAtOnce);
BENCHMARK(BM_HeadInPieces);
BENCHMARK(BM_HeadInPiecesParsedAgain);
