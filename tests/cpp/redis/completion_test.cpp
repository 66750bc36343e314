// Completion on Redis: the keys the move to Complete leaves, the fence read
// and write that nothing comes between, the unique pointer, the dependents'
// wake-ups, and the script's batch that writes all its completions and
// metrics or none. Which completions hold and what they write is the
// storage suite's (tests/cpp/storage/completion_test.cpp, fencing_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "redis/redis_fixture.hpp"
#include "redis/redis_wire.hpp"
#include "support/bytes.hpp"

namespace orvane::storage::testing {
namespace {

const std::vector<uint8_t> kResult{9, 8, 7};

class CompletionTest : public RedisTest {
 protected:
  std::optional<Job> archived(const std::string& id) {
    auto c = conn();
    auto j = redis_backend::load_archived_job(c, rs(), id);
    EXPECT_TRUE(j);
    return j ? *j : std::nullopt;
  }
  std::optional<Job> live(const std::string& id) {
    auto c = conn();
    auto j = redis_backend::load_job(c, rs(), id);
    EXPECT_TRUE(j);
    return j ? *j : std::nullopt;
  }
  std::vector<MetricEntry> metrics() {
    std::vector<MetricEntry> out;
    for (const std::string& id : zmembers(key({"metrics", "all"}))) {
      auto doc = get(key({"metric", id}));
      EXPECT_TRUE(doc);
      auto m = MetricEntry::from_json(*doc);
      EXPECT_TRUE(m);
      if (m) out.push_back(*m);
    }
    return out;
  }
  static BatchCompletion entry(const Job& j, std::optional<AttemptFence> fence = std::nullopt) {
    return BatchCompletion{j.id, j.task_name, orvane::testing::bytes_of("ok"), 1500, std::move(fence)};
  }
};

TEST_F(CompletionTest, ARunningJobBecomesCompleteInTheArchiveWithItsResult) {
  Job j = enqueue_running(job());
  cmd({"SADD", key({"jobs", "cancel_requested"}), j.id});
  auto done = rs().complete_job(j.id, kResult, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, FenceCheck::Current);
  EXPECT_FALSE(live(j.id));
  auto a = archived(j.id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, JobStatus::Complete);
  EXPECT_EQ(a->result, kResult);
  ASSERT_TRUE(a->completed_at);
  EXPECT_EQ(zscore(key({"archived", "all"}), j.id), static_cast<double>(*a->completed_at));
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
  EXPECT_FALSE(zscore(key({"exec_claims", "by_time"}), j.id));
  EXPECT_TRUE(members(key({"jobs", "status", "1"})).empty());
  EXPECT_TRUE(members(key({"jobs", "cancel_requested"})).empty());
  EXPECT_TRUE(metrics().empty()) << "a single completion leaves the metric to its caller";
}

// The fault this guards against: the fence read and the write were separate
// steps, so a claim taken over in between let the old attempt complete the
// job the new owner is running.
// The common batch reads and writes in one script, which nothing can come
// between; a job with notes goes through the watched transaction, where a
// claim can move between the read and the write.
TEST_F(CompletionTest, AClaimTakenOverBetweenTheFenceReadAndTheWriteSupersedesTheCompletion) {
  NewJob noted = job();
  noted.notes = "kept";
  Job j = enqueue_running(noted, "w1", 7);
  RedisStorage other = open_other();
  std::atomic<bool> fired{false};
  const std::string claim_key = key({"exec_claim", j.id});
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    // The first write of the completion's transaction: the claim moves now.
    if (what == "DEL" && !fired.exchange(true)) {
      auto c = other.pool().get();
      EXPECT_TRUE(c);
      EXPECT_TRUE(c->command({"SET", claim_key, "w2:1.99"}));
    }
    return std::nullopt;
  });
  auto got = rs().complete_job(j.id, kResult, std::nullopt, AttemptFence{"w1", 0, 7});
  rs().pool().set_fault_hook(nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fired);
  EXPECT_EQ(*got, FenceCheck::Superseded);
  ASSERT_TRUE(live(j.id));
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
  EXPECT_EQ(get(claim_key), "w2:1.99");
}

