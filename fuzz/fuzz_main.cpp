// The libFuzzer entry point of one target, chosen by FUZZ_TARGET at compile time. A check that fails
// (or an exception that escapes it) aborts, so libFuzzer keeps the input as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "check.h"

#define FUZZ_STRINGIFY2(x) #x
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY2(x)

namespace {

void (*findCheck())(std::string_view) {
  for (const auto& target : nodeclient::fuzz::kTargets)
    if (target.name == FUZZ_STRINGIFY(FUZZ_TARGET)) return target.check;
  std::fprintf(stderr, "no check named %s\n", FUZZ_STRINGIFY(FUZZ_TARGET));
  std::abort();
}

const auto check = findCheck();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    check(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nodeclient::fuzz::CheckFailure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception escaped the check: %s\n", e.what());
    std::abort();
  }
  return 0;
}
