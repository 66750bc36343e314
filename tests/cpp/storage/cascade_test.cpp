// Dependencies: completion frees dependents, every other ending cancels them
// transitively, and blocked rows never starve a queue.
#include <atomic>
#include <functional>
#include <optional>

#include "storage/storage_fixture.hpp"
#include "support/eventually.hpp"

namespace orvane::storage::testing {
namespace {

class DependentsTest : public StorageTest {
 protected:
  std::string archived_error(const std::string& id) const { return archived(id, "error"); }
  std::vector<std::string> claimed_ids(const std::string& queue = "default") {
    std::vector<std::string> out;
    for (const Job& j : claim_all(queue)) out.push_back(j.id);
    return out;
  }
};

TEST_P(DependentsTest, ChainRunsInOrderAsEachDependencyCompletes) {
  Job a = enqueue();
  Job b = enqueue("default", {a.id});
  Job c = enqueue("default", {b.id});
  EXPECT_EQ(claimed_ids(), std::vector<std::string>{a.id});
  EXPECT_TRUE(claimed_ids().empty()) << "b waits for a Running a";
  ASSERT_TRUE(st().complete_job(a.id, std::nullopt, std::nullopt));
  EXPECT_EQ(claimed_ids(), std::vector<std::string>{b.id}) << "an archived Complete dependency frees b";
  ASSERT_TRUE(st().complete_job(b.id, std::nullopt, std::nullopt));
  EXPECT_EQ(claimed_ids(), std::vector<std::string>{c.id});

  auto deps = st().get_dependencies(c.id, std::nullopt);
  ASSERT_TRUE(deps);
  EXPECT_EQ(*deps, std::vector<std::string>{b.id});
  auto dependents = st().get_dependents(a.id, std::nullopt);
  ASSERT_TRUE(dependents);
  EXPECT_EQ(*dependents, std::vector<std::string>{b.id});
}

// A dependent was recorded as started before its dependency's recorded end:
// the claim dated its jobs at the time its caller asked at, read before the
// claim waited for its connection, while the dependency completed meanwhile.
TEST_P(DependentsTest, ADependentNeverStartsBeforeItsDependencyCompleted) {
  struct Case {
    const char* name;
    bool batch_completion;
    bool dequeue;
  };
  for (const Case& c : {Case{"complete_job, claim_batch", false, false}, Case{"complete_batch, dequeue", true, true}}) {
    SCOPED_TRACE(c.name);
    fresh_store();
    Job a = enqueue();
    Job b = enqueue("default", {a.id});
    ASSERT_EQ(claimed_ids(), std::vector<std::string>{a.id});
    // The claimer reads its clock, then waits (for a connection, for the
    // write lock, behind another queue's claim) while `a` completes.
    const int64_t asked = now_ms();
    ASSERT_TRUE(orvane::testing::eventually([&] { return now_ms() > asked + 1; }));
    if (c.batch_completion) {
      ASSERT_TRUE(st().complete_batch({{a.id, a.task_name, std::nullopt, 1}}, std::nullopt));
    } else {
      ASSERT_TRUE(st().complete_job(a.id, std::nullopt, std::nullopt));
    }
    std::optional<Job> started;
    if (c.dequeue) {
      ORVANE_ARRANGE(out, st().dequeue({"default"}, asked, std::nullopt, {}));
      started = out.claimed;
    } else {
      ORVANE_ARRANGE(out, st().claim_batch({"default"}, asked, std::nullopt, 10, {}));
      if (!out.claimed.empty()) started = out.claimed.front();
    }
    ASSERT_TRUE(started.has_value()) << "b is due once a completed";
    ASSERT_EQ(started->id, b.id);
    const int64_t completed_at = std::stoll(archived(a.id, "completed_at"));
    const int64_t recorded_start = std::stoll(live(b.id, "started_at"));
    EXPECT_GE(recorded_start, completed_at) << "stored start of b before the stored end of a";
    EXPECT_EQ(started->started_at, recorded_start) << "the claimed job as returned differs from the stored one";
  }
}

TEST_P(DependentsTest, DeadLetterCascadesThroughTheChainWithTheRootId) {
  Job a = enqueue();
  Job b = enqueue("default", {a.id});
  Job c = enqueue("default", {b.id});
  ASSERT_EQ(claimed_ids().size(), 1u);
  // The job as its worker holds it once claimed (Running).
  auto cancelled = st().move_to_dead_letter(*st().get_job(a.id, std::nullopt).value(), "broken", std::nullopt, false);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->size(), 2u);
  EXPECT_EQ(archived_error(b.id), "dependency failed: " + a.id);
  EXPECT_EQ(archived_error(c.id), "dependency failed: " + a.id);
}

// A job that is to wait for one already dead-lettered is refused with the
// one text every backend gives, while the dependency stays readable as Dead:
// a caller tells a failed dependency from one purged since by reading it.
TEST_P(DependentsTest, AnEnqueueAfterItsDependencyWasDeadLetteredIsRefused) {
  Job dep = enqueue();
  ASSERT_TRUE(st().move_to_dead_letter(dep, "broken", std::nullopt, false));
  NewJob in = job("w");
  in.depends_on = {dep.id};
  auto out = st().enqueue({in});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "dependency not found: dependency not found or already dead/cancelled");
  auto read = st().get_job(dep.id, std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, JobStatus::Dead);
  EXPECT_EQ(records(Family::Live), 0);
}