TEST_F(CompletionTest, TheUniquePointerIsReleasedOnlyWhileItNamesTheJob) {
  for (bool ours : {true, false}) {
    NewJob in = job();
    in.unique_key = ours ? "mine" : "taken";
    Job j = enqueue_running(in);
    const std::string pointer = key({"jobs", "unique", "-", *in.unique_key});
    cmd({"SET", pointer, ours ? j.id : "newer"});
    ASSERT_TRUE(rs().complete_job(j.id, std::nullopt, std::nullopt));
    EXPECT_EQ(exists(pointer), !ours);
  }
}

TEST_F(CompletionTest, PendingDependentsAreWokenOncePerQueueAtTheirEarliestTime) {
  const std::string plain_q = key({"notify", "-", "q"});
  const std::string acme_q = key({"notify", "4:acme", "q"});
  const std::string plain_r = key({"notify", "-", "r"});
  Subscriber sub({plain_q, acme_q, plain_r});
  Job root = enqueue_running(job());
  auto dependent = [&](std::string queue, int64_t at, std::optional<std::string> ns = std::nullopt) {
    NewJob in = job(std::move(queue));
    in.scheduled_at = at;
    in.namespace_ = std::move(ns);
    auto j = rs().enqueue(in);
    EXPECT_TRUE(j) << j.error().message();
    // The edge as an enqueue with the dependency writes it (a job of a
    // namespace could not name this root itself).
    cmd({"SADD", key({"job", root.id, "dependents"}), j->id});
    return *j;
  };
  dependent("q", 5000);
  dependent("q", 3000);
  dependent("q", 4000, "acme");
  // Neither a Running nor a vanished nor an unreadable dependent is woken.
  Job running = dependent("r", 10);
  running.status = JobStatus::Running;
  cmd({"SET", key({"job", running.id}), running.to_json()});
  Job gone = dependent("r", 20);
  cmd({"DEL", key({"job", gone.id})});
  Job unreadable = dependent("r", 30);
  cmd({"SET", key({"job", unreadable.id}), "{}"});
  sub.drain(plain_q);  // the enqueues' own wake-ups
  take_logs("");

  ASSERT_TRUE(rs().complete_job(root.id, std::nullopt, std::nullopt));
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sub.drain(plain_q), (Msgs{{plain_q, "3000"}, {acme_q, "4000"}}));
  auto skipped = take_logs("push-dispatch: undecodable dependent skipped for wake: ");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::Warn);
  EXPECT_EQ(skipped[0].target, "orvane_core::storage::redis_backend::jobs::dependents_wake");
}

TEST_F(CompletionTest, AJobWithoutDependentsPublishesNothing) {
  const std::string channel = key({"notify", "-", "default"});
  Job j = enqueue_running(job());
  Subscriber sub({channel});
  ASSERT_TRUE(rs().complete_job(j.id, std::nullopt, std::nullopt));
  EXPECT_TRUE(sub.drain(channel).empty());
}

