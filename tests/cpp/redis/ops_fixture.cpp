/*
 * Gives each Redis test a storage under a key prefix of its own, plus raw commands to inspect what
 * was stored. SetUp opens the storage that the helpers and TearDown take pooled connections from.
 * A failed helper command fails the test but returns an empty reply, so the test body runs on.
 */
#include "redis/ops_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace orvane::storage::testing {

std::string redis_url() {
  const char* env = std::getenv("ORVANE_TEST_REDIS_URL");
  return env ? env : "redis://127.0.0.1:6379";
}

void RedisOpsTest::SetUp() {
  static std::atomic<int> seq{0};
  std::random_device rd;
  prefix_ = "t:ops:" + std::to_string(::getpid()) + ":" + std::to_string(seq++) + ":" + std::to_string(rd()) + ":";
  auto opened = RedisStorage::open(redis_url(), prefix_);
  ASSERT_TRUE(opened) << opened.error().message();
  redis_.emplace(std::move(*opened));
  storage_.emplace(redis_->clone_handle());
}

void RedisOpsTest::TearDown() {
  // TearDown also runs after a failed SetUp, when there is nothing to scan.
  if (!redis_) return;
  auto conn = redis_->pool().get();
  ASSERT_TRUE(conn) << conn.error().message();
  std::string cursor = "0";
  // SCAN may return an empty page before the end; only cursor "0" finishes it.
  do {
    auto page = conn->command({"SCAN", cursor, "MATCH", prefix_ + "*", "COUNT", "500"});
    ASSERT_TRUE(page) << page.error().message();
    cursor = page->elements[0].text;
    for (const auto& key : page->elements[1].elements) ASSERT_TRUE(conn->command({"DEL", key.text}));
  } while (cursor != "0");
}

redis_backend::Reply RedisOpsTest::cmd(const std::vector<std::string>& words) const {
  auto conn = redis_->pool().get();
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return {};
  auto r = conn->command(words);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : redis_backend::Reply{};
}

std::string RedisOpsTest::text(const std::vector<std::string>& words) const { return cmd(words).text; }

int64_t RedisOpsTest::integer(const std::vector<std::string>& words) const {
  // -999 keeps a non-integer reply from passing as a count of 0.
  return cmd(words).as_integer().value_or(-999);
}

}  // namespace orvane::storage::testing
