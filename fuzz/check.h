#pragma once
// The checks behind the fuzz targets. Each takes one input, runs it through a part of the program and
// throws CheckFailure when a property does not hold. The libFuzzer entry point (fuzz_main.cpp) turns a
// failure into a crash that libFuzzer records; the unit suite (replay_test.cpp) runs every file of each
// target's corpus through the same function, so a finding kept in the corpus stays a regression test.

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nodeclient::fuzz {

struct CheckFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void failCheck(const char* condition, const char* file, int line, const std::string& detail);

// The bytes of s with everything but printable ASCII escaped, shortened when long, for failure texts.
std::string show(std::string_view s);

// Splits s at each sep.
std::vector<std::string_view> splitAt(std::string_view s, char sep);

// JSON reader and writer: records decoded, written, re-read; raw values; the streamed tunnel answer.
void checkJson(std::string_view data);
// Relay server request path: head parse, chunked body, guard, path cleaning, route choice.
void checkRelayRequest(std::string_view data);
// YAML configuration and command-line options into a RuntimeConfig.
void checkConfig(std::string_view data);
// URL parsing, gateway URL joining, redirect resolution, host:port splitting, against libcurl's parser.
void checkUrl(std::string_view data);
// Percent-encoding and query forms.
void checkForm(std::string_view data);
// The HTTP/1.1 codec: requests and answers read by it and by Boost.Beast's parser must agree.
void checkHttp1(std::string_view data);
// The body decoder's gzip and deflate against zlib's own decoding of the same bytes.
void checkCoding(std::string_view data);

struct Target {
  std::string_view name;  // the corpus folder under fuzz/corpus
  void (*check)(std::string_view);
};

// How a test names a target.
inline void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

inline constexpr Target kTargets[] = {
    {"json", checkJson},     {"relay_request", checkRelayRequest}, {"config", checkConfig},
    {"url", checkUrl},       {"form", checkForm},                  {"http1", checkHttp1},
    {"coding", checkCoding},
};

}  // namespace nodeclient::fuzz

// Throws CheckFailure naming the condition, the place and detail (evaluated only on failure).
#define FUZZ_ASSERT(condition, detail)                                                 \
  do {                                                                                 \
    if (!(condition)) ::nodeclient::fuzz::failCheck(#condition, __FILE__, __LINE__, (detail)); \
  } while (0)
