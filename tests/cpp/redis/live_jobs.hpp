// Jobs put straight under the live keys, as the enqueue writes them, and
// claimed by the claim script, for the tests of the claims and what follows
// them (the enqueue itself is tested on its own).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {

class LiveJobsTest : public RedisTest {
 protected:
  Job put_live(NewJob in) {
    Job j = Job::create(std::move(in));
    put_document(j);
    return j;
  }
  // Writes `j` as it is under the live keys of its status.
  void put_document(const Job& j) {
    redis_backend::Pipeline pipe;
    redis_backend::pipe_new_live_job(rs(), pipe, j, j.to_json());
    auto c = conn();
    auto done = c.run(pipe);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Claims every due job of `queue` (up to `n`) under `owner`.
  ClaimOutcome claim(const std::string& queue, uint32_t n = 100, std::optional<std::string> owner = "w1",
                     const std::optional<std::string>& ns = std::nullopt) {
    std::optional<std::string_view> o;
    if (owner) o = *owner;
    auto got = rs().claim_batch({queue}, now_ms(), ns, n, {}, o);
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : ClaimOutcome{};
  }
  // A job claimed by `owner`: Running with its claim and epoch.
  std::pair<Job, int64_t> running(NewJob in, const std::string& owner = "w1") {
    const std::string queue = in.queue;
    Job j = put_live(std::move(in));
    ClaimOutcome got = claim(queue, 1, owner, j.namespace_);
    EXPECT_EQ(got.claimed.size(), 1u);
    if (got.claimed.empty()) return {j, 0};
    return {got.claimed.front(), got.epochs.front()};
  }
  std::optional<Job> live(const std::string& id) {
    auto c = conn();
    auto j = redis_backend::load_job(c, rs(), id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
  std::optional<Job> archived(const std::string& id) {
    auto c = conn();
    auto j = redis_backend::load_archived_job(c, rs(), id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
};

}  // namespace orvane::storage::testing
