// The job document primitives: loading, the live key set, the archive move
// and the archived delete, checked key by key on the server.
#include "core/storage/redis_backend/job_store.hpp"

#include <gtest/gtest.h>

#include "core/records/clock.hpp"
#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::pending_score;

// These tests drive the job document functions directly and then read back the keys they leave. A
// job usually starts in `put_live`, gets its new status set on the local copy, and goes through
// `archive`, which takes the status being left as a separate argument. The changes are gathered in
// a pipeline and reach the server only when a connection runs it. Several tests plant extra keys
// by hand first, to see which ones a move or a delete takes along and which it leaves.
class JobStoreTest : public RedisTest {
 protected:
  // A new live job written through the live key set, as the enqueue writes it.
  Job put_live(NewJob in) {
    Job j = Job::create(std::move(in));
    redis_backend::Pipeline pipe;
    redis_backend::pipe_new_live_job(rs(), pipe, j, j.to_json());
    auto c = conn();
    auto done = c.run(pipe);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns a `Job`.
    EXPECT_TRUE(done) << done.error().message();
    return j;
  }
  // `j` must already carry its new status; `old_status` names the one whose index entries are to
  // be removed.
  Status archive(const Job& j, JobStatus old_status) {
    auto c = conn();
    return redis_backend::store_job_transition(rs(), c, j, old_status);
  }
};

