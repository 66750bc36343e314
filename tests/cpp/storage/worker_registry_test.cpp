// The worker registry: registration, heartbeats and drain answers,
// namespace scoping, the liveness boundary and the reap, with raw statements
// to age rows and the fault seam to slip a heartbeat in between the reap's
// scan and its delete.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using Ns = std::optional<std::string>;

// Each test drives the store through its public calls and reads the outcome back from its answers
// and the worker listing. Rows enter through `add`, which registers the fixed values of `reg`, and
// `find` looks them up again within one namespace. `age` overwrites a heartbeat directly in the
// backend, so silence is a matter of arithmetic instead of waiting. The reap tests also hook the
// statements the store issues, to watch, fail or interleave its delete, and the last test runs a
// heartbeat and a reap on two real threads.
class WorkerRegistryTest : public StorageTest {
 protected:
  WorkerRegistration reg(std::string id, Ns ns = std::nullopt) {
    WorkerRegistration r;
    r.worker_id = std::move(id);
    r.queues = "default,mail";
    r.threads = 8;
    r.pid = 4242;
    r.hostname = "host-a";
    r.pool_type = "thread";
    r.sdk = "python";
    r.sdk_version = "0.1.0";
    r.registry_fingerprint = "fp";
    r.ns = std::move(ns);
    return r;
  }
  // A failed ASSERT in a helper leaves only the helper, so a test whose registration failed still
  // runs on to its own checks.
  void add(std::string id, Ns ns = std::nullopt) { ASSERT_TRUE(st().register_worker(reg(std::move(id), ns))); }

  // `last_heartbeat` is an absolute time in milliseconds, not an age: 1000 is one second after the
  // epoch, long past the liveness limit.
  void age(const std::string& id, int64_t last_heartbeat) { backend().set_worker_heartbeat(id, last_heartbeat); }
  // The search covers one namespace only: a worker registered under "tenant" is not found unless
  // "tenant" is passed too. The record is returned by value, so it is a snapshot and later changes
  // need a new `find`.
  std::optional<WorkerRecord> find(const std::string& id, Ns ns = std::nullopt) {
    auto all = st().list_workers(ns);
    EXPECT_TRUE(all) << all.error().message();
    for (auto& w : *all)
      if (w.worker_id == id) return w;
    return std::nullopt;
  }
};

