// Control over many jobs: the destructive bulk operations and requeue under
// a namespace touch only that namespace's jobs (never another namespace's,
// never jobs without one), without one they act on every namespace; revoke,
// purge and expiry take Pending jobs out in passes, and a pass cut part way
// ends its jobs with their dependents or none of them.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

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

// ---- A take-out cut part way -----------------------------------------------

// The phase of the call a statement belongs to: its verb and table, the
// statements that move a job into the archive taken as one.
std::string statement_phase(const std::string& sql) {
  static const std::regex table(R"((?:FROM|INTO|UPDATE)\s+(\w+))");
  static const std::set<std::string> archive_move = {"INSERT archived_jobs", "DELETE jobs", "DELETE job_steps",
                                                     "DELETE execution_claims"};
  std::smatch m;
  std::string kind = sql.substr(0, sql.find(' '));
  if (std::regex_search(sql, m, table)) kind += " " + m[1].str();
  return archive_move.contains(kind) ? "archive" : kind;
}

// The statements of a faultless run, and the cuts that meet each phase of
// the call in turn: the first and the last statement of each phase in each
// transaction (a pass on the SQL backends; Redis has none).
class StatementLog {
 public:
  FaultPicker picker() const {
    return [state = state_](std::string_view sql) -> std::optional<Fault> {
      std::lock_guard lock(state->mutex);
      state->texts.push_back(unquoted(sql));
      return std::nullopt;
    };
  }
  // (position from 1, what it cuts), in call order.
  std::vector<std::pair<int64_t, std::string>> cuts() const {
    std::lock_guard lock(state_->mutex);
    std::map<std::string, std::pair<int64_t, int64_t>> span;
    std::vector<std::string> order;
    int transaction = 1;
    for (size_t i = 0; i < state_->texts.size(); ++i) {
      const std::string label = fmt::format("transaction {}, {}", transaction, statement_phase(state_->texts[i]));
      auto [it, fresh] = span.try_emplace(label, i + 1, i + 1);
      if (fresh) order.push_back(label);
      it->second.second = static_cast<int64_t>(i + 1);
      if (state_->texts[i] == "COMMIT") ++transaction;
    }
    std::vector<std::pair<int64_t, std::string>> out;
    for (const std::string& label : order) {
      const auto [first, last] = span.at(label);
      out.emplace_back(first, label + (last == first ? "" : " (first)"));
      if (last != first) out.emplace_back(last, label + " (last)");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->texts.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> texts;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Fails the statement at `at` (from 1) with `fault`.
FaultPicker fail_at(int64_t at, Fault fault) {
  auto seen = std::make_shared<std::atomic<int64_t>>(0);
  return [seen, at, fault](std::string_view) -> std::optional<Fault> {
    if (++*seen == at) return fault;
    return std::nullopt;
  };
}

class TakeOutCutTest : public StorageTest {
 protected:
  static constexpr int kJobs = 600;  // two passes of a SQL backend: 500 and 100
  static constexpr int kEvery = 50;

  // `jobs` Pending jobs of queue "bk" and task "bk-task"; one in `every` with
  // a dependent in queue "kids", and each of those with one in "grandkids".
  struct Scene {
    std::vector<std::string> waiting;  // the kids and grandkids
  };
  Scene arrange(int jobs = kJobs, int every = kEvery) const {
    std::vector<NewJob> backlog;
    for (int i = 0; i < jobs; ++i) {
      NewJob j = job("bk", "bk-task");
      j.scheduled_at = now_ms() - 1000;
      backlog.push_back(std::move(j));
    }
    auto parents = st().enqueue_batch(std::move(backlog));
    EXPECT_TRUE(parents) << parents.error().message();
    Scene s;
    if (!parents) return s;
    for (size_t i = 0; i < parents->size(); i += static_cast<size_t>(every)) {
      const Job kid = enqueue("kids", {(*parents)[i].id});
      s.waiting.push_back(kid.id);
      s.waiting.push_back(enqueue("grandkids", {kid.id}).id);
    }
    return s;
  }

  // The waiting jobs still Pending although a job they wait for ended
  // without completing: such a job can never run.
  std::vector<std::string> stranded(const Scene& s) const {
    std::vector<std::string> out;
    for (const std::string& id : s.waiting) {
      auto job = st().get_job(id, std::nullopt);
      EXPECT_TRUE(job && *job) << id;
      if (!job || !*job || (*job)->status != JobStatus::Pending) continue;
      auto deps = st().get_dependencies(id, std::nullopt);
      EXPECT_TRUE(deps) << deps.error().message();
      for (const std::string& dep : deps.value_or(std::vector<std::string>{})) {
        auto d = st().get_job(dep, std::nullopt);
        if (d && *d && ((*d)->status == JobStatus::Cancelled || (*d)->status == JobStatus::Dead)) {
          out.push_back(id);
          break;
        }
      }
    }
    return out;
  }

  // Redis ends a cancelled job's dependents at the next claim that meets
  // them; these claims are that step.
  Result<ClaimOutcome> claim_waiting() const {
    return st().claim_batch({"kids", "grandkids"}, now_ms(), std::nullopt, 100, {});
  }
};

struct TakeOut {
  const char* name;
  const char* reason;  // the error the taken-out jobs end with
  std::function<Result<uint64_t>(const Storage&)> run;
};

const std::vector<TakeOut>& take_outs() {
  static const std::vector<TakeOut> cases = {
      {"purge_queue", "purged", [](const Storage& s) { return s.purge_queue("bk"); }},
      {"revoke_task", "revoked", [](const Storage& s) { return s.revoke_task("bk-task"); }},
  };
  return cases;
}

// The count a failed take-out's error gives of the jobs it had cancelled.
std::optional<int64_t> told_done(const std::string& message) {
  static const std::regex done(R"(cancelled (\d+) pending job\(s\) before it failed)");
  std::smatch m;
  if (!std::regex_search(message, m, done)) return std::nullopt;
  return std::stoll(m[1].str());
}

// Fault: a purge or revocation cut after a pass committed and before its
// cascade answered success and left that pass's dependents Pending for good.
TEST_P(TakeOutCutTest, ACutPassEndsItsJobsWithTheirDependentsOrNoneAndTheNextCallDoesTheRest) {
  const bool at_once = backend().has(Capability::CancelsDependentsAtEveryEnding);
  for (const TakeOut& op : take_outs()) {
    SCOPED_TRACE(op.name);
    fresh_store();
    arrange();
    StatementLog log;
    inject(log.picker());
    auto all = op.run(st());
    clear_faults();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(*all, static_cast<uint64_t>(kJobs));

    std::vector<std::pair<Fault, std::pair<int64_t, std::string>>> cuts;
    for (const auto& cut : log.cuts()) {
      cuts.push_back({Fault::Io, cut});
      // A commit that commits and is never answered.
      if (backend().has(Capability::LosesAnswers) && cut.second.ends_with(", COMMIT"))
        cuts.push_back({Fault::LostAnswer, {cut.first, cut.second + ", its answer lost"}});
    }
    for (const auto& [fault, cut] : cuts) {
      const auto& [at, label] = cut;
      SCOPED_TRACE(fmt::format("statement {} of {} cut: {}", at, log.size(), label));
      backend().wipe();
      Scene s = arrange();
      inject(fail_at(at, fault));
      auto first = op.run(st());
      clear_faults();
      const int64_t ended = archived_with_error(op.reason);
      if (first) {
        EXPECT_EQ(*first, static_cast<uint64_t>(kJobs)) << "a call that answers success took every job out";
      } else {
        // The error says what the committed passes did.
        const auto told = told_done(first.error().message());
        ASSERT_TRUE(told) << "the error does not say what was done: " << first.error().message();
        // A commit whose answer was lost may land after this read.
        if (fault != Fault::LostAnswer) {
          EXPECT_EQ(*told, ended) << first.error().message();
        }
      }
      if (at_once) {
        const auto left = stranded(s);
        EXPECT_TRUE(left.empty()) << (first ? "answered success" : "failed") << " with " << left.size()
                                  << " dependents of ended jobs left Pending";
      }
      auto again = op.run(st());
      ASSERT_TRUE(again) << again.error().message();
      if (fault != Fault::LostAnswer) {
        EXPECT_EQ(static_cast<int64_t>(*again) + ended, kJobs);
      }
      EXPECT_EQ(archived_with_error(op.reason), kJobs);
      if (!at_once) {
        ASSERT_TRUE(claim_waiting());
      }
      EXPECT_TRUE(stranded(s).empty()) << "after one more call";
      EXPECT_EQ(count_in(Place::Live, JobStatus::Pending), 0);
      if (HasFailure()) return;  // one cut is enough to read
    }
  }
}

// Redis ends the dependents of jobs taken out at the claim that meets them:
// that claim, cut at any command, leaves what it did not end to the next.
TEST_P(TakeOutCutTest, ACutClaimOfTheDependentsOfTakenOutJobsLeavesTheRestToTheNextClaim) {
  ORVANE_REQUIRE_NOT(Capability::CancelsDependentsAtEveryEnding, "the take-out itself ended the dependents");
  constexpr int kParents = 3;
  Scene clean = arrange(kParents, 1);
  ASSERT_TRUE(st().purge_queue("bk"));
  StatementLog log;
  inject(log.picker());
  ASSERT_TRUE(claim_waiting());
  clear_faults();
  ASSERT_TRUE(stranded(clean).empty());
  for (int64_t at = 1; at <= static_cast<int64_t>(log.size()); ++at) {
    SCOPED_TRACE(fmt::format("command {} of {} cut", at, log.size()));
    backend().wipe();
    Scene s = arrange(kParents, 1);
    ASSERT_TRUE(st().purge_queue("bk"));
    inject(fail_at(at, Fault::Io));
    auto cut = claim_waiting();
    clear_faults();
    if (cut) {
      EXPECT_TRUE(cut->claimed.empty()) << "a job waiting on a purged job was started";
    }
    auto again = claim_waiting();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->claimed.empty());
    EXPECT_TRUE(stranded(s).empty()) << "after one more claim";
    EXPECT_EQ(count_in(Place::Live, JobStatus::Pending), 0);
    if (HasFailure()) return;
  }
}

ORVANE_STORAGE_SUITE(TakeOutCutTest);

}  // namespace
}  // namespace orvane::storage::testing
