// Control over many jobs: the destructive bulk operations and requeue under
// a namespace touch only that namespace's jobs (never another namespace's,
// never jobs without one), without one they act on every namespace; revoke,
// purge and expiry take Pending jobs out in passes.
#include <functional>
#include <limits>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

const std::optional<std::string> kA = std::string("a");
const std::optional<std::string> kB = std::string("b");

class NamespaceScopeTest : public StorageTest {
 protected:
  // Where a job is now: "jobs:<status>", "archived:<status>" or "gone".
  std::string place(const std::string& id) const {
    if (auto s = live(id, "status"); s != "NULL") return "jobs:" + s;
    if (auto s = archived(id, "status"); s != "NULL") return "archived:" + s;
    return "gone";
  }

  struct Seeded {
    std::string a, b, none;
  };
  Seeded seed() {
    return {enqueue("work", {}, kA).id, enqueue("work", {}, kB).id, enqueue("work", {}, std::nullopt).id};
  }
};

struct BulkCase {
  const char* name;
  // Brings the seeded jobs into the state the operation acts on.
  std::function<void(NamespaceScopeTest&)> prepare;
  std::function<Result<uint64_t>(const Storage&, const std::optional<std::string>&)> run;
  std::string untouched;  // place of a job the scoped call must leave
  std::string acted;      // place of a job the call took
};

void finish_live(NamespaceScopeTest& t) {
  for (const std::string& id : t.live_ids()) t.set_live(id, {{"status", "2"}, {"completed_at", "1"}});
}

const std::vector<BulkCase>& bulk_cases() {
  static const std::vector<BulkCase> cases = {
      BulkCase{"purge_queue", [](NamespaceScopeTest&) {},
               [](const Storage& s, const std::optional<std::string>& ns) { return s.purge_queue("work", ns); },
               "jobs:0", "archived:5"},
      BulkCase{"revoke_task", [](NamespaceScopeTest&) {},
               [](const Storage& s, const std::optional<std::string>& ns) { return s.revoke_task("task", ns); },
               "jobs:0", "archived:5"},
      BulkCase{"archive_old_jobs", finish_live,
               [](const Storage& s, const std::optional<std::string>& ns) { return s.archive_old_jobs(now_ms(), ns); },
               "jobs:2", "archived:2"}};
  return cases;
}

// Each case on a store of its own.
TEST_P(NamespaceScopeTest, ScopedCallTakesOnlyItsNamespaceAndUnscopedTakesTheRest) {
  for (const BulkCase& c : bulk_cases()) {
    SCOPED_TRACE(c.name);
    fresh_store();
    Seeded ids = seed();
    c.prepare(*this);

    auto scoped = c.run(st(), kA);
    ASSERT_TRUE(scoped) << scoped.error().message();
    EXPECT_EQ(*scoped, 1u);
    EXPECT_EQ(place(ids.a), c.acted);
    EXPECT_EQ(place(ids.b), c.untouched) << "another namespace's job was touched";
    EXPECT_EQ(place(ids.none), c.untouched) << "a job without a namespace was touched";

    auto again = c.run(st(), kA);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);

    auto all = c.run(st(), std::nullopt);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, 2u);
    EXPECT_EQ(place(ids.b), c.acted);
    EXPECT_EQ(place(ids.none), c.acted);
  }
}

TEST_P(NamespaceScopeTest, ScopedPurgeStillFiltersByQueueAndTask) {
  Job mine = enqueue("work", {}, kA);
  Job other_queue = enqueue("mail", {}, kA);
  ASSERT_EQ(st().purge_queue("work", kA).value(), 1u);
  EXPECT_EQ(place(mine.id), "archived:5");
  EXPECT_EQ(place(other_queue.id), "jobs:0");
  EXPECT_EQ(archived(mine.id, "error"), "purged");
  ASSERT_EQ(st().revoke_task("other-task", kA).value(), 0u);
  EXPECT_EQ(place(other_queue.id), "jobs:0");
}

TEST_P(NamespaceScopeTest, RequeueUnderANamespaceLeavesForeignRunningJobsAndTheirClaims) {
  Seeded ids = seed();
  // Running as a claim would leave them (a claim reads one namespace at a time).
  for (const std::string& id : live_ids()) set_live(id, {{"status", "1"}, {"started_at", live(id, "created_at")}});
  for (const std::string& id : {ids.a, ids.b, ids.none}) ASSERT_TRUE(st().claim_execution(id, "owner-1"));
  auto claims = [&](const std::string& id) { return records(Family::Claims, id); };

  for (const std::string& foreign : {ids.b, ids.none}) {
    auto r = st().requeue_job(foreign, now_ms(), kA);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(place(foreign), "jobs:1");
    EXPECT_EQ(claims(foreign), 1) << "a foreign job's claim was released";
  }

  const int64_t run_at = now_ms() - 3;
  ASSERT_TRUE(st().requeue_job(ids.a, run_at, kA).value());
  EXPECT_EQ(place(ids.a), "jobs:0");
  EXPECT_EQ(live(ids.a, "scheduled_at"), std::to_string(run_at));
  EXPECT_EQ(claims(ids.a), 0);
  EXPECT_FALSE(st().requeue_job(ids.a, now_ms(), kA).value()) << "a Pending job is not requeued";

  ASSERT_TRUE(st().requeue_job(ids.b, now_ms(), std::nullopt).value());
  EXPECT_EQ(place(ids.b), "jobs:0");
  EXPECT_EQ(claims(ids.b), 0);
  EXPECT_FALSE(st().requeue_job("missing", now_ms(), kA).value());
}

TEST_P(NamespaceScopeTest, RevokePurgeAndExpiryTakeOutPendingJobsInPasses) {
  // 1,001 expired Pending jobs.
  std::vector<NewJob> old;
  for (int i = 0; i < 1001; ++i) {
    NewJob j = job("q", "old");
    j.payload.clear();
    j.scheduled_at = 1;
    j.max_retries = 0;
    j.expires_at = 5;
    old.push_back(std::move(j));
  }
  ASSERT_TRUE(st().enqueue_batch(std::move(old)));
  std::vector<size_t> batches;
  auto expired = st().expire_pending_jobs_observed(
      now_ms(), [&](const std::vector<Job>& jobs) { batches.push_back(jobs.size()); });
  ASSERT_TRUE(expired) << expired.error().message();
  EXPECT_EQ(*expired, 1001u);
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 1}));
  EXPECT_EQ(archived_with_error("expired", JobStatus::Cancelled), 1001);

  Job running = enqueue("q");
  ASSERT_EQ(claim_all("q").size(), 1u);
  for (int i = 0; i < 3; ++i) enqueue("purge-me");
  enqueue("keep");
  auto purged = st().purge_queue("purge-me");
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 3u);
  EXPECT_EQ(archived_with_error("purged"), 3);
  auto revoked = st().revoke_task("task");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, 1u) << "the Running job of the task stays";
  EXPECT_EQ(live(running.id, "status"), "1");
}

ORVANE_STORAGE_SUITE(NamespaceScopeTest);

}  // namespace
}  // namespace orvane::storage::testing