TEST_P(WorkerRegistryTest, RegistrationStoresTheRowActiveWithOneClockReading) {
  // Read before registering, so that it is a lower bound for the stored times on the same clock.
  const int64_t before = now_ms();
  add("w1");
  auto w = find("w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, "active");
  EXPECT_EQ(w->queues, "default,mail");
  EXPECT_EQ(w->threads, 8);
  EXPECT_EQ(w->pid, 4242);
  EXPECT_EQ(w->sdk, "python");
  EXPECT_EQ(w->started_at, w->last_heartbeat);
  EXPECT_GE(w->last_heartbeat, before);
  EXPECT_FALSE(w->tags);
  EXPECT_FALSE(w->resource_health);
  EXPECT_FALSE(w->ns);
}

// Regression: PostgreSQL stored NULL for every value a re-registration
// lacked, as SQLite's whole-row replace does, instead of keeping the stored
// ones.
TEST_P(WorkerRegistryTest, ReRegistrationResetsStatusAndTimesAndKeepsAbsentValuesOnlyOnPostgres) {
  WorkerRegistration first = reg("w1");
  first.tags = "gpu";
  ASSERT_TRUE(st().register_worker(first));
  // The next three calls give the row a report, a draining status and an old heartbeat, so that
  // each reset or kept value shows up after the second registration.
  ASSERT_TRUE(st().worker_heartbeat("w1", std::string("{\"cpu\":0.5}")));
  ASSERT_TRUE(st().set_worker_status("w1", true));
  age("w1", 1000);
  WorkerRegistration again = reg("w1");  // no tags this time
  again.queues = "default";
  ASSERT_TRUE(st().register_worker(again));
  auto w = find("w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, "active");
  EXPECT_GT(w->last_heartbeat, 1000);
  // `age` moved only the heartbeat, so equal times here mean that the second registration rewrote
  // both.
  EXPECT_EQ(w->started_at, w->last_heartbeat);
  EXPECT_EQ(w->queues, "default");
  // PostgreSQL upserts the present values only; SQLite replaces the row.
  if (GetParam().name == "postgres") {
    EXPECT_EQ(w->tags, "gpu");
    EXPECT_EQ(w->resource_health, "{\"cpu\":0.5}");
  } else {
    EXPECT_FALSE(w->tags);
    EXPECT_FALSE(w->resource_health);
  }
}

TEST_P(WorkerRegistryTest, HeartbeatAnswersDrainingNotDrainingOrNotRegistered) {
  add("w1");
  // The result has two layers: the outer one tells whether the call worked, the inner optional is
  // empty for an unregistered worker and otherwise says whether it is draining.
  auto hb = [&] {
    auto r = st().worker_heartbeat("w1", std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  };
  EXPECT_EQ(hb(), std::optional<bool>(false));
  ASSERT_TRUE(st().set_worker_status("w1", true));
  EXPECT_EQ(hb(), std::optional<bool>(true));
  ASSERT_TRUE(st().set_worker_status("w1", false));
  EXPECT_EQ(hb(), std::optional<bool>(false));
  // Written straight to the row, as `set_worker_status` takes a bool and cannot produce this
  // spelling.
  backend().set_worker_status_text("w1", "Draining");
  EXPECT_EQ(hb(), std::optional<bool>(false));  // only the exact text drains

  auto unknown = st().worker_heartbeat("ghost", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);
  // Setting the status of an unknown worker succeeds but must not create a row for it.
  ASSERT_TRUE(st().set_worker_status("ghost", true));
  EXPECT_FALSE(find("ghost"));
}

TEST_P(WorkerRegistryTest, HeartbeatWritesAndClearsTheResourceReport) {
  add("w1");
  age("w1", 1000);
  ASSERT_TRUE(st().worker_heartbeat("w1", std::string("{\"cpu\":0.5}")));
  auto w = find("w1");
  EXPECT_EQ(w->resource_health, "{\"cpu\":0.5}");
  EXPECT_GT(w->last_heartbeat, 1000);
  // A heartbeat without a report clears the stored one; it does not mean "unchanged".
  ASSERT_TRUE(st().worker_heartbeat("w1", std::nullopt));
  EXPECT_FALSE(find("w1")->resource_health);
}

TEST_P(WorkerRegistryTest, ListingAndDrainAreScopedToTheNamespace) {
  add("plain");
  add("tenant-w", std::string("tenant"));
  // The quotes in both the id and the namespace show that the values reach the backend as data,
  // whatever characters they hold.
  add("it's \"quoted\"", std::string("o'ther"));

  auto plain = st().list_workers(std::nullopt);
  ASSERT_TRUE(plain);
  // No namespace selects the workers that have none, not all three.
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].worker_id, "plain");
  EXPECT_EQ(find("it's \"quoted\"", std::string("o'ther"))->ns, "o'ther");

  struct Case {
    std::string id;
    Ns ns;
    bool changed;
  };
  // The four refused requests come first, while both workers are still active. A drain matches on
  // id and namespace together, so "tenant-w" is refused from no namespace and from "other", and
  // changed only from "tenant".
  for (const Case& c : std::vector<Case>{{"tenant-w", std::nullopt, false},
                                         {"tenant-w", std::string("other"), false},
                                         {"plain", std::string("tenant"), false},
                                         {"ghost", std::nullopt, false},
                                         {"tenant-w", std::string("tenant"), true},
                                         {"plain", std::nullopt, true}}) {
    auto r = st().request_worker_drain(c.id, c.ns);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.id << " from " << c.ns.value_or("<none>");
  }
  EXPECT_EQ(find("tenant-w", std::string("tenant"))->status, "draining");
  EXPECT_EQ(find("plain")->status, "draining");
  EXPECT_EQ(find("it's \"quoted\"", std::string("o'ther"))->status, "active");
}

TEST_P(WorkerRegistryTest, LiveListIncludesTheCutoffItself) {
  add("at");
  add("before");
  // With a cutoff of 50,000 a heartbeat at 50,000 counts as live and one at 49,999 does not.
  age("at", 50'000);
  age("before", 49'999);
  auto live = st().list_live_workers(50'000);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, std::vector<std::string>{"at"});
}

TEST_P(WorkerRegistryTest, ReapRemovesOnlyWorkersSilentForMoreThanThirtySeconds) {
  auto empty = st().reap_dead_workers();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  add("fresh");
  add("quiet");
  add("dead");
  const int64_t now = now_ms();
  // The 5 s margins keep the outcome clear of the boundary, because the reap runs later than `now`
  // was read. With a limit of thirty seconds, "quiet" has been silent for 25 s and "dead" for 35
  // s.
  age("quiet", now - kWorkerLivenessMs + 5'000);
  age("dead", now - kWorkerLivenessMs - 5'000);
  auto reaped = st().reap_dead_workers();
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, std::vector<std::string>{"dead"});
  EXPECT_TRUE(find("fresh"));
  EXPECT_TRUE(find("quiet"));
  EXPECT_FALSE(find("dead"));
  // A reaped worker learns of its removal from its next heartbeat, which answers "not registered"
  // and does not bring the row back.
  auto hb = st().worker_heartbeat("dead", std::nullopt);
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, std::nullopt);
}

TEST_P(WorkerRegistryTest, ReapIssuesNoDeleteWhenNobodyIsSilent) {
  add("fresh");
  bool deleted = false;
  // The hook only observes: returning nullopt lets each statement go ahead without a fault.
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (unquoted(sql).starts_with("DELETE FROM workers")) deleted = true;
    return std::nullopt;
  });
  ASSERT_TRUE(st().reap_dead_workers());
  EXPECT_FALSE(deleted);
}

TEST_P(WorkerRegistryTest, HeartbeatBetweenReapScanAndDeleteKeepsTheRowAndIsNotReported) {
  ORVANE_REQUIRE(Capability::Sql, "the heartbeat is slipped in between the reap's scan and its delete statement");
  // Regression: the reap reported every id of its scan, also a worker whose
  // heartbeat in between spared its row, so a live worker was announced dead.
  add("racer");
  age("racer", 1000);
  inject([&](std::string_view sql) -> std::optional<Fault> {
    // The update runs while the delete is held in the hook, after the scan has already picked
    // "racer". It begins with UPDATE, so it does not match this condition itself.
    if (unquoted(sql).starts_with("DELETE FROM workers"))
      exec(fmt::format("UPDATE workers SET last_heartbeat = {}", now_ms()));
    return std::nullopt;
  });
  auto reaped = st().reap_dead_workers();
  ASSERT_TRUE(reaped) << reaped.error().message();
  // The ids must come from what the delete removed; the scan alone would still name "racer".
  EXPECT_EQ(*reaped, std::vector<std::string>{});
  EXPECT_TRUE(find("racer"));
}

TEST_P(WorkerRegistryTest, FailingReapDeleteReportsTheErrorNotTheIds) {
  ORVANE_REQUIRE(Capability::Sql, "the fault is aimed at the reap's delete statement by its text");
  add("dead");
  age("dead", 1000);
  inject([](std::string_view sql) -> std::optional<Fault> {
    // Only the delete fails. The scan has found "dead" by then, and its id must not come back as
    // reaped when the removal did not happen.
    if (unquoted(sql).starts_with("DELETE FROM workers")) return Fault::Io;
    return std::nullopt;
  });
  auto reaped = st().reap_dead_workers();
  ASSERT_FALSE(reaped);
  EXPECT_EQ(reaped.error().code(), ErrorCode::Database);
}

TEST_P(WorkerRegistryTest, UnregisterRemovesTheRowAndToleratesAMissingOne) {
  add("w1");
  ASSERT_TRUE(st().unregister_worker("w1"));
  EXPECT_FALSE(find("w1"));
  // The second call finds no row and still succeeds, so unregistering can be repeated.
  EXPECT_TRUE(st().unregister_worker("w1"));
}

TEST_P(WorkerRegistryTest, AnEmptyNamespaceListsApartFromNone) {
  add("plain");
  add("empty", std::string(""));
  auto plain = st().list_workers(std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].worker_id, "plain");
  auto empty = st().list_workers(std::string(""));
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].worker_id, "empty");
  // The empty string has to come back as a value; stored as null, it would merge with the workers
  // that have no namespace.
  EXPECT_EQ((*empty)[0].ns, "");
}

