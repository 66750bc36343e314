// The worker registry on Redis.
#include <thread>

#include "core/storage/clock.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

WorkerRegistration reg(std::string id, std::optional<std::string> ns = std::nullopt) {
  WorkerRegistration r;
  r.worker_id = std::move(id);
  r.queues = "default,mail";
  r.threads = 4;
  r.pid = 321;
  r.tags = "gpu";
  r.hostname = "h1";
  r.sdk = "python";
  r.sdk_version = "2.1.0";
  r.ns = std::move(ns);
  return r;
}

class WorkerTest : public RedisOpsTest {
 protected:
  void make_silent(const std::string& id, int64_t age_ms) const {
    cmd({"HSET", k({"worker", id}), "last_heartbeat", std::to_string(now_ms() - age_ms)});
  }
};

TEST_F(WorkerTest, RegistrationListsBackWithItsNamespaceOnly) {
  const int64_t before = now_ms();
  ASSERT_TRUE(rs().register_worker(reg("w1")));
  ASSERT_TRUE(rs().register_worker(reg("w2", "acme")));
  ASSERT_TRUE(rs().register_worker(reg("w3", "")));
  auto plain = rs().list_workers(std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  const WorkerRecord& w = plain->front();
  EXPECT_EQ(w.worker_id, "w1");
  EXPECT_GE(w.last_heartbeat, before);
  EXPECT_EQ(w.started_at, w.last_heartbeat);
  EXPECT_EQ(w.queues, "default,mail");
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.tags, "gpu");
  EXPECT_EQ(w.resources, std::nullopt);
  EXPECT_EQ(w.threads, 4);
  EXPECT_EQ(w.pid, 321);
  EXPECT_EQ(w.sdk_version, "2.1.0");
  EXPECT_EQ(w.ns, std::nullopt);
  auto acme = rs().list_workers(std::string("acme"));
  ASSERT_EQ(acme->size(), 1u);
  EXPECT_EQ(acme->front().worker_id, "w2");
  EXPECT_EQ(acme->front().ns, "acme");
  auto empty = rs().list_workers(std::string(""));
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front().worker_id, "w3");
}

TEST_F(WorkerTest, MalformedOrMissingFieldsListWithTheirDefaults) {
  WorkerRegistration r = reg("w");
  r.pid = 0;
  r.tags = "";
  ASSERT_TRUE(rs().register_worker(r));
  cmd({"HDEL", k({"worker", "w"}), "queues", "status", "last_heartbeat"});
  cmd({"HSET", k({"worker", "w"}), "threads", "abc", "started_at", "abc"});
  auto listed = rs().list_workers(std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const WorkerRecord& w = listed->front();
  EXPECT_EQ(w.queues, "default");
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.last_heartbeat, 0);
  EXPECT_EQ(w.threads, 0);
  EXPECT_EQ(w.started_at, std::nullopt);
  EXPECT_EQ(w.pid, std::nullopt);
  EXPECT_EQ(w.tags, std::nullopt);
}

TEST_F(WorkerTest, HeartbeatRefreshesHealthAndAnswersTheStoredStatus) {
  WorkerRegistration r = reg("w");
  r.resource_health = "{\"gpu\":\"ok\"}";
  ASSERT_TRUE(rs().register_worker(r));
  EXPECT_EQ(*rs().worker_heartbeat("w", std::string("{\"gpu\":\"hot\"}")), std::optional<bool>(false));
  EXPECT_EQ(rs().list_workers(std::nullopt)->front().resource_health, "{\"gpu\":\"hot\"}");
  EXPECT_EQ(*rs().worker_heartbeat("w", std::nullopt), std::optional<bool>(false));
  EXPECT_EQ(rs().list_workers(std::nullopt)->front().resource_health, std::nullopt);
  ASSERT_TRUE(rs().set_worker_status("w", true));
  EXPECT_EQ(*rs().worker_heartbeat("w", std::nullopt), std::optional<bool>(true));
  ASSERT_TRUE(rs().set_worker_status("w", false));
  EXPECT_EQ(*rs().worker_heartbeat("w", std::nullopt), std::optional<bool>(false));
  cmd({"HSET", k({"worker", "w"}), "status", "paused"});
  EXPECT_EQ(*rs().worker_heartbeat("w", std::nullopt), std::optional<bool>(false));
  EXPECT_EQ(rs().list_workers(std::nullopt)->front().status, "paused");
}

// Regression: a heartbeat or a status write of a worker that was not
// registered (or was reaped) left a hash outside the registry that no listing
// saw; now it writes nothing and answers none, so the worker registers again.
TEST_F(WorkerTest, AnUnregisteredWorkerIsAnsweredNoneAndLeavesNoStrayHash) {
  EXPECT_EQ(*rs().worker_heartbeat("ghost", std::nullopt), std::nullopt);
  ASSERT_TRUE(rs().set_worker_status("ghost", true));
  EXPECT_FALSE(*rs().request_worker_drain("ghost", std::nullopt));
  EXPECT_EQ(integer({"EXISTS", k({"worker", "ghost"})}), 0);
  ASSERT_TRUE(rs().register_worker(reg("w")));
  make_silent("w", 31000);
  EXPECT_EQ(*rs().reap_dead_workers(), std::vector<std::string>{"w"});
  EXPECT_EQ(*rs().worker_heartbeat("w", std::nullopt), std::nullopt);
  EXPECT_EQ(integer({"EXISTS", k({"worker", "w"})}), 0);
}

