// libFuzzer entry over the frame readers and message decoding.
#include <cstdio>
#include <cstdlib>

#include "fuzz/frame_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* broken = orvane::wire::fuzzing::fuzz_one(std::string_view(reinterpret_cast<const char*>(data), size));
  if (broken) {
    std::fprintf(stderr, "invariant broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
