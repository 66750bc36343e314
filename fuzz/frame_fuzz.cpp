// libFuzzer entry over the frame readers and message decoding.
#include "fuzz/frame_fuzz_body.hpp"
#include "fuzz/fuzz_entry.hpp"

ORVANE_FUZZ_ENTRY(orvane::wire::fuzzing::fuzz_one)
