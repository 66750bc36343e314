// libFuzzer entry over the JSON reader and writer.
#include "fuzz/fuzz_entry.hpp"
#include "fuzz/json_fuzz_body.hpp"

ORVANE_FUZZ_ENTRY(orvane::json::fuzzing::fuzz_one)