// The fault: completing a batch one job at a time left its earlier jobs
// done when a later one failed, and the result handler's per-job fallback
// then recorded their metrics a second time. The batch now writes all or
// nothing, so the fallback finds every job as it was.
TEST_F(CompletionTest, AFailedBatchWritesNothingSoItsFallbackRecordsEachMetricOnce) {
  // The script's batch, and the watched transaction's (jobs with notes),
  // each with the command at which its write is made to fail.
  for (const auto& [notes, write] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "EVALSHA"},
                                     std::pair<std::optional<std::string>, std::string>{"kept", "SMEMBERS"}}) {
    SCOPED_TRACE(write);
    NewJob in = job();
    in.notes = notes;
    Job a = enqueue_running(in);
    Job b = enqueue_running(in);
    auto missing = rs().complete_batch(
        {entry(a), BatchCompletion{"gone", "task", std::nullopt, 1, std::nullopt}, entry(b)}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "job not found: gone");
    for (const Job& j : {a, b}) EXPECT_EQ(live(j.id)->status, JobStatus::Running) << "judged before any write";
    rs().pool().set_fault_hook([&write](std::string_view what) -> std::optional<CoreError> {
      if (what.starts_with(write)) return CoreError::redis("injected");
      return std::nullopt;
    });
    auto failed = rs().complete_batch({entry(a), entry(b)}, std::nullopt);
    rs().pool().set_fault_hook(nullptr);
    ASSERT_FALSE(failed);
    for (const Job& j : {a, b}) EXPECT_EQ(live(j.id)->status, JobStatus::Running);
    EXPECT_TRUE(metrics().empty());
    // The result handler's fallback: each job completed alone, its metric
    // recorded by the handler itself.
    for (const Job& j : {a, b}) {
      auto one = rs().complete_job(j.id, kResult, std::nullopt, AttemptFence{"w1", 0, 7});
      ASSERT_TRUE(one);
      EXPECT_EQ(*one, FenceCheck::Current);
    }
    EXPECT_TRUE(metrics().empty());
  }
}

// The script and the watched transaction must leave one layout: a job with
// every index a completion touches (a unique pointer it holds, a debounce
// set, a result expiry, a cancel request, steps, a metric) completed by each,
// the second made to take the transaction by its notes.
TEST_F(CompletionTest, TheScriptAndTheWatchedTransactionLeaveTheSameKeys) {
  std::vector<std::vector<std::string>> layouts;
  std::vector<Job> done;
  for (const std::optional<std::string>& notes : {std::optional<std::string>(), std::optional<std::string>("kept")}) {
    const std::string tag = notes ? "-watched" : "-script";
    NewJob in = job("q" + tag, "t" + tag);
    in.notes = notes;
    in.unique_key = "u" + tag;
    in.debounce_key = "d" + tag;
    in.result_ttl_ms = 60000;
    Job j = enqueue_running(in);
    cmd({"SET", key({"jobs", "unique", "-", *in.unique_key}), j.id});
    cmd({"SADD", key({"jobs", "cancel_requested"}), j.id});
    cmd({"HSET", key({"job_steps", j.id}), "s", "1"});
    auto got = rs().complete_batch({entry(j, AttemptFence{"w1", 0, 7})}, std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::vector<FenceCheck>{FenceCheck::Current});
    auto a = archived(j.id);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->completed_at);
    EXPECT_EQ(zscore(key({"archived", "expiry"}), j.id), static_cast<double>(*a->completed_at + 60000));
    EXPECT_EQ(zscore(key({"archived", "all"}), j.id), static_cast<double>(*a->completed_at));
    EXPECT_EQ(zscore(key({"archived", "by_ns", "-"}), j.id), static_cast<double>(*a->completed_at));
    EXPECT_EQ(std::ranges::count(members(key({"archived", "status", "2"})), j.id), 1);
    EXPECT_EQ(std::ranges::count(members(key({"archived", "by_queue", in.queue})), j.id), 1);
    // The listings' order of the archive: by its creation time, under its status.
    EXPECT_EQ(zscore(key({"archived", "by_created", "2"}), j.id), static_cast<double>(a->created_at));
    for (const std::string& gone : {key({"jobs", "all"}), key({"exec_claims", "by_time"})})
      EXPECT_FALSE(zscore(gone, j.id)) << gone;
    std::vector<std::string> layout;
    for (std::string k : all_keys()) {
      if (k.find(j.id) == std::string::npos && !k.ends_with(tag)) continue;
      for (size_t at; (at = k.find(j.id)) != std::string::npos;) k.replace(at, j.id.size(), "<id>");
      layout.push_back(k.substr(0, k.size() - (k.ends_with(tag) ? tag.size() : 0)));
    }
    std::ranges::sort(layout);
    layouts.push_back(std::move(layout));
    a->notes.reset();
    a->unique_key.reset();
    a->debounce_key.reset();
    done.push_back(std::move(*a));
  }
  EXPECT_EQ(layouts[0], layouts[1]);
  EXPECT_EQ(layouts[0], (std::vector<std::string>{"archived:<id>", "archived:by_queue:q", "metrics:by_task:t"}))
      << "of the job's own keys only its archived document and the indexes it entered stay";
  EXPECT_EQ(done[0].status, JobStatus::Complete);
  EXPECT_EQ(done[0].result, done[1].result);
  EXPECT_EQ(done[0].started_at.has_value(), done[1].started_at.has_value());
  EXPECT_EQ(metrics().size(), 2u);
}

