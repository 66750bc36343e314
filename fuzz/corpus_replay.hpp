// Replays a kept corpus (fuzzer seeds and every fault a fuzzer has found)
// through a fuzz iteration inside a gtest case, so each stays a regression
// test of the ordinary build. For test sources only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace orvane::fuzzing {

// Fails the calling test for every input that breaks an invariant, and when
// the directory holds no input at all.
inline void replay_corpus(const std::filesystem::path& dir, const char* (*fuzz_one)(std::string_view)) {
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const char* broken = fuzz_one(bytes.str());
    EXPECT_EQ(broken, nullptr) << entry.path() << ": " << (broken ? broken : "");
    ++seen;
  }
  EXPECT_GT(seen, 0u) << dir;
}

}  // namespace orvane::fuzzing
