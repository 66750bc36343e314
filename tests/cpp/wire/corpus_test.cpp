// Every input in corpus/ (fuzzer seeds and every crash it has found) runs
// through the fuzz iteration: no crash, no broken invariant.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/frame_fuzz_body.hpp"

namespace orvane::wire {
namespace {

TEST(FuzzCorpusTest, EveryKeptInputHoldsTheInvariants) {
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ORVANE_WIRE_TEST_DIR "/corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const char* broken = fuzzing::fuzz_one(bytes.str());
    EXPECT_EQ(broken, nullptr) << entry.path() << ": " << (broken ? broken : "");
    ++seen;
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace orvane::wire