TEST_F(CompletionTest, ABatchWakesTheDependentsOfAllItsJobs) {
  const std::string channel = key({"notify", "-", "next"});
  Job a = enqueue_running(job());
  Job b = enqueue_running(job());
  NewJob in = job("next");
  in.scheduled_at = 777;
  in.depends_on = {a.id, b.id};
  ASSERT_TRUE(rs().enqueue(in));
  Subscriber sub({channel});
  ASSERT_TRUE(rs().complete_batch({entry(a), entry(b)}, std::nullopt));
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sub.drain(channel), (Msgs{{channel, "777"}})) << "a dependent shared by two jobs is woken once";
}

// The batch's moves go one command a key for all its jobs: each job must
// still leave exactly its own live keys and enter its own archived ones,
// and a job the batch judged superseded, though it shares those keys, must
// keep every one of its live keys.
TEST_F(CompletionTest, ABatchOverSeveralQueuesAndTasksMovesEachJobUnderItsOwnKeysOnly) {
  std::vector<Job> jobs;
  for (const auto& [queue, task] : std::vector<std::pair<std::string, std::string>>{
           {"q1", "t1"}, {"q1", "t2"}, {"q2", "t1"}, {"q2", "t2"}, {"q1", "t1"}}) {
    NewJob in = job(queue, task);
    if (jobs.size() == 1) in.debounce_key = "d";
    if (jobs.size() == 2) in.result_ttl_ms = 60000;
    jobs.push_back(enqueue_running(in));
  }
  const Job& kept = jobs[4];
  std::vector<BatchCompletion> batch;
  for (size_t i = 0; i < jobs.size(); ++i) {
    batch.push_back(entry(jobs[i], AttemptFence{i == 4 ? "someone-else" : "w1", 0, 7}));
  }
  batch.push_back(entry(jobs[0], AttemptFence{"w1", 0, 7}));  // listed twice: the second is no longer Running
  auto got = rs().complete_batch(batch, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  using F = FenceCheck;
  EXPECT_EQ(*got, (std::vector<F>{F::Current, F::Current, F::Current, F::Current, F::Superseded, F::Superseded}));

  for (size_t i = 0; i < 4; ++i) {
    const Job& j = jobs[i];
    SCOPED_TRACE(j.queue + "/" + j.task_name);
    auto a = archived(j.id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, JobStatus::Complete);
    EXPECT_FALSE(exists(key({"job", j.id})));
    EXPECT_FALSE(exists(key({"exec_claim", j.id})));
    for (const std::string& set : {key({"jobs", "status", "1"}), key({"jobs", "by_queue", j.queue}),
                                   key({"jobs", "by_task", j.task_name}), key({"jobs", "by_ns", "-"})})
      EXPECT_EQ(std::ranges::count(members(set), j.id), 0) << set;
    for (const std::string& zset : {key({"jobs", "all"}), key({"exec_claims", "by_time"})})
      EXPECT_FALSE(zscore(zset, j.id)) << zset;
    EXPECT_EQ(std::ranges::count(members(key({"archived", "by_queue", j.queue})), j.id), 1);
    EXPECT_EQ(std::ranges::count(members(key({"archived", "by_queue", j.queue == "q1" ? "q2" : "q1"})), j.id), 0);
    EXPECT_EQ(zscore(key({"archived", "all"}), j.id), static_cast<double>(*a->completed_at));
    EXPECT_EQ(zscore(key({"archived", "expiry"}), j.id),
              i == 2 ? std::optional<double>(*a->completed_at + 60000) : std::nullopt);
  }
  EXPECT_TRUE(zmembers(key({"jobs", "debounce", "-", "d"})).empty());
  EXPECT_EQ(members(key({"archived", "status", "2"})).size(), 4u);
  EXPECT_EQ(zmembers(key({"metrics", "by_task", "t1"})).size(), 2u);
  EXPECT_EQ(zmembers(key({"metrics", "by_task", "t2"})).size(), 2u);

  EXPECT_EQ(live(kept.id), kept) << "the superseded job is untouched";
  EXPECT_EQ(members(key({"jobs", "status", "1"})), std::vector<std::string>{kept.id});
  EXPECT_EQ(members(key({"jobs", "by_queue", "q1"})), std::vector<std::string>{kept.id});
  EXPECT_EQ(members(key({"jobs", "by_task", "t1"})), std::vector<std::string>{kept.id});
  EXPECT_EQ(zmembers(key({"jobs", "all"})), std::vector<std::string>{kept.id});
  EXPECT_EQ(zmembers(key({"exec_claims", "by_time"})), std::vector<std::string>{kept.id});
  EXPECT_TRUE(exists(key({"exec_claim", kept.id})));
  EXPECT_FALSE(archived(kept.id));
}

// The claim and the completion read a document's fields from its text and
// decode it only when the text does not serve: names that JSON escapes (a
// quote, a backslash) take the decoder, and strings whose text looks like
// fields ("status", "queue" inside the metadata) must not be read as the
// job's own. Each job must run the whole way under its own keys.
TEST_F(CompletionTest, DocumentsWithEscapedNamesOrFieldLikeTextAreClaimedAndCompletedUnderTheirOwnKeys) {
  struct Case {
    std::string queue, task, unique, debounce;
    std::optional<std::string> metadata;
  };
  const std::vector<Case> cases = {
      {"plain", "t", "u1", "d1", std::nullopt},
      {"q\"uote", "t\\back", "u\"2", "d\\2", std::nullopt},
      {"caf\xc3\xa9", "t\xc3\xa9", "u3", "d3", std::nullopt},
      {"mimic", "t4", "u4", "d4",
       std::string(R"({"status":"Pending","queue":"other","namespace":"x","started_at":null,"result":null})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    NewJob in = job(c.queue, c.task);
    in.unique_key = c.unique;
    in.debounce_key = c.debounce;
    in.metadata = c.metadata;
    auto enqueued = rs().enqueue(in);
    ASSERT_TRUE(enqueued) << enqueued.error().message();
    const std::string id = enqueued->id;
    cmd({"SET", key({"jobs", "unique", "-", c.unique}), id});
    cmd({"ZADD", key({"jobs", "debounce", "-", c.debounce}), "1", id});
    const int64_t at = now_ms();
    auto got = rs().claim_batch({c.queue}, at, std::nullopt, 10, {}, std::string_view("w1"));
    const int64_t after = now_ms();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->claimed.size(), 1u);
    const Job& claimed = got->claimed.front();
    EXPECT_EQ(claimed.id, id);
    EXPECT_EQ(claimed.status, JobStatus::Running);
    // Dated when the script ran (the server's clock): within the call.
    ASSERT_TRUE(claimed.started_at.has_value());
    EXPECT_GE(*claimed.started_at, at);
    EXPECT_LE(*claimed.started_at, after);
    EXPECT_EQ(claimed.metadata, c.metadata);
    EXPECT_EQ(live(id), claimed) << "the stored document is the one the claim returned";
    EXPECT_TRUE(zmembers(key({"jobs", "debounce", "-", c.debounce})).empty());

    BatchCompletion done{id, c.task, orvane::testing::bytes_of("ok"), 1500, AttemptFence{"w1", 0, got->epochs.front()}};
    auto verdicts = rs().complete_batch({done}, std::nullopt);
    ASSERT_TRUE(verdicts) << verdicts.error().message();
    EXPECT_EQ(*verdicts, std::vector<FenceCheck>{FenceCheck::Current});
    auto a = archived(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, JobStatus::Complete);
    EXPECT_EQ(a->result, std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(a->queue, c.queue);
    EXPECT_EQ(a->metadata, c.metadata);
    EXPECT_FALSE(exists(key({"job", id})));
    EXPECT_FALSE(exists(key({"jobs", "unique", "-", c.unique}))) << "the pointer named the job";
    for (const std::string& set : {key({"jobs", "status", "1"}), key({"jobs", "by_queue", c.queue}),
                                   key({"jobs", "by_task", c.task}), key({"jobs", "by_ns", "-"})})
      EXPECT_EQ(std::ranges::count(members(set), id), 0) << set;
    EXPECT_EQ(members(key({"archived", "by_queue", c.queue})), std::vector<std::string>{id});
    EXPECT_EQ(zmembers(key({"metrics", "by_task", c.task})).size(), 1u);
  }
  EXPECT_FALSE(exists(key({"archived", "by_queue", "other"})));
}

// The completion of jobs this handle claimed compares the stored texts with
// the ones the claim wrote and moves the jobs without reading them; what
// happened to a job between its claim and its completion must send the
// batch to the script that reads them, and its verdicts and writes must be
// that script's. The EVALSHA digests show which scripts ran: one when the
// texts still held, the claimed one and then the reading one otherwise.
TEST_F(CompletionTest, AJobChangedBetweenItsClaimAndItsCompletionIsJudgedByItsStoredDocument) {
  using Ours = std::optional<std::vector<uint8_t>>;
  const Ours ok = std::vector<uint8_t>{'o', 'k'};
  const Ours theirs = std::vector<uint8_t>{'x'};
  struct Case {
    std::string name;
    std::function<void(RedisStorage&, const Job&)> meanwhile;
    FenceCheck verdict;
    size_t scripts;
    std::optional<JobStatus> live_status;  // none: archived, with `result`
    Ours result;
    std::optional<int32_t> progress;
  };
  const std::vector<Case> cases = {
      {"nothing", [](RedisStorage&, const Job&) {}, FenceCheck::Current, 1, std::nullopt, ok, std::nullopt},
      {"its progress was written",
       [](RedisStorage& s, const Job& j) { ASSERT_TRUE(s.update_progress(j.id, 40, std::nullopt)); },
       FenceCheck::Current, 2, std::nullopt, ok, 40},
      {"its cancellation was requested",
       [](RedisStorage& s, const Job& j) { ASSERT_TRUE(s.request_cancel(j.id, std::nullopt)); }, FenceCheck::Current, 2,
       std::nullopt, ok, std::nullopt},
      {"its claim was taken over",
       [this](RedisStorage&, const Job& j) { cmd({"SET", key({"exec_claim", j.id}), "w2:1.99"}); },
       FenceCheck::Superseded, 2, JobStatus::Running, std::nullopt, std::nullopt},
      {"it was put back to Pending",
       [](RedisStorage& s, const Job& j) {
         ASSERT_TRUE(s.clear_execution_claim(j.id, std::nullopt));
         ASSERT_TRUE(s.reschedule(j.id, now_ms() + 60000, std::nullopt));
       },
       FenceCheck::Superseded, 2, JobStatus::Pending, std::nullopt, std::nullopt},
      {"another completion archived it",
       [&](RedisStorage& s, const Job& j) { ASSERT_TRUE(s.complete_job(j.id, theirs, std::nullopt)); },
       FenceCheck::Superseded, 2, std::nullopt, theirs, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "changed-" + std::to_string(&c - cases.data());
    auto enqueued = rs().enqueue(job(queue, queue));
    ASSERT_TRUE(enqueued) << enqueued.error().message();
    auto got = rs().claim_batch({queue}, now_ms(), std::nullopt, 4, {}, std::string_view("w1"));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->claimed.size(), 1u);
    const Job& j = got->claimed.front();
    RedisStorage other = open_other();
    c.meanwhile(other, j);
    const std::optional<std::string> before = get(key({"job", j.id}));
    std::vector<std::string> scripts;
    rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
      if (what.starts_with("EVALSHA ")) scripts.emplace_back(what);
      return std::nullopt;
    });
    auto verdicts = rs().complete_batch({entry(j, AttemptFence{"w1", 0, got->epochs.front()})}, std::nullopt);
    rs().pool().set_fault_hook(nullptr);
    ASSERT_TRUE(verdicts) << verdicts.error().message();
    EXPECT_EQ(*verdicts, std::vector<FenceCheck>{c.verdict});
    ASSERT_EQ(scripts.size(), c.scripts);
    if (scripts.size() == 2) {
      EXPECT_NE(scripts[0], scripts[1]);
    }
    auto a = archived(j.id);
    if (c.live_status) {
      EXPECT_EQ(get(key({"job", j.id})), before) << "a superseded completion writes nothing";
      EXPECT_EQ(live(j.id)->status, *c.live_status);
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, JobStatus::Complete);
    EXPECT_EQ(a->result, c.result);
    EXPECT_EQ(a->progress, c.progress) << "the completed document is the stored one, patched";
    EXPECT_EQ(a->started_at, j.started_at);
    EXPECT_FALSE(exists(key({"job", j.id})));
    EXPECT_FALSE(exists(key({"exec_claim", j.id})));
    EXPECT_EQ(std::ranges::count(members(key({"jobs", "cancel_requested"})), j.id), 0);
    EXPECT_EQ(zscore(key({"archived", "all"}), j.id), static_cast<double>(*a->completed_at));
    EXPECT_EQ(members(key({"archived", "by_queue", queue})), std::vector<std::string>{j.id});
    EXPECT_EQ(zmembers(key({"metrics", "by_task", queue})).size(), c.verdict == FenceCheck::Current ? 1u : 0u);
  }
}

// One changed job sends its whole batch to the reading script, which must
// complete the unchanged jobs as well, each once.
TEST_F(CompletionTest, ABatchWithOneChangedJobCompletesEveryJobOnce) {
  ASSERT_TRUE(rs().enqueue_batch({job("mixed"), job("mixed"), job("mixed")}));
  auto got = rs().claim_batch({"mixed"}, now_ms(), std::nullopt, 3, {}, std::string_view("w1"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->claimed.size(), 3u);
  ASSERT_TRUE(rs().update_progress(got->claimed[1].id, 5, std::nullopt));
  std::vector<BatchCompletion> batch;
  for (size_t i = 0; i < 3; ++i) batch.push_back(entry(got->claimed[i], AttemptFence{"w1", 0, got->epochs[i]}));
  auto done = rs().complete_batch(batch, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, std::vector<FenceCheck>(3, FenceCheck::Current));
  EXPECT_EQ(members(key({"archived", "status", "2"})).size(), 3u);
  EXPECT_EQ(members(key({"archived", "by_queue", "mixed"})).size(), 3u);
  EXPECT_EQ(zmembers(key({"metrics", "all"})).size(), 3u);
  EXPECT_TRUE(members(key({"jobs", "status", "1"})).empty());
  EXPECT_EQ(archived(got->claimed[1].id)->progress, 5);
}

// A single completion carries no metric: the claimed path's entries are
// then one key and two arguments shorter, and each must still land where
// it belongs.
TEST_F(CompletionTest, ASingleCompletionOfClaimedJobsMovesEachWithoutAMetric) {
  ASSERT_TRUE(rs().enqueue_batch({job("single"), job("single")}));
  auto got = rs().claim_batch({"single"}, now_ms(), std::nullopt, 2, {}, std::string_view("w1"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->claimed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Job& j = got->claimed[i];
    size_t scripts = 0;
    rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
      if (what.starts_with("EVALSHA ")) ++scripts;
      return std::nullopt;
    });
    auto done = rs().complete_job(j.id, kResult, std::nullopt, AttemptFence{"w1", 0, got->epochs[i]});
    rs().pool().set_fault_hook(nullptr);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, FenceCheck::Current);
    EXPECT_EQ(scripts, 1u);
    auto a = archived(j.id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, JobStatus::Complete);
    EXPECT_EQ(a->result, kResult);
    EXPECT_EQ(zscore(key({"archived", "all"}), j.id), static_cast<double>(*a->completed_at));
    EXPECT_FALSE(exists(key({"exec_claim", j.id})));
    EXPECT_EQ(std::ranges::count(members(key({"archived", "by_queue", "single"})), j.id), 1);
    EXPECT_EQ(std::ranges::count(members(key({"jobs", "by_queue", "single"})), j.id), 0);
  }
  EXPECT_EQ(members(key({"jobs", "status", "1"})), std::vector<std::string>{});
  EXPECT_TRUE(metrics().empty());
}

