// Job control on Redis under other writers: a change decided on a job as
// read by one script must not overwrite what another client did to it
// before the next (a claim, a completion, a retry), the unique and debounce
// scripts re-check what their probe found, and requeue leaves the keys of a
// Pending job. Unique keys and debounce windows under many callers at once
// are the storage suite's (tests/cpp/storage/enqueue_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::pending_score;

class JobControlRaceTest : public LiveJobsTest {
 protected:
  // Runs `op`; the first script it sends is held back until `meanwhile` has
  // run on a handle of its own, as another client's write landing between
  // this operation's read and its write.
  template <class Op>
  auto with_write_between(const std::function<void(const RedisStorage&)>& meanwhile, Op op) {
    RedisStorage other = open_other();
    std::atomic<bool> fired{false};
    rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
      if (what.starts_with("EVALSHA") && !fired.exchange(true)) meanwhile(other);
      return std::nullopt;
    });
    auto out = op();
    rs().pool().set_fault_hook(nullptr);
    EXPECT_TRUE(fired) << "the operation sent no script";
    return out;
  }
};

// The fault this guards against: the take-outs read a Pending job, then
// wrote a Cancelled document built from that read, so a job claimed in
// between was archived while it ran (and its worker's result was lost).
TEST_F(JobControlRaceTest, AJobClaimedBetweenTheReadAndTheWriteIsNotTakenOut) {
  struct Case {
    const char* name;
    std::function<Result<uint64_t>(const RedisStorage&, const std::string& id)> run;
  } cases[] = {
      {"revoke_task", [](const RedisStorage& s, const std::string&) { return s.revoke_task("task"); }},
      {"purge_queue", [](const RedisStorage& s, const std::string&) { return s.purge_queue("q"); }},
      {"expire_pending_jobs",
       [](const RedisStorage& s, const std::string&) { return s.expire_pending_jobs(now_ms() + 120'000); }},
      {"cancel_job",
       [](const RedisStorage& s, const std::string& id) -> Result<uint64_t> {
         auto r = s.cancel_job(id, std::nullopt);
         ORVANE_TRY(r);
         return r->first ? 1 : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewJob in = job("q");
    in.expires_at = now_ms() + 60'000;
    Job j = put_live(in);
    auto claim_it = [&](const RedisStorage& other) {
      auto got = other.claim_batch({"q"}, now_ms(), std::nullopt, 1, {}, std::string_view("w2"));
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->claimed.size(), 1u);
    };
    Result<uint64_t> n = with_write_between(claim_it, [&] { return c.run(rs(), j.id); });
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
    ASSERT_TRUE(live(j.id)) << "the running job was archived";
    EXPECT_EQ(live(j.id)->status, JobStatus::Running);
    EXPECT_FALSE(archived(j.id));
    EXPECT_TRUE(exists(key({"exec_claim", j.id})));
    cmd({"DEL", key({"job", j.id})});
    cmd({"SREM", key({"jobs", "status", "1"}), j.id});
  }
}

// The same for the Running side: a requeue or a cancel request decided on
// a Running job must not bring back a job that completed or went back to
// Pending meanwhile.
TEST_F(JobControlRaceTest, AJobThatLeftRunningMeanwhileIsNeitherRequeuedNorFlagged) {
  struct Case {
    const char* name;
    std::function<void(const RedisStorage&, const Job&)> meanwhile;
    JobStatus after;
    bool archived;
  } moves[] = {
      {"completed",
       [](const RedisStorage& o, const Job& j) { ASSERT_TRUE(o.complete_job(j.id, std::nullopt, std::nullopt)); },
       JobStatus::Complete, true},
      {"retried",
       [](const RedisStorage& o, const Job& j) {
         ASSERT_TRUE(o.schedule_retry(j.id, now_ms() + 60'000, std::nullopt));
       },
       JobStatus::Pending, false},
  };
  for (const Case& m : moves) {
    for (bool requeue : {true, false}) {
      SCOPED_TRACE(std::string(m.name) + (requeue ? ", requeue_job" : ", request_cancel"));
      auto [j, epoch] = running(job("q"));
      auto out = with_write_between([&](const RedisStorage& o) { m.meanwhile(o, j); },
                                    [&] {
                                      return requeue ? rs().requeue_job(j.id, now_ms(), std::nullopt)
                                                     : rs().request_cancel(j.id, std::nullopt);
                                    });
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_FALSE(*out);
      auto now = m.archived ? archived(j.id) : live(j.id);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->status, m.after);
      EXPECT_FALSE(now->cancel_requested);
      EXPECT_FALSE(exists(key({"jobs", "cancel_requested"})));
      if (m.archived) {
        EXPECT_FALSE(live(j.id));
      }
    }
  }
}

TEST_F(JobControlRaceTest, RequeueLeavesTheKeysOfAPendingJobAndDropsTheClaim) {
  NewJob in = job("q");
  in.debounce_key = "d";
  in.priority = 4;
  auto [j, epoch] = running(in);
  ASSERT_TRUE(rs().request_cancel(j.id, std::nullopt).value_or(false));
  EXPECT_EQ(members(key({"jobs", "cancel_requested"})), std::vector<std::string>{j.id});
  const int64_t run_at = now_ms();
  ASSERT_TRUE(rs().requeue_job(j.id, run_at, std::nullopt).value_or(false));
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{j.id});
  EXPECT_TRUE(members(key({"jobs", "status", "1"})).empty());
  EXPECT_EQ(zscore(key({"queue", "q", "pending"}), j.id), static_cast<double>(pending_score(4, run_at)));
  EXPECT_EQ(zscore(key({"jobs", "debounce", "-", "d"}), j.id), static_cast<double>(j.created_at));
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
  EXPECT_FALSE(zscore(key({"exec_claims", "by_time"}), j.id));
  EXPECT_TRUE(members(key({"jobs", "cancel_requested"})).empty());
}

// The fault this guards against: two callers both found the key free and
// both inserted. The second insert now re-checks the pointer in its script.
TEST_F(JobControlRaceTest, AUniqueKeyTakenBetweenTheProbeAndTheInsertYieldsTheWinnersJob) {
  NewJob in = job("q");
  in.unique_key = "k";
  std::string winner;
  int scripts = 0;
  RedisStorage other = open_other();
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    // The probe is the first script, the insert the second.
    if (what.starts_with("EVALSHA") && ++scripts == 2) {
      auto w = other.enqueue_unique(in);
      EXPECT_TRUE(w) << w.error().message();
      if (w) winner = w->first.id;
    }
    return std::nullopt;
  });
  auto out = rs().enqueue_unique(in);
  rs().pool().set_fault_hook(nullptr);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(winner.empty());
  EXPECT_TRUE(out->second);
  EXPECT_EQ(out->first.id, winner);
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{winner});
  EXPECT_EQ(get(key({"jobs", "unique", "-", "k"})), winner);
}

TEST_F(JobControlRaceTest, ADebounceTargetAppearingBeforeTheInsertIsSlidInstead) {
  NewJob in = job("q");
  in.debounce_key = "d";
  const DebounceOptions o{1000, 5000, false, std::nullopt};
  std::string first;
  int scripts = 0;
  RedisStorage other = open_other();
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    // The target search is the first script, the insert the second.
    if (what.starts_with("EVALSHA") && ++scripts == 2) {
      auto f = other.enqueue_debounced(in, o);
      EXPECT_TRUE(f) << f.error().message();
      if (f) first = f->id;
    }
    return std::nullopt;
  });
  auto out = rs().enqueue_debounced(in, o);
  rs().pool().set_fault_hook(nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, first);
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{first});
}