// The dependency is dead-lettered after the enqueue found it live and before
// the enqueue wrote the new job: the move's cascade cannot see the job yet,
// and the enqueue cannot see the move. The new job must still end, not wait
// for good for a job that will never complete.
TEST_P(DependentsTest, ADependencyDeadLetteredWhileItsDependentIsWrittenDoesNotLeaveItWaiting) {
  ORVANE_REQUIRE(Capability::WritesBetweenAnEnqueuesCheckAndItsWrite, "nothing can be written inside the enqueue");
  Job dep = enqueue();
  std::atomic<bool> armed{true};
  std::optional<Result<std::vector<Job>>> moved;
  inject([&](std::string_view what) -> std::optional<Fault> {
    // The new job's first write: its row, or its document.
    const std::string text = unquoted(what);
    if ((text.starts_with("INSERT INTO jobs") || text == "SET") && armed.exchange(false))
      moved = st().move_to_dead_letter(dep, "broken", std::nullopt, false);
    return std::nullopt;
  });
  NewJob in = job("w");
  in.depends_on = {dep.id};
  auto out = st().enqueue({in});
  clear_faults();
  ASSERT_TRUE(moved) << "the enqueue never wrote";
  ASSERT_TRUE(*moved) << moved->error().message();
  EXPECT_TRUE((*moved)->empty()) << "the move's cascade met the new job: the enqueue had written it already";
  ASSERT_TRUE(out) << out.error().message();
  const std::string waiting = out->front().id;
  EXPECT_TRUE(claimed_ids("w").empty());
  auto read = st().get_job(waiting, std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, JobStatus::Cancelled);
  EXPECT_EQ(archived_error(waiting), "dependency failed: " + dep.id);
}