// Regression: the reap read the heartbeats and deleted afterwards, so a
// heartbeat landing in between was lost and the live worker's jobs were run
// again elsewhere. Whatever the interleaving, a worker whose heartbeat was
// answered as registered is never reaped by a reap that races it.
TEST_P(WorkerRegistryTest, AReapRacingAHeartbeatNeverRemovesTheWorkerThatBeat) {
  for (int round = 0; round < 100; ++round) {
    // A new id each round, since a worker that won its race stays registered in the later rounds.
    const std::string id = "w" + std::to_string(round);
    add(id);
    age(id, now_ms() - 40'000);
    // Each of these is written by one thread and read only after both joins, so no lock is needed.
    std::optional<bool> beat_answer;
    bool beat_ok = false;
    std::vector<std::string> reaped;
    std::thread beat([&] {
      auto b = st().worker_heartbeat(id, std::nullopt);
      beat_ok = b.has_value();
      if (b) beat_answer = *b;
    });
    std::thread reap([&] {
      auto r = st().reap_dead_workers();
      if (r) reaped = *r;
    });
    beat.join();
    reap.join();
    // An empty `beat_answer` could also come from a failed call. Ruling that out here leaves "not
    // registered" as its only meaning below.
    ASSERT_TRUE(beat_ok);
    const bool was_reaped = std::ranges::find(reaped, id) != reaped.end();
    // This tests whether there is an answer, not its value: a registered worker that is not
    // draining answers false and still belongs in this branch.
    if (beat_answer) {
      EXPECT_FALSE(was_reaped) << "round " << round;
      EXPECT_TRUE(find(id)) << "round " << round;
    } else {
      // The heartbeat found no row, so the reap must have come first, and it has to report the id
      // it removed.
      EXPECT_TRUE(was_reaped) << "round " << round;
      EXPECT_EQ(records(Family::Workers, id), 0) << "round " << round;
    }
  }
}

ORVANE_STORAGE_SUITE(WorkerRegistryTest);

}  // namespace
}  // namespace orvane::storage::testing