// A job claimed again by the same handle (requeued, then claimed under a
// new epoch) keeps only its newest claim's texts: the earlier attempt's
// completion is superseded, the current one completes.
TEST_F(CompletionTest, OnlyTheLatestClaimOfAJobCompletesIt) {
  ASSERT_TRUE(rs().enqueue(job("again")));
  auto first = rs().claim_batch({"again"}, now_ms(), std::nullopt, 1, {}, std::string_view("w1"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->claimed.size(), 1u);
  const Job& j = first->claimed.front();
  ASSERT_TRUE(rs().clear_execution_claim(j.id, std::nullopt));
  ASSERT_TRUE(rs().reschedule(j.id, now_ms(), std::nullopt));
  auto second = rs().claim_batch({"again"}, now_ms(), std::nullopt, 1, {}, std::string_view("w1"));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->claimed.size(), 1u);
  ASSERT_NE(first->epochs.front(), second->epochs.front());
  auto stale = rs().complete_batch({entry(j, AttemptFence{"w1", 0, first->epochs.front()})}, std::nullopt);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, std::vector<FenceCheck>{FenceCheck::Superseded});
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
  auto current = rs().complete_batch({entry(j, AttemptFence{"w1", 0, second->epochs.front()})}, std::nullopt);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, std::vector<FenceCheck>{FenceCheck::Current});
  EXPECT_EQ(archived(j.id)->status, JobStatus::Complete);
}