TEST_P(DependentsTest, DiamondJoinsOnBothBranchesAndCancellationCascades) {
  //   top <- left, right <- bottom
  Job top = enqueue();
  Job left = enqueue("default", {top.id});
  Job right = enqueue("default", {top.id});
  Job bottom = enqueue("default", {left.id, right.id});
  ASSERT_EQ(claimed_ids(), std::vector<std::string>{top.id});
  ASSERT_TRUE(st().complete_job(top.id, std::nullopt, std::nullopt));
  auto branches = claimed_ids();
  EXPECT_EQ(branches.size(), 2u);
  ASSERT_TRUE(st().complete_job(left.id, std::nullopt, std::nullopt));
  EXPECT_TRUE(claimed_ids().empty()) << "bottom still waits for right";
  // The cancelled attempt of right ends bottom too.
  auto dependents = st().mark_cancelled(right.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(dependents) << dependents.error().message();
  ASSERT_EQ(dependents->size(), 1u);
  EXPECT_EQ((*dependents)[0].id, bottom.id);
  EXPECT_EQ(archived_error(bottom.id), "dependency cancelled: " + right.id);
}

TEST_P(DependentsTest, CancellingAPendingJobCancelsOnlyPendingDependents) {
  Job root = enqueue("r");
  Job p1 = enqueue("d", {root.id});
  Job p2 = enqueue("d", {root.id});
  Job run = enqueue("d");
  ASSERT_EQ(claimed_ids("d"), std::vector<std::string>{run.id});
  backend().add_dependency(run.id, root.id);
  // A cycle among dependents must not make the walk loop.
  backend().add_dependency(p1.id, p2.id);
  backend().add_dependency(p2.id, p1.id);
  auto out = st().cancel_job(root.id, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->first);
  EXPECT_EQ(out->second.size(), 2u);
  EXPECT_EQ(archived_error(p1.id), "dependency cancelled: " + root.id);
  EXPECT_EQ(archived_error(p2.id), "dependency cancelled: " + root.id);
  EXPECT_EQ(live(run.id, "status"), "1") << "Running is left alone";

  auto running = st().cancel_job(run.id, std::nullopt);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->first);
}

// Fault: dependents of jobs that expired, were revoked or purged waited forever.
TEST_P(DependentsTest, EveryNonCompleteEndingCancelsTheDependents) {
  struct Case {
    const char* ending;
    std::function<void(DependentsTest&, const Job&)> end;
  };
  const std::vector<Case> cases = {
      {"revoked", [](DependentsTest& t, const Job&) { ASSERT_TRUE(t.st().revoke_task("doomed")); }},
      {"purged", [](DependentsTest& t, const Job&) { ASSERT_TRUE(t.st().purge_queue("root-q")); }},
      {"expired",
       [](DependentsTest& t, const Job& root) {
         t.set_live(root.id, {{"expires_at", "1"}});
         ASSERT_TRUE(t.st().expire_pending_jobs(now_ms()));
       }},
      {"expired at claim time",
       [](DependentsTest& t, const Job& root) {
         t.set_live(root.id, {{"expires_at", "1"}});
         auto out = t.st().claim_batch({"root-q"}, now_ms(), std::nullopt, 5, {});
         ASSERT_TRUE(out);
         ASSERT_FALSE(out->expired.empty());
         EXPECT_EQ(out->expired[0].id, root.id);
       }},
  };
  for (const Case& c : cases) {
    NewJob nj = job("root-q", "doomed");
    nj.scheduled_at = now_ms() - 10;
    const std::optional<Job> root = enqueue(nj);
    ASSERT_FALSE(root->id.empty());
    Job child = enqueue("child-q", {root->id});
    Job grandchild = enqueue("child-q", {child.id});
    c.end(*this, *root);
    const bool at_once = backend().has(Capability::CancelsDependentsAtEveryEnding);
    if (!at_once) {
      // The next claim that meets a dependent ends it, and its own dependents
      // with it (cancelled by that dependent, not by the root).
      auto met = st().claim_batch({"child-q"}, now_ms(), std::nullopt, 10, {});
      ASSERT_TRUE(met) << met.error().message();
      EXPECT_TRUE(met->claimed.empty()) << c.ending;
    }
    EXPECT_EQ(archived_error(child.id), "dependency cancelled: " + root->id) << c.ending;
    const std::string by_child = "dependency cancelled: " + child.id, by_root = "dependency cancelled: " + root->id;
    const std::string grand = archived_error(grandchild.id);
    EXPECT_TRUE(grand == by_root || (!at_once && grand == by_child)) << c.ending << ": " << grand;
    EXPECT_EQ(records(Family::Live), 0) << c.ending;
  }
}

