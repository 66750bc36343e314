// Job control through the facade, read back through the facade, on every
// backend: unique and debounced enqueue, cancelling a Pending job, flagging
// a Running one, requeueing a stuck one, and the bulk take-outs (revoke,
// purge, expiry), each scoped to the caller's namespace when one is given.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

const std::optional<std::string> kA = std::string("a");
const std::optional<std::string> kB = std::string("b");

// Helpers that bring jobs into a known state through the facade and read them back the same way. A
// test normally keeps the id of a job and asks for its current state with read() or status(),
// because the Job values it holds are snapshots.
class JobControlTest : public StorageTest {
 protected:
  using StorageTest::enqueue;
  // The job as the facade reads it (live or archived); fails without one.
  Job read(const std::string& id) const {
    // Read without a namespace, so a job is found whichever one it belongs to. When the job is
    // missing the failure is recorded and an empty Job is returned, so the test carries on without
    // touching an absent value.
    auto j = st().get_job(id, std::nullopt);
    EXPECT_TRUE(j) << j.error().message();
    EXPECT_TRUE(j && *j) << "no job " << id;
    return j && *j ? **j : Job{};
  }
  JobStatus status(const std::string& id) const { return read(id).status; }
  // Scheduled a second in the past, so the job is due at once and a claim can take it without
  // waiting.
  Job enqueue_in(const std::string& queue, const std::optional<std::string>& ns, std::string task = "task") const {
    NewJob j = job(queue, std::move(task));
    j.namespace_ = ns;
    j.scheduled_at = now_ms() - 1000;
    return enqueue(j);
  }
  // A job of `ns` moved to Running by a claim.
  Job running_in(const std::string& queue, const std::optional<std::string>& ns) const {
    // The claim takes every due job of the queue and must find exactly one, so call this before
    // adding other due jobs to the same queue and namespace. Earlier jobs that are already Running
    // do not count. The Job returned was read before the claim and still holds the old state: use
    // its id.
    Job j = enqueue_in(queue, ns);
    auto claimed = claim_all(queue, ns);
    EXPECT_EQ(claimed.size(), 1u);
    return j;
  }
  // Calls that leave the key at its default share "d" and so meet the same job. Pass another key
  // to get a separate one.
  static NewJob keyed(std::string key = "d") {
    NewJob j = job();
    j.debounce_key = std::move(key);
    return j;
  }
  // Sends a batch of one and unwraps its only job. A refusal is handed on as the error, so tests
  // can check its message.
  Result<Job> debounce(NewJob j, DebounceOptions o) const {
    auto out = st().enqueue_debounced(o, {std::move(j)});
    ORVANE_TRY(out);
    return out->front();
  }
};

TEST_P(JobControlTest, AUniqueKeyHasOneActiveHolderPerNamespace) {
  NewJob in = job();
  in.unique_key = "k";
  // Due already, so that claim_all() below can move the holder to Running.
  in.scheduled_at = now_ms() - 1000;
  ORVANE_ARRANGE(first, st().enqueue_unique({in}));
  // The flag of each pair is true when an existing job was returned and false when a new one was
  // stored.
  EXPECT_FALSE(first.front().second);
  const std::string holder = first.front().first.id;

  auto pending_again = st().enqueue_unique({in});
  ASSERT_TRUE(pending_again) << pending_again.error().message();
  EXPECT_TRUE(pending_again->front().second);
  EXPECT_EQ(pending_again->front().first.id, holder);

  // A claim does not release the key: the holder counts as active while Pending and while Running,
  // and the repeated enqueue returns it in its current state.
  ASSERT_EQ(claim_all().size(), 1u);
  auto running_again = st().enqueue_unique({in});
  ASSERT_TRUE(running_again);
  EXPECT_TRUE(running_again->front().second);
  EXPECT_EQ(running_again->front().first.id, holder);
  EXPECT_EQ(running_again->front().first.status, JobStatus::Running);

  // The same key in another namespace does not clash, so a new job is stored.
  NewJob other = in;
  other.namespace_ = "other";
  auto elsewhere = st().enqueue_unique({other});
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->front().second);
  EXPECT_NE(elsewhere->front().first.id, holder);

  // Without a key the unique enqueue is the plain one.
  auto plain = st().enqueue_unique({job()});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->front().second);
}

