// Dashboard settings on Redis: one hash, `dashboard:settings`, field = name,
// value = text. Plain writes are last-writer-wins; the compare-and-set runs
// its test and its write in one script, so of several writers holding the
// same expectation exactly one gets true. The admission count of a
// namespace sits here too: it is the other read the quota gate makes.
//
// Thread-safety: as RedisStorage.
#include <array>

#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Script;

namespace {

// Writes ARGV[4] under field ARGV[1] only while the field holds exactly
// ARGV[3] (ARGV[2] = "1") or is unset (ARGV[2] = "0"); 1 when it wrote.
const Script kSetSettingIf{R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if current == false or current ~= ARGV[3] then return 0 end
elseif current ~= false then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
)lua"};

std::string settings_key(const RedisStorage& store) { return redis_backend::settings_key(store.prefix()); }

}  // namespace

Result<std::optional<std::string>> RedisStorage::get_setting(std::string_view key) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r = conn->command({"HGET", settings_key(*this), key});
  ORVANE_TRY(r);
  return redis_backend::text_reply(*r);
}

Status RedisStorage::set_setting(std::string_view key, std::string_view value) const {
  ORVANE_TRY(redis_backend::refuse_nul({key, value}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  ORVANE_TRY(conn->command({"HSET", settings_key(*this), key, value}));
  return {};
}

Result<bool> RedisStorage::delete_setting(std::string_view key) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r = conn->command({"HDEL", settings_key(*this), key});
  ORVANE_TRY(r);
  auto n = redis_backend::integer_reply(*r);
  ORVANE_TRY(n);
  return *n > 0;
}

Result<bool> RedisStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                          std::string_view value) const {
  ORVANE_TRY(redis_backend::refuse_nul({key, expected, value}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::array keys{settings_key(*this)};
  const std::array args{std::string(key), std::string(expected ? "1" : "0"), expected.value_or(""), std::string(value)};
  auto r = conn->eval(kSetSettingIf, keys, args);
  ORVANE_TRY(r);
  auto n = redis_backend::integer_reply(*r);
  ORVANE_TRY(n);
  return *n == 1;
}

Result<std::map<std::string, std::string>> RedisStorage::list_settings() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r = conn->command({"HGETALL", settings_key(*this)});
  ORVANE_TRY(r);
  auto flat = redis_backend::texts_reply(*r);
  ORVANE_TRY(flat);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < flat->size(); i += 2) out.emplace(std::move((*flat)[i]), std::move((*flat)[i + 1]));
  return out;
}

Result<int64_t> RedisStorage::count_namespace_jobs(const std::optional<std::string>& ns, int32_t status) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // Strictly the namespace's own jobs: without one, only the jobs stored
  // without a namespace, as the quota of "no namespace" counts on SQL.
  const std::string by_status = redis_backend::status_key(prefix(), static_cast<JobStatus>(status));
  auto r = conn->command({"SINTERCARD", "2", by_status, redis_backend::by_ns_key(prefix(), ns)});
  ORVANE_TRY(r);
  return redis_backend::integer_reply(*r);
}

}  // namespace orvane::storage
