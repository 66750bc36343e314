// The operation-family tests' shorthands over the shared Redis fixture: keys
// of the test's store and raw replies as text or integer.
#pragma once

#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {

class RedisOpsTest : public RedisTest {
 protected:
  std::string k(std::initializer_list<std::string_view> parts) const { return key(parts); }
  // The reply's text, "" for nil.
  std::string text(const std::vector<std::string>& words) const { return cmd(words).text; }
  int64_t integer(const std::vector<std::string>& words) const { return cmd(words).as_integer().value_or(-999); }
};

}  // namespace orvane::storage::testing
