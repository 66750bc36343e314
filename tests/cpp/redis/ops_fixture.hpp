// A key prefix of its own per test on the Redis server at 127.0.0.1:6379
// (ORVANE_TEST_REDIS_URL names another): the backend handle, the facade over
// it, raw commands on the test's keys, and the removal of every key under
// the prefix at the end. A missing server fails the test; it never skips.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/storage.hpp"

namespace orvane::storage::testing {

std::string redis_url();

class RedisOpsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const RedisStorage& rs() const { return *redis_; }
  const Storage& st() const { return *storage_; }
  // A key of the test's store.
  std::string k(std::initializer_list<std::string_view> parts) const { return redis_backend::key(prefix_, parts); }
  // One raw command on the test's server; fails the test on an error.
  redis_backend::Reply cmd(const std::vector<std::string>& words) const;
  // The reply's text, "" for nil.
  std::string text(const std::vector<std::string>& words) const;
  int64_t integer(const std::vector<std::string>& words) const;

  std::string prefix_;
  std::optional<RedisStorage> redis_;
  std::optional<Storage> storage_;
};

}  // namespace orvane::storage::testing
