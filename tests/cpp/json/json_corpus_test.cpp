// Every input in json_corpus/ (fuzzer seeds and every fault it has found)
// runs through the JSON fuzz iteration: no crash, no broken invariant.
#include "fuzz/corpus_replay.hpp"
#include "fuzz/json_fuzz_body.hpp"

namespace orvane::json {
namespace {

TEST(JsonFuzzCorpus, EveryKeptInputHoldsTheInvariants) {
  orvane::fuzzing::replay_corpus(ORVANE_JSON_TEST_DIR "/json_corpus", fuzzing::fuzz_one);
}

}  // namespace
}  // namespace orvane::json