TEST_F(WorkerTest, DrainRequestsStayInsideTheCallersNamespace) {
  ASSERT_TRUE(rs().register_worker(reg("w", "acme")));
  EXPECT_FALSE(*rs().request_worker_drain("w", std::nullopt));
  EXPECT_FALSE(*rs().request_worker_drain("w", std::string("other")));
  EXPECT_EQ(*rs().worker_heartbeat("w", std::nullopt), std::optional<bool>(false));
  EXPECT_TRUE(*rs().request_worker_drain("w", std::string("acme")));
  EXPECT_EQ(*rs().worker_heartbeat("w", std::nullopt), std::optional<bool>(true));
}

TEST_F(WorkerTest, LivenessWindowIsInclusiveAtTheCutoff) {
  EXPECT_TRUE(rs().list_live_workers(0)->empty());
  EXPECT_TRUE(rs().reap_dead_workers()->empty());
  ASSERT_TRUE(rs().register_worker(reg("at")));
  ASSERT_TRUE(rs().register_worker(reg("older")));
  ASSERT_TRUE(rs().register_worker(reg("nobeat")));
  cmd({"HSET", k({"worker", "at"}), "last_heartbeat", "1000"});
  cmd({"HSET", k({"worker", "older"}), "last_heartbeat", "999"});
  cmd({"HDEL", k({"worker", "nobeat"}), "last_heartbeat"});
  EXPECT_EQ(*rs().list_live_workers(1000), std::vector<std::string>{"at"});
  // The reap goes by the clock: every one of them is long silent.
  auto reaped = *rs().reap_dead_workers();
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, (std::vector<std::string>{"at", "nobeat", "older"}));
  EXPECT_EQ(integer({"SCARD", k({"workers", "all"})}), 0);
}

TEST_F(WorkerTest, AFreshWorkerSurvivesTheReapAndAnUnregisteredOneIsGone) {
  ASSERT_TRUE(rs().register_worker(reg("live")));
  ASSERT_TRUE(rs().register_worker(reg("dead")));
  make_silent("live", 29000);
  make_silent("dead", 31000);
  EXPECT_EQ(*rs().reap_dead_workers(), std::vector<std::string>{"dead"});
  EXPECT_EQ(rs().list_workers(std::nullopt)->size(), 1u);
  ASSERT_TRUE(rs().unregister_worker("live"));
  EXPECT_TRUE(rs().list_workers(std::nullopt)->empty());
  EXPECT_EQ(integer({"EXISTS", k({"worker", "live"})}), 0);
}

TEST_F(WorkerTest, AHeartbeatThatIsNoIntegerFailsTheReapAndTheLiveList) {
  ASSERT_TRUE(rs().register_worker(reg("w")));
  cmd({"HSET", k({"worker", "w"}), "last_heartbeat", "soon"});
  EXPECT_EQ(rs().reap_dead_workers().error().code(), ErrorCode::Redis);
  EXPECT_EQ(rs().list_live_workers(0).error().code(), ErrorCode::Redis);
  EXPECT_EQ(rs().list_workers(std::nullopt)->front().last_heartbeat, 0);
}

// Regression: the reap read the heartbeats and deleted afterwards, so a
// heartbeat landing in between was lost and the live worker's jobs were run
// again elsewhere. Whatever the interleaving, a worker whose heartbeat was
// answered as registered is never reaped by a reap that races it.
TEST_F(WorkerTest, AReapRacingAHeartbeatNeverRemovesTheWorkerThatBeat) {
  for (int round = 0; round < 100; ++round) {
    const std::string id = "w" + std::to_string(round);
    ASSERT_TRUE(rs().register_worker(reg(id)));
    make_silent(id, 40000);
    std::optional<bool> beat_answer;
    bool beat_ok = false;
    std::vector<std::string> reaped;
    std::thread beat([&] {
      auto b = rs().worker_heartbeat(id, std::nullopt);
      beat_ok = b.has_value();
      if (b) beat_answer = *b;
    });
    std::thread reap([&] {
      auto r = rs().reap_dead_workers();
      if (r) reaped = *r;
    });
    beat.join();
    reap.join();
    ASSERT_TRUE(beat_ok);
    const bool was_reaped = std::find(reaped.begin(), reaped.end(), id) != reaped.end();
    const bool registered = integer({"SISMEMBER", k({"workers", "all"}), id}) == 1;
    if (beat_answer) {
      EXPECT_FALSE(was_reaped) << "round " << round;
      EXPECT_TRUE(registered) << "round " << round;
    } else {
      EXPECT_TRUE(was_reaped) << "round " << round;
      EXPECT_EQ(integer({"EXISTS", k({"worker", id})}), 0) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace orvane::storage::testing
