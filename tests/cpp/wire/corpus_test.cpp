// Every input in corpus/ (fuzzer seeds and every crash it has found) runs
// through the fuzz iteration: no crash, no broken invariant.
#include "fuzz/corpus_replay.hpp"
#include "fuzz/frame_fuzz_body.hpp"

namespace orvane::wire {
namespace {

TEST(FuzzCorpusTest, EveryKeptInputHoldsTheInvariants) {
  orvane::fuzzing::replay_corpus(ORVANE_WIRE_TEST_DIR "/corpus", fuzzing::fuzz_one);
}

}  // namespace
}  // namespace orvane::wire
