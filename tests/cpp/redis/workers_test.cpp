// The worker registry on Redis as its hashes hold it: fields missing or
// malformed, no stray hash for an unregistered worker. What the registry
// does is the storage suite's (tests/cpp/storage/worker_registry_test.cpp).
#include "core/records/clock.hpp"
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

TEST_F(WorkerTest, AWorkerWithoutAHeartbeatFieldIsNotLiveAndIsReaped) {
  ASSERT_TRUE(rs().register_worker(reg("nobeat")));
  cmd({"HDEL", k({"worker", "nobeat"}), "last_heartbeat"});
  EXPECT_TRUE(rs().list_live_workers(1000)->empty());
  EXPECT_EQ(*rs().reap_dead_workers(), std::vector<std::string>{"nobeat"});
  EXPECT_EQ(integer({"SCARD", k({"workers", "all"})}), 0);
}

TEST_F(WorkerTest, AHeartbeatThatIsNoIntegerFailsTheReapAndTheLiveList) {
  ASSERT_TRUE(rs().register_worker(reg("w")));
  cmd({"HSET", k({"worker", "w"}), "last_heartbeat", "soon"});
  EXPECT_EQ(rs().reap_dead_workers().error().code(), ErrorCode::Redis);
  EXPECT_EQ(rs().list_live_workers(0).error().code(), ErrorCode::Redis);
  EXPECT_EQ(rs().list_workers(std::nullopt)->front().last_heartbeat, 0);
}

}  // namespace
}  // namespace orvane::storage::testing
