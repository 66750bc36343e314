// A key prefix of its own per test ("t:<random>:") on the test Redis server
// (support/redis_server.hpp), database 0; the backend handle and the facade
// over it, and raw command helpers that read keys back under the test's
// prefix. Every key under the prefix is deleted at the end, failed test or
// not, so tests run in parallel on one server without seeing each other's
// keys and leave none behind.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"
#include "core/storage/storage.hpp"
#include "support/redis_server.hpp"

namespace orvane::storage::testing {

class RedisTest : public ::testing::Test {
 public:
  static NewJob job(std::string queue = "default", std::string task = "task");

 protected:
  void SetUp() override;
  void TearDown() override;

  const RedisStorage& rs() const { return *redis_; }
  const Storage& st() const { return *storage_; }
  // Another handle (its own pool) on the same prefix.
  RedisStorage open_other() const;

  // A key of the test's store spelled as the layout stores it: the prefix,
  // then the parts joined by ":" (the tests read the layout back in their
  // own words, so a builder that drifts from it fails them).
  std::string key(std::initializer_list<std::string_view> parts) const;
  redis_backend::Connection conn() const;
  // One command on a pooled connection; a failed command fails the test.
  redis_backend::Reply cmd(const std::vector<std::string>& words) const;
  bool exists(const std::string& k) const;
  // Members of a set or a sorted set (ascending score), sorted for sets.
  std::vector<std::string> members(const std::string& set) const;
  std::vector<std::string> zmembers(const std::string& zset) const;
  std::optional<double> zscore(const std::string& zset, const std::string& member) const;
  std::optional<std::string> get(const std::string& k) const;
  // Enqueues the job and moves it to Running as a claim would (status sets,
  // pending set, document), with the execution claim "<owner>:<now>[.<epoch>]"
  // unless `owner` is empty.
  Job enqueue_running(NewJob j, const std::string& owner = "w1", std::optional<int64_t> epoch = 7);
  // Every key under the prefix, without the prefix, sorted.
  std::vector<std::string> all_keys() const;

  std::string prefix_;
  std::optional<RedisStorage> redis_;
  std::optional<Storage> storage_;
};

// The native log, collected at debug level for the whole test binary (the
// sink is process-wide; it is installed by the first RedisTest).
struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
};
// Every record since the previous call whose message contains `needle`.
std::vector<LoggedLine> take_logs(std::string_view needle);

}  // namespace orvane::storage::testing
