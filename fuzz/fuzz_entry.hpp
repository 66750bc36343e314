// The libFuzzer entry every target shares: one iteration is a function from
// the input to null, or to a description of the invariant it broke, which
// aborts the run so the input is kept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define ORVANE_FUZZ_ENTRY(fuzz_one)                                                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                     \
    const char* broken = fuzz_one(std::string_view(reinterpret_cast<const char*>(data), size)); \
    if (broken) {                                                                               \
      std::fprintf(stderr, "invariant broken: %s\n", broken);                                   \
      std::abort();                                                                             \
    }                                                                                           \
    return 0;                                                                                   \
  }