TEST_F(JobControlRaceTest, ASlideLostThreeTimesGivesUp) {
  NewJob in = job("q");
  in.debounce_key = "d";
  const DebounceOptions o{1000, 5000, false, std::nullopt};
  // Before each target search a fresh target appears; before each slide
  // every target is claimed, so each slide loses.
  RedisStorage other = open_other();
  int scripts = 0;
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (!what.starts_with("EVALSHA")) return std::nullopt;
    auto c = other.pool().get();
    if (++scripts % 2 == 1) {
      EXPECT_TRUE(other.enqueue_debounced(in, o));
    } else {
      auto ids = c->command({"SMEMBERS", key({"jobs", "status", "0"})});
      for (const auto& id : ids->elements) EXPECT_TRUE(c->command({"SET", key({"exec_claim", id.text}), "w9:1"}));
    }
    return std::nullopt;
  });
  auto out = rs().enqueue_debounced(in, o);
  rs().pool().set_fault_hook(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "debounced enqueue for d lost its slide target 3 times");
  EXPECT_EQ(scripts, 6);
}

TEST_F(JobControlRaceTest, ASlideMeetingAnotherSlideKeepsTheLaterRunTimeAndItsOwnPayload) {
  NewJob in = job("q");
  in.debounce_key = "d";
  const DebounceOptions o{10'000, 600'000, true, std::nullopt};
  auto first = rs().enqueue_debounced(in, o);
  ASSERT_TRUE(first) << first.error().message();
  // Another caller's slide lands between this call's search and its slide,
  // with a run time later than this call's.
  RedisStorage other = open_other();
  int scripts = 0;
  const int64_t later = now_ms() + 50'000;
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (what.starts_with("EVALSHA") && ++scripts == 2) {
      Job moved = *live(first->id);
      moved.scheduled_at = later;
      moved.payload = {7};
      auto c = other.pool().get();
      EXPECT_TRUE(c->command({"SET", key({"job", moved.id}), moved.to_json()}));
    }
    return std::nullopt;
  });
  NewJob mine = in;
  mine.payload = {5, 5};
  auto out = rs().enqueue_debounced(mine, o);
  rs().pool().set_fault_hook(nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, first->id);
  EXPECT_EQ(out->scheduled_at, later);
  EXPECT_EQ(out->payload, (std::vector<uint8_t>{5, 5}));
  Job stored = *live(first->id);
  EXPECT_EQ(stored.scheduled_at, later);
  EXPECT_EQ(stored.payload, (std::vector<uint8_t>{5, 5}));
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{first->id});
}

}  // namespace
}  // namespace orvane::storage::testing