// A batch larger than the parts the script sends its reads and writes in
// (a thousand members a command) completes whole, with one metric a job and
// the dependents of every part.
TEST_F(CompletionTest, ABatchOfMoreJobsThanOneCommandCarriesCompletesThemAll) {
  constexpr size_t kJobs = 1100;
  std::vector<NewJob> inputs(kJobs, job("bulk"));
  auto enqueued = rs().enqueue_batch(inputs);
  ASSERT_TRUE(enqueued) << enqueued.error().message();
  NewJob last = job("next");
  last.depends_on = {enqueued->front().id, enqueued->back().id};
  auto dependent = rs().enqueue(last);
  ASSERT_TRUE(dependent);
  std::vector<BatchCompletion> batch;
  while (batch.size() < kJobs) {
    auto got = rs().claim_batch({"bulk"}, now_ms(), std::nullopt, 400, {}, std::string_view("w1"));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(got->claimed.empty());
    for (size_t i = 0; i < got->claimed.size(); ++i)
      batch.push_back(entry(got->claimed[i], AttemptFence{"w1", 0, got->epochs[i]}));
  }
  Subscriber sub({key({"notify", "-", "next"})});
  auto done = rs().complete_batch(batch, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(std::ranges::count(*done, FenceCheck::Current), static_cast<long>(kJobs));
  EXPECT_TRUE(members(key({"jobs", "status", "1"})).empty());
  EXPECT_EQ(members(key({"archived", "status", "2"})).size(), kJobs);
  EXPECT_EQ(zmembers(key({"archived", "all"})).size(), kJobs);
  EXPECT_EQ(zmembers(key({"metrics", "all"})).size(), kJobs);
  EXPECT_EQ(zmembers(key({"jobs", "all"})), std::vector<std::string>{dependent->id});
  EXPECT_EQ(sub.drain(key({"notify", "-", "next"})).size(), 1u) << "the dependent of the first and the last job";
}

}  // namespace
}  // namespace orvane::storage::testing