TEST_P(JobControlTest, ACancelledHolderFreesItsUniqueKey) {
  NewJob in = job();
  in.unique_key = "k";
  ORVANE_ARRANGE(first, st().enqueue_unique({in}));
  // Cancelling ends the holder's claim on the key, so the same input is stored as a new job next
  // time. The third enqueue then shows that the key has passed to that job.
  auto cancelled = st().cancel_job(first.front().first.id, std::nullopt);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  ASSERT_TRUE(cancelled->first);
  auto next = st().enqueue_unique({in});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(next->front().second);
  EXPECT_NE(next->front().first.id, first.front().first.id);
  auto held = st().enqueue_unique({in});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->front().first.id, next->front().first.id) << "the new job holds the key";
}

TEST_P(JobControlTest, AUniqueEnqueueRefusedByItsDependencyTakesNoKey) {
  NewJob in = job();
  in.unique_key = "k";
  // The missing dependency makes the whole enqueue fail. If the key had been taken before that
  // check and kept, the second enqueue would not be able to store its job.
  in.depends_on = {"no-such-job"};
  auto refused = st().enqueue_unique({in});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::DependencyNotFound);
  in.depends_on.clear();
  auto free = st().enqueue_unique({in});
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_FALSE(free->front().second);
}

TEST_P(JobControlTest, AUniqueBatchPairsARepeatedKeyWithItsFirstInputsJob) {
  // The first two inputs get the same key and the third gets none. The output keeps one pair per
  // input, in input order: a new job, the first job again marked as existing, and another new job.
  std::vector<NewJob> in = {job(), job(), job()};
  in[0].unique_key = "k";
  in[1].unique_key = "k";
  ORVANE_ARRANGE(out, st().enqueue_unique_batch(in));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].second);
  EXPECT_TRUE(out[1].second);
  EXPECT_EQ(out[1].first.id, out[0].first.id);
  EXPECT_FALSE(out[2].second);
  EXPECT_NE(out[2].first.id, out[0].first.id);
}

// The fault this guards against on Redis: the plain and batch enqueues
// ignored unique keys, so a batch could store a second live job under a key
// that a live job held.
TEST_P(JobControlTest, PlainAndBatchEnqueuesOfAHeldUniqueKeyWriteNothing) {
  NewJob held = job();
  held.unique_key = "held";
  ORVANE_ARRANGE(holder, st().enqueue_unique({held}));
  NewJob free = job();
  free.unique_key = "free";
  // Drops the jobs and keeps only the outcome, so that calls on different enqueue functions fit in
  // one table.
  auto status_of = [](const Result<std::vector<Job>>& r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The second case puts a job without a key ahead of the held one, so it also shows that a batch
  // is all or nothing. The third repeats a key that no stored job holds, so the clash arises
  // inside the batch itself.
  struct Case {
    const char* name;
    std::function<Status()> run;
  } cases[] = {
      {"enqueue", [&] { return status_of(st().enqueue({held})); }},
      {"enqueue_batch", [&] { return status_of(st().enqueue_batch({job(), held})); }},
      {"enqueue_batch repeating a key", [&] { return status_of(st().enqueue_batch({free, free})); }},
  };
  for (const Case& c : cases) {
    auto out = c.run();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().code(), ErrorCode::Database) << c.name;
    EXPECT_EQ(out.error().db_kind(), DbErrorKind::UniqueViolation) << c.name;
  }
  auto stats = st().stats(std::nullopt);
  ASSERT_TRUE(stats) << stats.error().message();
  // Only the holder from the setup is counted. One more would mean that the keyless job of the
  // mixed batch or the first of the two "free" jobs had been kept.
  EXPECT_EQ(stats->pending, 1) << "a refused enqueue wrote a job";
  // A free key is taken by the plain enqueue, and then held.
  ASSERT_TRUE(st().enqueue({free}));
  auto again = st().enqueue_unique({free});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->front().second);
  EXPECT_NE(again->front().first.id, holder.front().first.id);
}

