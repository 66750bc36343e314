// Named locks on Redis: one hash `lock:<name>` with lock_name, owner_id,
// acquired_at and expires_at, and a key expiry at the same instant, so the
// server drops a lock nobody releases. Each operation is one script, so the
// test and the write of an acquire, extend, release or reap cannot
// interleave with another client's; a reap is one script per page of its
// scan. Times are the calling process's clock.
//
//   absent --acquire_lock--> held --expires_at passes--> lapsed
//   held/lapsed --release_lock (owner) or reap_expired_locks (lapsed)--> absent
//   lapsed --acquire_lock (any owner)--> held; extend_lock (owner) keeps it
//
// Thread-safety: as RedisStorage.
#include <array>
#include <charconv>
#include <limits>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Script;

namespace {

// Takes the lock unless its stored expiry lies after ARGV[4] (now), whoever
// holds it: a holder asking again is refused too (locks are not re-entrant).
const Script kLockAcquire{R"lua(
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) > tonumber(ARGV[4]) then return 0 end
redis.call('HSET', KEYS[1], 'lock_name', KEYS[2], 'owner_id', ARGV[1], 'acquired_at', ARGV[2], 'expires_at', ARGV[3])
-- A lease past any time Redis can take as an expiry (2^53 ms) keeps the key.
if tonumber(ARGV[3]) < 9007199254740992 then redis.call('PEXPIREAT', KEYS[1], tonumber(ARGV[3])) end
return 1
)lua"};

// The owner on record moves the expiry (earlier too) while the hash exists.
const Script kLockExtend{R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') == ARGV[1] then
  redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
  redis.call('PEXPIREAT', KEYS[1], tonumber(ARGV[2]))
  return 1
end
return 0
)lua"};

const Script kLockRelease{R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua"};

// Deletes each lock of KEYS (one page of the scan) only while its expiry is
// at or before ARGV[1], judged at the moment of deletion, so an extension
// that landed during the scan keeps its lock; answers how many went. One
// call a page rather than one a lock: a walk of many held locks is then a
// round trip per page, and each call still holds the server up for one
// page only.
const Script kLockReap{R"lua(
local now = tonumber(ARGV[1])
local reaped = 0
for i = 1, #KEYS do
  local expires = redis.call('HGET', KEYS[i], 'expires_at')
  if expires and tonumber(expires) <= now then
    redis.call('DEL', KEYS[i])
    reaped = reaped + 1
  end
end
return reaped
)lua"};

// now + ttl, saturated as the SQL backends saturate it, so a huge TTL holds
// "for ever" instead of wrapping into the past.
int64_t lease_end(int64_t now, int64_t ttl_ms) {
  int64_t end = 0;
  if (__builtin_add_overflow(now, ttl_ms, &end))
    end = ttl_ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return end;
}

std::string lock_key(const RedisStorage& store, std::string_view name) {
  return redis_backend::lock_key(store.prefix(), name);
}

Result<bool> run_flag(redis_backend::Connection& conn, const Script& script, std::span<const std::string> keys,
                      std::span<const std::string> args) {
  auto r = conn.eval(script, keys, args);
  ORVANE_TRY(r);
  auto n = redis_backend::integer_reply(*r);
  ORVANE_TRY(n);
  return *n == 1;
}

// A signed decimal with an optional sign and nothing else; 0 otherwise.
int64_t stored_ms(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || p != digits.data() + digits.size() || digits.empty()) return 0;
  return v;
}

}  // namespace

Result<bool> RedisStorage::acquire_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  ORVANE_TRY(redis_backend::refuse_nul({name, owner}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const int64_t now = now_ms();
  const std::string now_text = std::to_string(now);
  const std::array keys{lock_key(*this, name), std::string(name)};
  const std::array args{std::string(owner), now_text, std::to_string(lease_end(now, ttl_ms)), now_text};
  return run_flag(*conn, kLockAcquire, keys, args);
}

Result<bool> RedisStorage::extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::array keys{lock_key(*this, name)};
  const std::array args{std::string(owner), std::to_string(lease_end(now_ms(), ttl_ms))};
  return run_flag(*conn, kLockExtend, keys, args);
}

Result<bool> RedisStorage::release_lock(std::string_view name, std::string_view owner) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::array keys{lock_key(*this, name)};
  const std::array args{std::string(owner)};
  return run_flag(*conn, kLockRelease, keys, args);
}

Result<std::optional<LockRow>> RedisStorage::get_lock_info(std::string_view name) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r = conn->command({"HGETALL", lock_key(*this, name)});
  ORVANE_TRY(r);
  auto flat = redis_backend::texts_reply(*r);
  ORVANE_TRY(flat);
  if (flat->empty()) return std::optional<LockRow>();
  LockRow row{std::string(name), "", 0, 0};
  for (size_t i = 0; i + 1 < flat->size(); i += 2) {
    const std::string& field = (*flat)[i];
    std::string& value = (*flat)[i + 1];
    if (field == "lock_name")
      row.lock_name = std::move(value);
    else if (field == "owner_id")
      row.owner_id = std::move(value);
    else if (field == "acquired_at")
      row.acquired_at = stored_ms(value);
    else if (field == "expires_at")
      row.expires_at = stored_ms(value);
  }
  return std::optional<LockRow>(std::move(row));
}

Result<uint64_t> RedisStorage::reap_expired_locks(int64_t now) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string pattern = redis_backend::lock_pattern(prefix());
  const std::array args{std::to_string(now)};
  uint64_t reaped = 0;
  std::string cursor = "0";
  do {
    auto page = conn->command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"});
    ORVANE_TRY(page);
    if (page->kind != redis_backend::Reply::Kind::Array || page->elements.size() != 2 || !page->elements[0].as_text())
      return fail(CoreError::redis("unexpected SCAN reply"));
    cursor = std::string(*page->elements[0].as_text());
    auto keys = redis_backend::texts_reply(page->elements[1]);
    ORVANE_TRY(keys);
    if (keys->empty()) continue;
    auto gone = conn->eval(kLockReap, *keys, args);
    ORVANE_TRY(gone);
    auto n = redis_backend::integer_reply(*gone);
    ORVANE_TRY(n);
    reaped += static_cast<uint64_t>(*n);
  } while (cursor != "0");
  return reaped;
}

}  // namespace orvane::storage