TEST(PendingScore, ClampsThePriorityAndAddsTheRunTime) {
  // The score is (1000 - priority) * 10^13 plus the run time, so priority 999 gives 10^13 + 5 and
  // priority 0 gives 10^16 + 5. A lower score sorts first.
  EXPECT_EQ(pending_score(999, 5), 10'000'000'000'000LL + 5);
  EXPECT_EQ(pending_score(0, 5), 10'000'000'000'000'000LL + 5);
  // Priorities are clamped to 0..999 before the score is built: 1500 counts as 999 and -5 as 0.
  EXPECT_EQ(pending_score(1500, 7), pending_score(999, 7));
  EXPECT_EQ(pending_score(-5, 7), pending_score(0, 7));
  // Priority outweighs the run time: 990 * 10^13 + 9000 is still below 991 * 10^13 + 1.
  EXPECT_LT(pending_score(10, 9'000), pending_score(9, 1));
  EXPECT_EQ(redis_backend::pending_score_text(999, 5), "10000000000005");
}

TEST_F(JobStoreTest, ANewLiveJobIsIndexedUnderEveryLiveKey) {
  NewJob in = job("mail", "send");
  in.namespace_ = "acme";
  in.debounce_key = "d1";
  in.priority = 5;
  Job j = put_live(in);
  EXPECT_EQ(get(key({"job", j.id})), j.to_json());
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{j.id});
  // Redis keeps scores as doubles, so the expected integer is cast to compare like with like. At
  // priority 5 it exceeds 9.95 * 10^15, beyond 2^53, where a double no longer holds every integer
  // exactly.
  EXPECT_EQ(zscore(key({"queue", "mail", "pending"}), j.id), static_cast<double>(pending_score(5, j.scheduled_at)));
  EXPECT_EQ(members(key({"jobs", "by_queue", "mail"})), std::vector<std::string>{j.id});
  EXPECT_EQ(members(key({"jobs", "by_task", "send"})), std::vector<std::string>{j.id});
  EXPECT_EQ(members(key({"jobs", "by_ns", "4:acme"})), std::vector<std::string>{j.id});
  // The creation time is negated here, so an ascending read of the set gives the newest job first;
  // the debounce index below keeps it positive.
  EXPECT_EQ(zscore(key({"jobs", "all"}), j.id), static_cast<double>(-j.created_at));
  EXPECT_EQ(zscore(key({"jobs", "debounce", "4:acme", "d1"}), j.id), static_cast<double>(j.created_at));
}

TEST_F(JobStoreTest, LoadsALiveJobAndAnswersNoneForAnAbsentOne) {
  Job j = put_live(job());
  auto c = conn();
  auto loaded = redis_backend::load_job(c, rs(), j.id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, j);
  // An absent job is a successful result holding an empty optional, not an error, so callers have
  // to check both layers.
  auto absent = redis_backend::load_job(c, rs(), "no-such-id");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(JobStoreTest, ACheckedLoadHidesAJobOfAnotherNamespace) {
  Job plain = put_live(job());
  NewJob in = job();
  in.namespace_ = "acme";
  Job acme = put_live(in);
  auto c = conn();
  // `none` is an empty optional, meaning a caller without a namespace. The cases below point at
  // these variables and at the jobs, so all of them must outlive the table.
  const std::optional<std::string> ns_acme = "acme", ns_other = "other", none;
  // A caller without a namespace finds both jobs; a caller with one finds only jobs of exactly
  // that namespace, so even a job that has none is hidden from acme.
  struct Case {
    const Job* job;
    const std::optional<std::string>* ns;
    bool found;
  } cases[] = {{&plain, &none, true},
               {&plain, &ns_acme, false},
               {&acme, &none, true},
               {&acme, &ns_acme, true},
               {&acme, &ns_other, false}};
  for (const Case& k : cases) {
    auto got = redis_backend::load_job_checked(c, rs(), k.job->id, *k.ns);
    if (k.found) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "job not found: " + k.job->id);
    }
  }
  // An id that does not exist gives the same message as a hidden job, so the answer does not
  // reveal that another namespace holds it.
  auto missing = redis_backend::load_job_checked(c, rs(), "gone", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "job not found: gone");
}

TEST_F(JobStoreTest, AnUnreadableDocumentIsAJsonError) {
  auto c = conn();
  // Only `id` is present, so `queue` is the first field reported missing.
  cmd({"SET", key({"job", "x"}), "{\"id\":\"x\"}"});
  auto bad = redis_backend::load_job(c, rs(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::Json);
  EXPECT_TRUE(bad.error().message().starts_with("json error: missing field `queue`")) << bad.error().message();
}

// The shared reader lets `cancel_requested` default; a stored job document
// without it must be refused rather than read as "no cancel requested".
TEST_F(JobStoreTest, ADocumentWithoutCancelRequestedIsRefused) {
  // The job is never stored through the live key set; only its document is needed, and it is
  // edited before being written.
  Job j = Job::create(job());
  auto doc = json::parse(j.to_json());
  ASSERT_TRUE(doc);
  json::Value root = std::move(*doc).take();
  root.erase("cancel_requested");
  cmd({"SET", key({"job", j.id}), root.dump()});
  auto c = conn();
  auto bad = redis_backend::load_job(c, rs(), j.id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("json error: missing field `cancel_requested`"))
      << bad.error().message();
  // Without the later optional members it still reads, with their defaults.
  for (const char* k : {"notes", "namespace", "has_deps", "debounce_key", "enqueued_by"}) root.erase(k);
  // Set to true rather than to its default, so that the check below proves the stored value was
  // read. The five members erased above stay absent.
  root.set("cancel_requested", json::Value(true));
  cmd({"SET", key({"job", j.id}), root.dump()});
  auto ok = redis_backend::load_job(c, rs(), j.id);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE((*ok)->cancel_requested);
  EXPECT_FALSE((*ok)->namespace_);
  EXPECT_FALSE((*ok)->has_deps);
}

TEST_F(JobStoreTest, AShortArrayDocumentNamesCancelRequestedAsMissing) {
  Job j = Job::create(job());
  auto doc = json::parse(j.to_json());
  json::Value arr = json::Value::array();
  // The array form holds the values by position, so they are copied in the order of
  // `kJobFieldNames`, stopping just before `cancel_requested`.
  for (std::string_view name : kJobFieldNames) {
    if (name == "cancel_requested") break;
    arr.as_array().push_back(*doc->root().find(name));
  }
  // Ties the test to the field order: the expected message quotes this length, and a field added
  // earlier in the list would change it.
  ASSERT_EQ(arr.as_array().size(), 19u);
  auto bad = redis_backend::decode_job_document(arr.dump());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("json error: invalid length 19, expected struct Job with 26 elements"))
      << bad.error().message();
}

TEST_F(JobStoreTest, TheArchiveMoveLeavesEveryLiveKeyAndFillsTheArchive) {
  NewJob in = job("mail", "send");
  in.namespace_ = "acme";
  in.debounce_key = "d1";
  in.result_ttl_ms = 60000;
  Job j = put_live(in);
  // These side keys are planted by hand. The move has to remove the claim, its entry in the time
  // index and the steps, but keep the dependents set.
  cmd({"SET", key({"exec_claim", j.id}), "w|1|1"});
  cmd({"ZADD", key({"exec_claims", "by_time"}), "1", j.id});
  cmd({"HSET", key({"job_steps", j.id}), "s", "v"});
  cmd({"SADD", key({"job", j.id, "dependents"}), "other"});
  j.status = JobStatus::Complete;
  // A fixed completion time makes the scores exact: the archive is scored with it, and the expiry
  // with 1,700,000,000,000 + 60,000 = 1,700,000,060,000.
  j.completed_at = 1'700'000'000'000;
  // The full key listing further down is exact, so a live key that this move forgets, or a new key
  // it adds, fails the test even without a check of its own.
  ASSERT_TRUE(archive(j, JobStatus::Pending));
  EXPECT_FALSE(exists(key({"job", j.id})));
  EXPECT_EQ(get(key({"archived", j.id})), j.to_json());
  EXPECT_EQ(members(key({"archived", "status", "2"})), std::vector<std::string>{j.id});
  EXPECT_EQ(members(key({"archived", "by_queue", "mail"})), std::vector<std::string>{j.id});
  EXPECT_EQ(zscore(key({"archived", "all"}), j.id), 1'700'000'000'000.0);
  EXPECT_EQ(zscore(key({"archived", "by_ns", "4:acme"}), j.id), 1'700'000'000'000.0);
  EXPECT_EQ(zscore(key({"archived", "expiry"}), j.id), 1'700'000'060'000.0);
  // This index uses the creation time, not the completion time, and does not negate it as the live
  // listing does.
  EXPECT_EQ(zscore(key({"archived", "by_created", "2"}), j.id), static_cast<double>(j.created_at));
  // What the move leaves alone survives; everything live is gone.
  EXPECT_EQ(all_keys(), (std::vector<std::string>{"archived:" + j.id, "archived:all", "archived:by_created:2",
                                                  "archived:by_ns:4:acme", "archived:by_queue:mail", "archived:expiry",
                                                  "archived:status:2", "job:" + j.id + ":dependents",
                                                  "jobs:by_ns:backfilled", "jobs:listing_order:backfilled"}));
  auto c = conn();
  auto back = redis_backend::load_archived_job(c, rs(), j.id);
  ASSERT_TRUE(back && *back);
  // `j` was archived while still holding "d1", yet a job loaded from the archive has no debounce
  // key.
  EXPECT_FALSE((*back)->debounce_key);
}

TEST_F(JobStoreTest, AMoveFromRunningLeavesThePendingSetAlone) {
  Job j = put_live(job());
  // The job is still indexed as Pending; a move that names Running as the
  // status it leaves must not touch the pending or Pending-status entries.
  j.status = JobStatus::Cancelled;
  // The move trusts the status it is given and does not look up where the job is indexed. A caller
  // that names the wrong one leaves the id in the pending queue and the old status set while it is
  // also archived.
  ASSERT_TRUE(archive(j, JobStatus::Running));
  EXPECT_EQ(zmembers(key({"queue", "default", "pending"})), std::vector<std::string>{j.id});
  EXPECT_EQ(members(key({"jobs", "status", "0"})), std::vector<std::string>{j.id});
  EXPECT_EQ(members(key({"archived", "status", "5"})), std::vector<std::string>{j.id});
}

TEST_F(JobStoreTest, AMoveWithoutCompletionTimeScoresTheClockAndAnOverflowingTtlWritesNoExpiry) {
  NewJob in = job();
  // Added to any present-day time in milliseconds this passes the int64 range, so no expiry can be
  // computed.
  in.result_ttl_ms = INT64_MAX;
  Job j = put_live(in);
  j.status = JobStatus::Dead;
  // No completion time is set, so the archive score must come from the clock during the call; the
  // two readings bracket it.
  const int64_t before = now_ms();
  ASSERT_TRUE(archive(j, JobStatus::Pending));
  const int64_t after = now_ms();
  auto score = zscore(key({"archived", "all"}), j.id);
  ASSERT_TRUE(score);
  EXPECT_GE(*score, before);
  EXPECT_LE(*score, after);
  // Without an entry here the expiry index gives no time at which this job lapses.
  EXPECT_FALSE(zscore(key({"archived", "expiry"}), j.id));
}

TEST_F(JobStoreTest, TheDebounceIndexIsLeftWhateverTheOldStatus) {
  // Unlike the pending queue entry, which is removed only when Pending is named as the old status,
  // the debounce entry must go in both cases.
  for (JobStatus old : {JobStatus::Pending, JobStatus::Running}) {
    NewJob in = job();
    in.debounce_key = "k";
    Job j = put_live(in);
    j.status = JobStatus::Complete;
    ASSERT_TRUE(archive(j, old));
    // `zscore` gives an optional, so this tests that the entry is missing, not that its score is
    // zero.
    EXPECT_FALSE(zscore(key({"jobs", "debounce", "-", "k"}), j.id));
  }
}

TEST_F(JobStoreTest, DeletingAnArchivedJobReleasesOnlyItsOwnUniquePointer) {
  auto c = conn();
  for (bool still_ours : {true, false}) {
    NewJob in = job();
    in.unique_key = still_ours ? "mine" : "taken";
    Job j = put_live(in);
    const std::string pointer = key({"jobs", "unique", "-", *in.unique_key});
    // In the second round the pointer names another job, as when a later job has taken the key;
    // deleting the older one must not free it.
    cmd({"SET", pointer, still_ours ? j.id : "newer-holder"});
    cmd({"RPUSH", key({"job_errors", j.id}), "e"});
    j.status = JobStatus::Complete;
    ASSERT_TRUE(archive(j, JobStatus::Running));
    // The last argument decides whether the job's error history is deleted too.
    ASSERT_TRUE(redis_backend::pipe_delete_archived(rs(), c, j, false));
    EXPECT_FALSE(exists(key({"archived", j.id})));
    EXPECT_FALSE(zscore(key({"archived", "all"}), j.id));
    // The pointer is gone when it named the deleted job and kept when it named another.
    EXPECT_EQ(exists(pointer), !still_ours);
    EXPECT_TRUE(exists(key({"job_errors", j.id}))) << "kept without the purge-errors flag";
    // The archived document is already gone by now; the repeated delete still succeeds and clears
    // the error list.
    ASSERT_TRUE(redis_backend::pipe_delete_archived(rs(), c, j, true));
    EXPECT_FALSE(exists(key({"job_errors", j.id})));
  }
}

TEST_F(JobStoreTest, SubscriptionJobsFollowTheirStatusThroughTheBacklogIndexes) {
  NewJob in = job();
  // The topic and subscription that select the backlog keys are read from the job's notes.
  in.notes = R"({"topic":"orders","subscription":"billing"})";
  Job j = put_live(in);
  const std::string pending = key({"sub", "orders", "billing", "pending"});
  const std::string running = key({"sub", "orders", "billing", "running"});
  const std::string dead = key({"sub", "orders", "billing", "dead"});
  EXPECT_EQ(zscore(pending, j.id), static_cast<double>(j.created_at));
  redis_backend::Pipeline pipe;
  // The status argument is the one being entered; `j.status` is still Pending here. The call only
  // queues commands, so nothing changes until the pipeline runs.
  redis_backend::backlog_index_commands(rs(), pipe, j, JobStatus::Running);
  auto c = conn();
  ASSERT_TRUE(c.run(pipe));
  EXPECT_FALSE(zscore(pending, j.id));
  EXPECT_EQ(members(running), std::vector<std::string>{j.id});
  j.status = JobStatus::Dead;
  // The archive move updates the backlog indexes itself: naming Running takes the id out of that
  // set, and the new status Dead puts it in the other.
  ASSERT_TRUE(archive(j, JobStatus::Running));
  EXPECT_TRUE(members(running).empty());
  EXPECT_EQ(members(dead), std::vector<std::string>{j.id});
}

TEST_F(JobStoreTest, JobsWithoutATopicPairChangeNoBacklogIndex) {
  // In order: no notes at all, notes that are not JSON, a topic without a subscription, and a
  // subscription that is not a string.
  for (const char* notes : {"", "not json", R"({"topic":"t"})", R"({"topic":"t","subscription":5})"}) {
    Job j = Job::create(job());
    if (*notes) j.notes = notes;
    // A complete pair in the metadata shows that only the notes count.
    j.metadata = R"({"topic":"t","subscription":"s"})";
    redis_backend::Pipeline pipe;
    for (JobStatus s : {JobStatus::Pending, JobStatus::Running, JobStatus::Dead, JobStatus::Complete})
      redis_backend::backlog_index_commands(rs(), pipe, j, s);
    // All four statuses were tried on one pipeline, so a single command queued for any of them
    // would show here.
    EXPECT_TRUE(pipe.empty()) << notes;
  }
}

}  // namespace
}  // namespace orvane::storage::testing
