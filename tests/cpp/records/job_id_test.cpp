// Job id layout, counter rules and ordering, also across threads.
#include "core/records/job_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "core/records/clock.hpp"

namespace orvane {
namespace {

// Reassembles the 42-bit counter from its three places in the layout.
uint64_t counter_of(const std::array<uint8_t, 16>& b) {
  return (uint64_t{b[6] & 0x0fu} << 38) | (uint64_t{b[7]} << 30) | (uint64_t{b[8] & 0x3fu} << 24) |
         (uint64_t{b[9]} << 16) | (uint64_t{b[10]} << 8) | b[11];
}
uint64_t ms_of(const std::array<uint8_t, 16>& b) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
  return ms;
}

TEST(JobIdLayout, BytesFollowTheVersion7CounterLayout) {
  JobIdGenerator g;
  const uint64_t seed = (uint64_t{1} << 41) - 1;  // all 41 seed bits set
  const auto b = g.next(0x0123456789ab, seed | (uint64_t{1} << 60), 0xdeadbeef);
  EXPECT_EQ(ms_of(b), 0x0123456789abu);
  EXPECT_EQ(b[6] >> 4, 7) << "version nibble";
  EXPECT_EQ(b[8] >> 6, 2) << "variant bits 1,0";
  // Only 41 seed bits are used: counter bit 41 (top bit of byte 6's low
  // nibble) starts at 0, so that nibble reads 7, not f.
  EXPECT_EQ(counter_of(b), seed);
  EXPECT_EQ(b[12], 0xde);
  EXPECT_EQ(b[15], 0xef);
  EXPECT_EQ(format_uuid(b), "01234567-89ab-77ff-bfff-ffffdeadbeef");
}

TEST(JobIdLayout, RenderedIdsAreLowerCaseHyphenatedVersion7) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string id = new_job_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  // The embedded time is the wall clock's.
  const uint64_t ms = std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_LE(static_cast<int64_t>(ms), now_ms());
  EXPECT_GT(static_cast<int64_t>(ms), now_ms() - 60'000);
}

TEST(JobIdCounter, SameMillisecondAndClockGoingBackKeepOrder) {
  JobIdGenerator g;
  const auto a = g.next(1000, 5, 0xffffffff);
  const auto b = g.next(1000, 999, 0);  // same ms: counter + 1, seed ignored
  const auto c = g.next(400, 999, 0);   // clock went back: L stays
  EXPECT_EQ(counter_of(b), 6u);
  EXPECT_EQ(ms_of(c), 1000u);
  EXPECT_EQ(counter_of(c), 7u);
  EXPECT_LT(format_uuid(a), format_uuid(b));
  EXPECT_LT(format_uuid(b), format_uuid(c));
  const auto d = g.next(1001, 3, 0);  // later ms: counter restarts from the seed
  EXPECT_EQ(ms_of(d), 1001u);
  EXPECT_EQ(counter_of(d), 3u);
  EXPECT_LT(format_uuid(c), format_uuid(d));
}

TEST(JobIdCounter, OverflowMovesTheTimestampOn) {
  const uint64_t top = (uint64_t{1} << kJobIdCounterBits) - 1;
  JobIdGenerator g(50, top - 1);
  const auto last = g.next(50, 0, 0);
  EXPECT_EQ(counter_of(last), top) << "the largest counter still fits";
  const auto wrapped = g.next(50, (uint64_t{1} << 42) | 9, 0);  // seed bit 41 and up dropped
  EXPECT_EQ(ms_of(wrapped), 51u);
  EXPECT_EQ(counter_of(wrapped), 9u);
  EXPECT_LT(format_uuid(last), format_uuid(wrapped));
  // The bumped L now counts as "this millisecond" for a clock still at 51.
  EXPECT_EQ(counter_of(g.next(51, 77, 0)), 10u);
}

TEST(JobIdOrder, IdsFromManyThreadsAreUniqueAndSortInGenerationOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(new_job_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    // Within one thread generation order is known: it must be text order.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
  // Later ids of this thread sort after all of them.
  EXPECT_GT(new_job_id(), *all.rbegin());
}

}  // namespace
}  // namespace orvane