TEST_P(JobControlTest, ADebouncedBurstSlidesOneJobWithinItsMaximumWait) {
  // A delay of 1000 ms after each call, held to at most 5000 ms after the job was created.
  DebounceOptions o{1000, 5000, false, std::nullopt};
  ORVANE_ARRANGE(first, debounce(keyed(), o));
  EXPECT_EQ(first.scheduled_at, first.created_at + 1000);

  // The store reads its own clock during the call, so the new time can only be bracketed: it lies
  // between `before` + 1000 and `after` + 1000.
  const int64_t before = now_ms();
  auto second = debounce(keyed(), o);
  const int64_t after = now_ms();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first.id);
  EXPECT_GE(second->scheduled_at, before + 1000);
  EXPECT_LE(second->scheduled_at, after + 1000);
  EXPECT_EQ(read(first.id).scheduled_at, second->scheduled_at);

  // Created long ago: the slide stops at created_at + max_wait.
  backend().set_created_at(first.id, first.created_at - 4500);
  auto third = debounce(keyed(), o);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->id, first.id);
  // The plain slide would give at least created_at + 1000. The cap is (created_at - 4500) + 5000,
  // which is created_at + 500, so the cap wins and the exact time is known.
  EXPECT_EQ(third->scheduled_at, first.created_at - 4500 + 5000);
}

TEST_P(JobControlTest, ASlideReplacesOnlyThePayloadAndOnlyWhenAsked) {
  NewJob a = keyed();
  a.priority = 1;
  ORVANE_ARRANGE(first, debounce(a, {1000, 1000, false, std::nullopt}));
  // Same key as `a`, so it slides that job, but with another payload and priority to show which of
  // them are carried over.
  NewJob b = keyed();
  b.payload = {9};
  b.priority = 5;
  auto kept = debounce(b, {1000, 1000, false, std::nullopt});
  ASSERT_TRUE(kept);
  // Still the payload that job() gives by default, because replacing was not asked for.
  EXPECT_EQ(kept->payload, (std::vector<uint8_t>{1, 2, 3}));
  auto replaced = debounce(b, {1000, 1000, true, std::nullopt});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->id, first.id);
  EXPECT_EQ(replaced->payload, (std::vector<uint8_t>{9}));
  // Even when the payload is replaced the priority stays at the 1 of the first enqueue, not the 5
  // of the later one.
  EXPECT_EQ(replaced->priority, 1);
  EXPECT_EQ(read(first.id).payload, (std::vector<uint8_t>{9}));
}

TEST_P(JobControlTest, AClaimedDebounceTargetIsPassedOverForANewJob) {
  // The shortest delay, so that the job soon falls due and can be claimed.
  DebounceOptions o{1, 1, false, std::nullopt};
  ORVANE_ARRANGE(first, debounce(keyed(), o));
  // Due a millisecond after it was made: wait for that, then claim it.
  while (now_ms() <= first.scheduled_at) {
  }
  ASSERT_EQ(claim_all().size(), 1u);
  // Only a Pending job can be slid. The first one is Running and keeps its state, so the same key
  // leads to a second job.
  auto second = debounce(keyed(), o);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->id, first.id);
  EXPECT_EQ(status(first.id), JobStatus::Running);
  EXPECT_EQ(status(second->id), JobStatus::Pending);
}

