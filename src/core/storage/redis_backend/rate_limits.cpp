// Token buckets on Redis: `rate_limit:<key>` holds one JSON document
// {key, tokens, max_tokens, refill_rate, last_refill}. The read, refill, take
// and write run in one script, so concurrent callers in any number of
// processes never take the same tokens. The time base is the caller's clock;
// the stored refill time never moves back (the later of the stored one and
// the caller's), so a caller whose clock runs behind refills nothing and
// cannot make the next caller credit the same interval twice.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <array>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Script;

namespace {

// ARGV: now, max_tokens, refill_rate, the caller's key, count. Takes all
// `count` tokens or none; the document is rewritten in both outcomes. A NaN
// balance refills to the capacity, as the SQL buckets do. A value the script
// cannot read fails the call and stays as it is.
const Script kRateLimit{R"lua(
local now = tonumber(ARGV[1])
local max_tokens = tonumber(ARGV[2])
local rate = tonumber(ARGV[3])
local count = tonumber(ARGV[5])
local tokens = max_tokens
local last = now
local stored = redis.call('GET', KEYS[1])
if stored then
  local doc = cjson.decode(stored)
  tokens = tonumber(doc['tokens'])
  last = tonumber(doc['last_refill'])
  if tokens == nil or last == nil then
    return redis.error_reply('rate limit bucket ' .. ARGV[4] .. ' holds no numeric tokens or last_refill')
  end
end
local elapsed = now - last
if elapsed < 0 then elapsed = 0 end
tokens = tokens + (elapsed / 1000.0) * rate
if tokens ~= tokens then
  tokens = max_tokens
elseif max_tokens == max_tokens and tokens > max_tokens then
  tokens = max_tokens
end
local granted = 0
if tokens == tokens and tokens >= count then
  tokens = tokens - count
  granted = 1
end
if now > last then last = now end
redis.call('SET', KEYS[1], cjson.encode({key = ARGV[4], tokens = tokens, max_tokens = max_tokens,
                                         refill_rate = rate, last_refill = last}))
return granted
)lua"};

}  // namespace

Result<bool> RedisStorage::acquire_rate_limit(std::string_view key, uint32_t count, double max_tokens,
                                              double refill_rate) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const int64_t now = now_ms();
  const std::array keys{redis_backend::rate_limit_key(prefix(), key)};
  const std::array args{std::to_string(now), fmt::format("{}", max_tokens), fmt::format("{}", refill_rate),
                        std::string(key), std::to_string(count)};
  auto r = conn->eval(kRateLimit, keys, args);
  ORVANE_TRY(r);
  auto n = redis_backend::integer_reply(*r);
  ORVANE_TRY(n);
  return *n == 1;
}

}  // namespace orvane::storage
