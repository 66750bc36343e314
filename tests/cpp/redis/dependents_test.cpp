// The dependents cascade and the dependency reads on Redis.
#include <gtest/gtest.h>

#include "core/storage/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// Dependency graphs are built here in two ways: by enqueueing a job that names existing ones, or
// by writing the edge sets by hand. The second is needed for shapes an enqueue cannot make, such
// as a cycle, since a job can only name ids that already exist.
class DependentsTest : public RedisTest {
 protected:
  Job enqueue_after(const std::vector<std::string>& deps, std::optional<std::string> ns = std::nullopt) {
    NewJob in = job();
    in.depends_on = deps;
    in.namespace_ = std::move(ns);
    auto j = rs().enqueue(in);
    EXPECT_TRUE(j) << j.error().message();
    return *j;
  }
  // Records the edge dep -> job as the enqueue of a dependent would.
  void edge(const Job& dep, const Job& job) {
    cmd({"SADD", key({"job", dep.id, "dependents"}), job.id});
    cmd({"SADD", key({"job", job.id, "depends_on"}), dep.id});
  }
  // A store error fails the test, while an id with no archived job comes back as nullopt for the
  // caller to judge.
  std::optional<Job> archived(const std::string& id) {
    auto c = conn();
    auto j = redis_backend::load_archived_job(c, rs(), id);
    EXPECT_TRUE(j);
    return j ? *j : std::nullopt;
  }
  // Works on a copy, so the caller's job still says pending. The old status is given as Pending,
  // so pass only a job that has not been claimed.
  void cancel_alone(Job j) {
    j.status = JobStatus::Cancelled;
    j.completed_at = now_ms();
    auto c = conn();
    ASSERT_TRUE(redis_backend::store_job_transition(rs(), c, j, JobStatus::Pending));
  }
};

// The chain is a -> b -> c with b already cancelled. Only c is reported, and its error names the
// root a, not b, the job it directly waits on.
TEST_F(DependentsTest, TheCascadeSkipsAFinishedDependentButPassesOnBelowIt) {
  Job a = *rs().enqueue(job());
  Job b = enqueue_after({a.id});
  Job c = enqueue_after({b.id});
  cancel_alone(b);  // as the expiry of a pending job leaves it: no cascade of its own
  auto out = rs().cascade_to_dependents(a.id, "dependency cancelled", std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].id, c.id);
  EXPECT_EQ((*out)[0].error, "dependency cancelled: " + a.id);
  auto stored = archived(c.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, JobStatus::Cancelled);
  EXPECT_EQ(stored->error, "dependency cancelled: " + a.id);
  EXPECT_EQ(stored->completed_at, (*out)[0].completed_at);
  EXPECT_TRUE(get(key({"job", a.id}))) << "the root itself is the caller's";
}

TEST_F(DependentsTest, ACycleAmongTheDependentsIsWalkedOncePerJob) {
  Job a = *rs().enqueue(job());
  Job b = enqueue_after({a.id});
  Job c = enqueue_after({b.id});
  // From here c leads back to both b and a. The walk must remember the root as well as the jobs it
  // has met, or c -> a would add a to the result.
  edge(c, b);
  edge(c, a);
  auto out = rs().cascade_to_dependents(a.id, "dependency failed", std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].id, b.id);
  EXPECT_EQ((*out)[1].id, c.id);
}

TEST_F(DependentsTest, WithANamespaceOnlyItsJobsAreCancelledButTheWalkCrossesOthers) {
  Job root = *rs().enqueue(job());
  NewJob foreign_in = job();
  foreign_in.namespace_ = "other";
  Job foreign = *rs().enqueue(foreign_in);
  NewJob mine_in = job();
  mine_in.namespace_ = "acme";
  Job mine = *rs().enqueue(mine_in);
  // The only way from root to mine leads through foreign, so a walk that stopped at the foreign
  // job would return nothing.
  edge(root, foreign);
  edge(foreign, mine);
  auto out = rs().cascade_to_dependents(root.id, "dependency failed", std::string("acme"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].id, mine.id);
  EXPECT_TRUE(get(key({"job", foreign.id}))) << "another namespace's dependent stays";
}

TEST_F(DependentsTest, ARunningDependentIsLeftToItsClaim) {
  Job root = *rs().enqueue(job());
  Job running = enqueue_running(job());
  edge(root, running);
  auto out = rs().cascade_to_dependents(root.id, "dependency failed", std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(get(key({"job", running.id})));
}

TEST_F(DependentsTest, DependencyReadsFollowTheEdgesAndHideOtherNamespaces) {
  NewJob in = job();
  in.namespace_ = "acme";
  Job a = *rs().enqueue(in);
  Job b = enqueue_after({a.id}, "acme");
  auto dependents = rs().get_dependents(a.id, std::nullopt);
  ASSERT_TRUE(dependents);
  EXPECT_EQ(*dependents, std::vector<std::string>{b.id});
  auto in_acme = rs().get_dependencies(b.id, std::string("acme"));
  ASSERT_TRUE(in_acme);
  EXPECT_EQ(*in_acme, std::vector<std::string>{a.id});
  // A job outside the asked namespace reads like an unknown id: success with an empty list, so the
  // caller cannot learn that it exists.
  auto elsewhere = rs().get_dependents(a.id, std::string("other"));
  ASSERT_TRUE(elsewhere) << "not an error";
  EXPECT_TRUE(elsewhere->empty());
  auto unknown = rs().get_dependencies("no-such-job", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
  // The edges outlive the archive move.
  cancel_alone(a);
  auto after = rs().get_dependents(a.id, std::string("acme"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector<std::string>{b.id});
}

}  // namespace
}  // namespace orvane::storage::testing