TEST_P(JobControlTest, MaxPendingCapsDebouncedInsertsButNeverSlides) {
  // A cap of 0 refuses even the first insert, since 0 pending already reaches it. Nothing is
  // stored, so the next call still starts from an empty queue.
  auto refused = debounce(keyed(), {1000, 1000, false, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "queue 'default' is full: 0 pending >= max_pending 0");
  ASSERT_TRUE(debounce(keyed(), {1000, 1000, false, std::nullopt}));
  EXPECT_TRUE(debounce(keyed(), {1000, 1000, false, 0})) << "a slide adds no Pending job";
  // Another key would need an insert. The job under "d" is the one Pending job, and 1 >= 1 refuses
  // it.
  auto other_key = debounce(keyed("e"), {1000, 1000, false, 1});
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(), "queue 'default' is full: 1 pending >= max_pending 1");

  // With a namespace the cap counts that namespace's Pending jobs.
  NewJob in_a = keyed("a-key");
  in_a.namespace_ = "a";
  EXPECT_TRUE(debounce(in_a, {1000, 1000, false, 1})) << "jobs without a namespace counted against a's cap";
  in_a.debounce_key = "a-other";
  auto full = debounce(in_a, {1000, 1000, false, 1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "queue 'default' is full: 1 pending >= max_pending 1");
  // Two are Pending by now, one without a namespace and one in "a". An unscoped insert counts
  // both, so a cap of 2 is already reached.
  auto everyone = debounce(keyed("plain"), {1000, 1000, false, 2});
  ASSERT_FALSE(everyone) << "without a namespace the cap counts every namespace";
  EXPECT_EQ(everyone.error().message(), "queue 'default' is full: 2 pending >= max_pending 2");
}

TEST_P(JobControlTest, CancelTakesAPendingJobAndItsPendingDependentsOnly) {
  Job root = enqueue_in("q", std::nullopt);
  // A chain in which the grandchild depends on the root only through the child, so the cancel has
  // to follow dependencies further than one step.
  Job child = enqueue("q", {root.id});
  Job grandchild = enqueue("q", {child.id});
  // Claimed from a queue of its own: the root is due as well, and a claim on "q" would have taken
  // it.
  Job running = running_in("busy", std::nullopt);

  ORVANE_ARRANGE(done, st().cancel_job(root.id, std::nullopt));
  EXPECT_TRUE(done.first);
  // The second part lists the dependents taken along, nearest first. The root is not among them.
  ASSERT_EQ(done.second.size(), 2u);
  EXPECT_EQ(done.second[0].id, child.id);
  EXPECT_EQ(done.second[1].id, grandchild.id);
  EXPECT_EQ(status(root.id), JobStatus::Cancelled);
  // The error names the job whose cancel started it all, not the child on which the grandchild
  // directly depends.
  EXPECT_EQ(read(grandchild.id).error, "dependency cancelled: " + root.id);
  EXPECT_TRUE(read(root.id).completed_at.has_value());

  // None of these is an error: the call succeeds, reports false and lists no dependents. The jobs
  // for the last two rows are stored while the table is built, and refused[3] is read by position
  // below, so new rows belong at the end.
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> ns;
  } refused[] = {
      {"a Running job", running.id, std::nullopt},
      {"a job already cancelled", root.id, std::nullopt},
      {"an unknown id", "no-such-job", std::nullopt},
      {"a job of another namespace", enqueue_in("q", kB).id, kA},
      {"a job without a namespace, asked within one", enqueue_in("q", std::nullopt).id, kA},
  };
  for (const Case& c : refused) {
    auto out = st().cancel_job(c.id, c.ns);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_FALSE(out->first) << c.name;
    EXPECT_TRUE(out->second.empty()) << c.name;
  }
  EXPECT_EQ(status(running.id), JobStatus::Running);
  EXPECT_EQ(status(refused[3].id), JobStatus::Pending);
}

// A request only sets a flag for the worker to notice. The job stays Running, and a Pending job is
// left unflagged because it can be cancelled outright with cancel_job.
TEST_P(JobControlTest, ACancelRequestFlagsOnlyARunningJobOfTheNamespace) {
  Job running = running_in("q", kA);
  Job pending = enqueue_in("p", kA);
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> ns;
    // What request_cancel must return: true only if this call found a Running job in the given
    // namespace.
    bool flagged;
  } cases[] = {
      {"a Pending job", pending.id, kA, false},
      {"an unknown id", "no-such-job", std::nullopt, false},
      {"another namespace", running.id, kB, false},
      {"the Running job", running.id, kA, true},
  };
  for (const Case& c : cases) {
    auto out = st().request_cancel(c.id, c.ns);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, c.flagged) << c.name;
  }
  EXPECT_TRUE(read(running.id).cancel_requested);
  EXPECT_FALSE(read(pending.id).cancel_requested);
  auto asked = st().is_cancel_requested(running.id, kA);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(*asked);
  EXPECT_EQ(status(running.id), JobStatus::Running);
}

