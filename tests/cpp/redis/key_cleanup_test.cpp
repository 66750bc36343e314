// The removal of a test's keys at its end. Keys left behind slow every later
// case whose code scans the keyspace; a removal that reaches past the prefix
// takes the keys of tests running beside it on the same server.
#include <memory>
#include <string>
#include <vector>

#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using KeyCleanupTest = RedisTest;

TEST_F(KeyCleanupTest, DeletingAPrefixTakesEveryPageOfItsKeysAndNothingBesideIt) {
  // More keys than one SCAN page returns and one UNLINK is sent with, and
  // of several types.
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < 2500; ++i) {
    mset.push_back(key({"doc", std::to_string(i)}));
    mset.push_back("x");
  }
  cmd(mset);
  cmd({"HSET", key({"hash"}), "f", "v"});
  cmd({"ZADD", key({"zset"}), "1", "m"});
  // Keys that begin with the prefix's text but lack its separator: another
  // test's prefix ("t:<hex>x:") and the bare name.
  const std::string bare = prefix_.substr(0, prefix_.size() - 1);
  const std::string beside = bare + "x:doc";
  cmd({"SET", bare, "1"});
  cmd({"SET", beside, "1"});
  std::shared_ptr<void> drop(nullptr, [&](void*) { cmd({"DEL", bare, beside}); });
  ASSERT_GE(all_keys().size(), 2502u);

  EXPECT_TRUE(delete_redis_keys(prefix_));
  EXPECT_EQ(all_keys(), std::vector<std::string>{});
  EXPECT_TRUE(exists(bare));
  EXPECT_TRUE(exists(beside));
}

}  // namespace
}  // namespace orvane::storage::testing