// Fault: a candidate window full of dependency-blocked rows starved the queue.
TEST_P(DependentsTest, BlockedHeadDoesNotStarveTheQueue) {
  Job blocker = enqueue("other");
  ASSERT_EQ(claimed_ids("other").size(), 1u);
  const int64_t t = now_ms() - 100'000;
  std::vector<NewJob> blocked;
  for (int i = 0; i < 450; ++i) {
    NewJob j = job("q", "t");
    j.scheduled_at = t + i;
    j.depends_on = {blocker.id};
    blocked.push_back(std::move(j));
  }
  ASSERT_TRUE(st().enqueue_batch(std::move(blocked)));
  Job free_job = enqueue("q", {}, std::nullopt, 0, t + 1000);
  auto batch = st().claim_batch({"q"}, now_ms(), std::nullopt, 1, {});
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->claimed.size(), 1u) << "the window of 4 blocked rows was followed by the next";
  EXPECT_EQ(batch->claimed[0].id, free_job.id);

  Job second = enqueue("q", {}, std::nullopt, 0, t + 1001);
  auto single = st().dequeue({"q"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(single && single->claimed) << "450 blocked rows exceed the 100-row window";
  EXPECT_EQ(single->claimed->id, second.id);
}

// Fault: a cascade over more ids than SQLite binds in one statement failed.
TEST_P(DependentsTest, CascadeOverAVeryWideFanOutRunsInChunks) {
  Job root = enqueue("r");
  constexpr int kDependents = 33'000;  // past SQLite's 32,766 bound values
  std::vector<NewJob> wide;
  for (int i = 0; i < kDependents; ++i) {
    NewJob j = job("wide", "t");
    j.scheduled_at = 1;
    j.depends_on = {root.id};
    wide.push_back(std::move(j));
  }
  ASSERT_TRUE(st().enqueue_batch(std::move(wide)));
  auto out = st().cancel_job(root.id, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->second.size(), static_cast<size_t>(kDependents));
  EXPECT_EQ(records(Family::Live), 0);
}

// Fault: a dependent whose dependency ended Dead or Cancelled without its
// cascade running (the process stopped in between) waited forever.
TEST_P(DependentsTest, ClaimEndsADependentWhoseDependencyCanNeverComplete) {
  Job dep = enqueue("r");
  Job waiting = enqueue("w", {dep.id});
  Job grandchild = enqueue("w2", {waiting.id});
  // Archive the dependency as Dead behind the backend's back: no cascade ran.
  backend().archive_without_cascade(dep.id, JobStatus::Dead);
  auto out = st().claim_batch({"w"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->claimed.empty());
  // Redis reports the dependents the claim's cascade ended beside the job it
  // ended (the SQL backends end them without a report).
  ASSERT_FALSE(out->expired.empty());
  EXPECT_EQ(out->expired[0].id, waiting.id);
  for (size_t i = 1; i < out->expired.size(); ++i) EXPECT_EQ(out->expired[i].id, grandchild.id);
  EXPECT_EQ(archived_error(waiting.id), "dependency failed: " + dep.id);
  EXPECT_EQ(archived_error(grandchild.id), "dependency cancelled: " + waiting.id);
}

// A dependent whose dependency ended without its cascade (a process of the
// previous release cut between a purge's pass and its cascade) is ended by
// the sweep, wherever it waits; a job whose dependencies may still complete
// is not.
TEST_P(DependentsTest, TheSweepOfDoomedDependentsEndsEveryJobThatCanNeverRunAndNoOther) {
  ORVANE_REQUIRE(Capability::CancelsDependentsAtEveryEnding,
                 "the claim that meets such a job ends it (ClaimEndsADependentWhoseDependencyCanNeverComplete)");
  Job cancelled = enqueue("r");
  Job dead = enqueue("r");
  Job open = enqueue("r");
  Job kid = enqueue("w", {cancelled.id});
  Job grandkid = enqueue("w2", {kid.id});
  Job failed_kid = enqueue("w", {}, "acme");
  // An edge no enqueue of a namespace could make: it cannot name the others' jobs.
  backend().add_dependency(failed_kid.id, dead.id);
  Job waiting = enqueue("w", {open.id});
  Job both = enqueue("w", {open.id, dead.id});
  backend().archive_without_cascade(cancelled.id, JobStatus::Cancelled);
  backend().archive_without_cascade(dead.id, JobStatus::Dead);
  const int64_t now = now_ms();
  auto swept = st().cancel_doomed_dependents(now);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 3u) << "the kids, their grandkid left out of the count";
  EXPECT_EQ(archived_error(kid.id), "dependency cancelled: " + cancelled.id);
  EXPECT_EQ(archived(kid.id, "completed_at"), std::to_string(now));
  EXPECT_EQ(archived_error(failed_kid.id), "dependency failed: " + dead.id) << "of every namespace";
  EXPECT_EQ(archived_error(both.id), "dependency failed: " + dead.id) << "one ended dependency is enough";
  EXPECT_EQ(archived_error(grandkid.id), "dependency cancelled: " + kid.id);
  EXPECT_EQ(live(waiting.id, "status"), "0") << "its dependency may still complete";
  EXPECT_EQ(live(open.id, "status"), "0");
  auto again = st().cancel_doomed_dependents(now_ms());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_P(DependentsTest, TheCascadeSkipsAFinishedDependentButEndsTheJobsBelowIt) {
  Job a = enqueue();
  Job b = enqueue("default", {a.id});
  Job c = enqueue("default", {b.id});
  // b ended as an expiry leaves it, without a cascade of its own.
  backend().archive_without_cascade(b.id, JobStatus::Cancelled);
  auto out = st().cascade_to_dependents(a.id, "dependency cancelled", std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].id, c.id);
  EXPECT_EQ((*out)[0].error, "dependency cancelled: " + a.id);
  EXPECT_EQ(archived(c.id, "status"), std::to_string(job_status_number(JobStatus::Cancelled)));
  EXPECT_EQ(archived_error(c.id), "dependency cancelled: " + a.id);
  ASSERT_TRUE((*out)[0].completed_at);
  EXPECT_EQ(archived(c.id, "completed_at"), std::to_string(*(*out)[0].completed_at));
  EXPECT_EQ(live(a.id, "status"), "0") << "the root itself is the caller's";
}

TEST_P(DependentsTest, AScopedCascadeEndsOnlyItsNamespacesJobsButWalksThroughOthers) {
  Job root = enqueue();
  Job foreign = enqueue("default", {}, "other");
  Job mine = enqueue("default", {}, "acme");
  // Edges no enqueue of a namespace could make: it cannot name the others' jobs.
  backend().add_dependency(foreign.id, root.id);
  backend().add_dependency(mine.id, foreign.id);
  auto out = st().cascade_to_dependents(root.id, "dependency failed", std::string("acme"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].id, mine.id);
  EXPECT_EQ(live(foreign.id, "status"), "0") << "another namespace's dependent stays";
}

TEST_P(DependentsTest, DependencyReadsFollowTheEdgesHideOtherNamespacesAndOutliveTheArchive) {
  Job a = enqueue("default", {}, "acme");
  Job b = enqueue("default", {a.id}, "acme");
  auto dependents = st().get_dependents(a.id, std::nullopt);
  ASSERT_TRUE(dependents) << dependents.error().message();
  EXPECT_EQ(*dependents, std::vector<std::string>{b.id});
  auto in_acme = st().get_dependencies(b.id, std::string("acme"));
  ASSERT_TRUE(in_acme) << in_acme.error().message();
  EXPECT_EQ(*in_acme, std::vector<std::string>{a.id});
  auto elsewhere = st().get_dependents(a.id, std::string("other"));
  ASSERT_TRUE(elsewhere) << "another namespace's job reads as none, not as an error";
  EXPECT_TRUE(elsewhere->empty());
  auto unknown = st().get_dependencies("no-such-job", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
  backend().archive_without_cascade(a.id, JobStatus::Cancelled);
  auto after = st().get_dependents(a.id, std::string("acme"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, std::vector<std::string>{b.id});
}

ORVANE_STORAGE_SUITE(DependentsTest);

}  // namespace
}  // namespace orvane::storage::testing