TEST_P(JobControlTest, RequeueReturnsARunningJobOfTheNamespaceToPending) {
  Job a = running_in("qa", kA);
  Job b = running_in("qb", kB);
  Job none = running_in("qn", std::nullopt);
  // Flagged first, so that the check after the requeue can show the flag being cleared. Left set,
  // it would carry over to the next run.
  ASSERT_TRUE(st().request_cancel(a.id, kA).value_or(false));

  // A job without a namespace is as foreign to "a" as one of "b": a scoped call matches its own
  // namespace only.
  for (const std::string& foreign : {b.id, none.id}) {
    auto r = st().requeue_job(foreign, now_ms(), kA);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r) << "a foreign job was requeued";
    EXPECT_EQ(status(foreign), JobStatus::Running);
  }

  // Slightly in the past, so the job is due at once, and different from the current time, so the
  // check shows that the given time was stored.
  const int64_t run_at = now_ms() - 3;
  ORVANE_ARRANGE(requeued, st().requeue_job(a.id, run_at, kA));
  EXPECT_TRUE(requeued);
  Job back = read(a.id);
  EXPECT_EQ(back.status, JobStatus::Pending);
  EXPECT_EQ(back.scheduled_at, run_at);
  EXPECT_FALSE(back.started_at.has_value());
  EXPECT_FALSE(back.cancel_requested);
  // Going back to Pending this way does not use up a retry.
  EXPECT_EQ(back.retry_count, 0);
  // The fallback value is the opposite of what is expected, so a failed call fails the check too
  // and does not pass as a false.
  EXPECT_FALSE(st().requeue_job(a.id, now_ms(), kA).value_or(true)) << "a Pending job is not requeued";
  // Claimable again at once: the claim went with the requeue.
  auto again = claim_all("qa", kA);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, a.id);

  ASSERT_TRUE(st().requeue_job(b.id, now_ms(), std::nullopt).value_or(false)) << "unscoped, every namespace";
  EXPECT_EQ(status(b.id), JobStatus::Pending);
  EXPECT_FALSE(st().requeue_job("no-such-job", now_ms(), kA).value_or(true));
}

// One bulk operation bound to its queue or task, with the namespace left open, and the error text
// it leaves on the jobs it cancels.
struct BulkCase {
  const char* name;
  std::function<Result<uint64_t>(const Storage&, const std::optional<std::string>&)> run;
  std::string error;
};

TEST_P(JobControlTest, RevokeAndPurgeTakeOnlyPendingJobsOfTheirNamespace) {
  const BulkCase cases[] = {
      {"purge_queue", [](const Storage& s, const std::optional<std::string>& ns) { return s.purge_queue("work", ns); },
       "purged"},
      {"revoke_task", [](const Storage& s, const std::optional<std::string>& ns) { return s.revoke_task("task", ns); },
       "revoked"},
  };
  for (const BulkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each operation needs an empty store. Jobs left over from the case before would change the
    // counts below.
    fresh_store();
    // Has to come before the other jobs in "work", since the claim takes every due job of "a"
    // there and must find only this one.
    Job running = running_in("work", kA);
    Job a = enqueue_in("work", kA), b = enqueue_in("work", kB), none = enqueue_in("work", std::nullopt);
    // Differs in both queue and task, so neither operation may touch it, although it is in the
    // namespace that is cleared.
    Job elsewhere = enqueue_in("mail", kA, "other-task");
    const int64_t before = now_ms();

    auto scoped = c.run(st(), kA);
    ASSERT_TRUE(scoped) << scoped.error().message();
    EXPECT_EQ(*scoped, 1u);
    Job taken = read(a.id);
    EXPECT_EQ(taken.status, JobStatus::Cancelled);
    EXPECT_EQ(taken.error, c.error);
    EXPECT_GE(taken.completed_at.value_or(0), before);
    EXPECT_EQ(status(b.id), JobStatus::Pending) << "another namespace's job was taken";
    EXPECT_EQ(status(none.id), JobStatus::Pending) << "a job without a namespace was taken";
    EXPECT_EQ(status(running.id), JobStatus::Running);
    EXPECT_EQ(status(elsewhere.id), JobStatus::Pending);

    auto again = c.run(st(), kA);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    // Unscoped, the call reaches every namespace. It takes the 2 left over, `b` and `none`, while
    // the Running job and the one in "mail" stay.
    auto all = c.run(st(), std::nullopt);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, 2u);
    EXPECT_EQ(status(b.id), JobStatus::Cancelled);
    EXPECT_EQ(status(none.id), JobStatus::Cancelled);
    EXPECT_EQ(status(running.id), JobStatus::Running);
  }
}

TEST_P(JobControlTest, ExpiryTakesPendingJobsStrictlyPastTheirExpiryInBatches) {
  // Read once and passed to the expiry calls, so the comparison with expires_at is exact and does
  // not depend on how long the test takes.
  const int64_t now = now_ms();
  std::vector<NewJob> in;
  // One more than two full batches of 500, so the expiry has to loop and end with a partial batch
  // of 1.
  for (int i = 0; i < 1001; ++i) {
    NewJob j = job("q", "old");
    j.payload.clear();
    j.scheduled_at = now + 60'000;  // not claimable meanwhile
    j.expires_at = now - 1;
    in.push_back(std::move(j));
  }
  NewJob at_now = job("q");
  at_now.scheduled_at = now + 60'000;
  at_now.expires_at = now;
  // Has no expiry at all, so no time passed to the expiry may take it.
  NewJob never = job("q");
  never.scheduled_at = now + 60'000;
  in.push_back(at_now);
  in.push_back(never);
  auto stored = st().enqueue_batch(std::move(in));
  ASSERT_TRUE(stored) << stored.error().message();

  std::vector<size_t> batches;
  std::vector<Job> seen;
  // The callback runs once per batch and receives the jobs as they are after the change:
  // Cancelled, with the error set and completed_at equal to the `now` passed in.
  auto expired = st().expire_pending_jobs_observed(now, [&](const std::vector<Job>& jobs) {
    batches.push_back(jobs.size());
    seen.insert(seen.end(), jobs.begin(), jobs.end());
  });
  ASSERT_TRUE(expired) << expired.error().message();
  EXPECT_EQ(*expired, 1001u);
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 1}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().status, JobStatus::Cancelled);
  EXPECT_EQ(seen.front().error, "expired");
  EXPECT_EQ(seen.front().completed_at, now);
  // The stored jobs come back in input order: 0 to 1000 have expired, 1001 expires exactly at
  // `now` and 1002 has no expiry.
  Job one = read((*stored)[0].id);
  EXPECT_EQ(one.status, JobStatus::Cancelled);
  EXPECT_EQ(one.error, "expired");
  EXPECT_EQ(one.completed_at, now);
  EXPECT_EQ(status((*stored)[1001].id), JobStatus::Pending) << "an expiry equal to now has not passed";
  EXPECT_EQ(status((*stored)[1002].id), JobStatus::Pending);

  auto none = st().expire_pending_jobs(now);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // One millisecond later the expiry equal to `now` has passed, so that job goes. The one without
  // an expiry is still left, hence 1 and not 2.
  auto later = st().expire_pending_jobs(now + 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 1u);
}

TEST_P(JobControlTest, TheCancelRequestIsReadWithinTheNamespace) {
  Job running = running_in("q", kA);
  auto none = st().is_cancel_requested(running.id, std::nullopt);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(st().request_cancel(running.id, kA).value());
  // The flag is set, but a caller in "b" reads false, the same answer as for a job that does not
  // exist. Without a namespace it is seen.
  for (auto [ns, expected] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, true}, {kA, true}, {kB, false}}) {
    auto got = st().is_cancel_requested(running.id, ns);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, expected) << ns.value_or("-");
  }
  auto never = st().is_cancel_requested("never-existed", std::nullopt);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
}

TEST_P(JobControlTest, TheCancelRequestsOfManyJobsAreReadAtOnceInEveryNamespace) {
  Job flagged = running_in("q", std::nullopt);
  // The second claim on "q" still finds exactly one job, because `flagged` is already Running.
  Job clear = running_in("q", std::nullopt);
  Job other = running_in("r", kA);
  Job pending = enqueue_in("s", std::nullopt);
  ASSERT_TRUE(st().request_cancel(flagged.id, std::nullopt).value());
  ASSERT_TRUE(st().request_cancel(other.id, kA).value());
  // More ids than one statement binds, the flagged ones last: every chunk is read.
  std::vector<std::string> ids;
  // None of these ids exists. They only fill the earlier chunks, so that a read stopping after the
  // first would miss the flagged jobs.
  for (int i = 0; i < 1000; ++i) ids.push_back(fmt::format("never-existed-{}", i));
  for (const Job* j : {&clear, &pending, &flagged, &other}) ids.push_back(j->id);
  auto got = st().cancel_requested_among(ids);
  ASSERT_TRUE(got) << got.error().message();
  // The order of the result is not part of the contract tested here, so both lists are sorted
  // before they are compared.
  std::sort(got->begin(), got->end());
  // One flagged job has no namespace and the other is in "a": this read takes no namespace and
  // covers them all. The unflagged and the Pending job are left out.
  std::vector<std::string> expected{flagged.id, other.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*got, expected);
  // An empty list of ids is a valid request and gives an empty answer.
  auto none = st().cancel_requested_among({});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

ORVANE_STORAGE_SUITE(JobControlTest);

}  // namespace
}  // namespace orvane::storage::testing
