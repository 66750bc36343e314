// The worker registry on Redis: one hash `worker:<id>` per worker and the set
// `workers:all` of registered ids. Registration writes the whole hash and the
// member; every later write (heartbeat, status, drain) and the reap are
// scripts that first check the member, so
//   - a heartbeat of a worker that is not registered (never, or reaped)
//     writes nothing and answers none, and the worker registers again
//     instead of leaving a hash no listing sees;
//   - the reap judges each heartbeat and deletes in one atomic step, so a
//     heartbeat that lands while the reaper runs either comes first (the
//     worker stays) or finds the worker gone (it registers again); it is
//     never lost with its worker still counted dead.
//
//   register_worker --> registered --heartbeat older than 30 s--> reap_dead_workers --> gone
//   registered --unregister_worker--> gone;  gone --register_worker--> registered
//
// Thread-safety: as RedisStorage.
#include <array>
#include <charconv>
#include <limits>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Pipeline;
using redis_backend::Reply;
using redis_backend::Script;

namespace {

// KEYS: the worker hash, workers:all. ARGV: the id, now, the health text.
// nil for a worker that is not registered; else its stored status.
const Script kHeartbeat{R"lua(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return false end
redis.call('HSET', KEYS[1], 'last_heartbeat', ARGV[2], 'resource_health', ARGV[3])
local status = redis.call('HGET', KEYS[1], 'status')
if not status then return 'active' end
return status
)lua"};

// KEYS: the worker hash, workers:all. ARGV: the id, the status word, and the
// namespace segment the worker must carry ("" for any). 1 when written.
const Script kSetStatus{R"lua(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if ARGV[3] ~= '' then
  local ns = redis.call('HGET', KEYS[1], 'namespace') or '-'
  if ns ~= ARGV[3] then return 0 end
end
redis.call('HSET', KEYS[1], 'status', ARGV[2])
return 1
)lua"};

// KEYS: workers:all. ARGV: the cutoff, the worker-hash key prefix. Removes
// every member whose heartbeat is missing or older than the cutoff and
// answers their ids. A heartbeat that is no integer fails the whole reap.
const Script kReap{R"lua(
local cutoff = tonumber(ARGV[1])
local reaped = {}
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local key = ARGV[2] .. id
  local beat = redis.call('HGET', key, 'last_heartbeat')
  local dead = not beat
  if beat then
    local n = tonumber(beat)
    if n == nil or n ~= math.floor(n) then
      return redis.error_reply('worker ' .. id .. ' has a last_heartbeat that is no integer: ' .. beat)
    end
    dead = n < cutoff
  end
  if dead then
    redis.call('DEL', key)
    redis.call('SREM', KEYS[1], id)
    reaped[#reaped + 1] = id
  end
end
return reaped
)lua"};

std::string workers_all(const RedisStorage& store) { return redis_backend::workers_all_key(store.prefix()); }
std::string worker_key(const RedisStorage& store, std::string_view id) {
  return redis_backend::worker_key(store.prefix(), id);
}

// An optional "+" or "-", then ASCII digits only, within T's range.
template <class T>
std::optional<T> stored_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> stored_text(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

WorkerRecord worker_from_hash(std::string id, std::vector<std::string>& flat, const std::optional<std::string>& ns) {
  WorkerRecord w;
  w.worker_id = std::move(id);
  w.queues = "default";
  w.status = "active";
  w.ns = ns;
  for (size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::string& f = flat[i];
    std::string& v = flat[i + 1];
    if (f == "last_heartbeat")
      w.last_heartbeat = stored_int<int64_t>(v).value_or(0);
    else if (f == "queues")
      w.queues = std::move(v);
    else if (f == "status")
      w.status = std::move(v);
    else if (f == "tags")
      w.tags = stored_text(std::move(v));
    else if (f == "resources")
      w.resources = stored_text(std::move(v));
    else if (f == "resource_health")
      w.resource_health = stored_text(std::move(v));
    else if (f == "threads")
      w.threads = stored_int<int32_t>(v).value_or(0);
    else if (f == "started_at")
      w.started_at = stored_int<int64_t>(v);
    else if (f == "hostname")
      w.hostname = stored_text(std::move(v));
    else if (f == "pid")
      w.pid = stored_int<int32_t>(v);
    else if (f == "pool_type")
      w.pool_type = stored_text(std::move(v));
    else if (f == "sdk")
      w.sdk = stored_text(std::move(v));
    else if (f == "sdk_version")
      w.sdk_version = stored_text(std::move(v));
    else if (f == "registry_fingerprint")
      w.registry_fingerprint = stored_text(std::move(v));
  }
  // A stored "0" is no pid: registration writes it for "none".
  if (w.pid == 0) w.pid.reset();
  return w;
}

Result<std::vector<std::string>> members(redis_backend::Connection& conn, const RedisStorage& store) {
  auto r = conn.command({"SMEMBERS", workers_all(store)});
  ORVANE_TRY(r);
  return redis_backend::texts_reply(*r);
}

Result<bool> set_status(const RedisStorage& store, std::string_view id, std::string_view status,
                        std::string_view ns_segment) {
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  const std::array keys{worker_key(store, id), workers_all(store)};
  const std::array args{std::string(id), std::string(status), std::string(ns_segment)};
  auto r = conn->eval(kSetStatus, keys, args);
  ORVANE_TRY(r);
  auto n = redis_backend::integer_reply(*r);
  ORVANE_TRY(n);
  return *n == 1;
}

}  // namespace

Status RedisStorage::register_worker(const WorkerRegistration& reg) const {
  ORVANE_TRY(
      redis_backend::refuse_nul({reg.worker_id, reg.queues, reg.tags, reg.resources, reg.resource_health, reg.hostname,
                                 reg.pool_type, reg.sdk, reg.sdk_version, reg.registry_fingerprint, reg.ns}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string now = std::to_string(now_ms());
  const std::string key = worker_key(*this, reg.worker_id);
  const std::string threads = std::to_string(reg.threads);
  const std::string pid = std::to_string(reg.pid.value_or(0));
  const std::string ns = redis_backend::namespace_segment(reg.ns);
  Pipeline pipe;
  // One HSET of every field, so a re-registration replaces the whole entry
  // (status back to active, started_at to now), then the member.
  pipe.add({"HSET",
            key,
            "last_heartbeat",
            now,
            "queues",
            reg.queues,
            "status",
            "active",
            "tags",
            reg.tags.value_or(""),
            "resources",
            reg.resources.value_or(""),
            "resource_health",
            reg.resource_health.value_or(""),
            "threads",
            threads,
            "started_at",
            now,
            "hostname",
            reg.hostname.value_or(""),
            "pid",
            pid,
            "pool_type",
            reg.pool_type.value_or(""),
            "sdk",
            reg.sdk.value_or(""),
            "sdk_version",
            reg.sdk_version.value_or(""),
            "registry_fingerprint",
            reg.registry_fingerprint.value_or(""),
            "namespace",
            ns});
  pipe.add({"SADD", workers_all(*this), reg.worker_id});
  auto done = conn->run_transaction(pipe);
  ORVANE_TRY(done);
  return redis_backend::first_error(done->value_or(std::vector<Reply>{}));
}

Status RedisStorage::unregister_worker(std::string_view worker_id) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  Pipeline pipe;
  pipe.add({"DEL", worker_key(*this, worker_id)});
  pipe.add({"SREM", workers_all(*this), worker_id});
  auto done = conn->run_transaction(pipe);
  ORVANE_TRY(done);
  return redis_backend::first_error(done->value_or(std::vector<Reply>{}));
}

Result<std::optional<bool>> RedisStorage::worker_heartbeat(std::string_view worker_id,
                                                           const std::optional<std::string>& resource_health) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::array keys{worker_key(*this, worker_id), workers_all(*this)};
  const std::array args{std::string(worker_id), std::to_string(now_ms()), resource_health.value_or("")};
  auto r = conn->eval(kHeartbeat, keys, args);
  ORVANE_TRY(r);
  auto status = redis_backend::text_reply(*r);
  ORVANE_TRY(status);
  if (!*status) return std::optional<bool>();
  return std::optional<bool>(**status == "draining");
}

Status RedisStorage::set_worker_status(std::string_view worker_id, bool draining) const {
  auto set = set_status(*this, worker_id, draining ? "draining" : "active", "");
  ORVANE_TRY(set);
  return {};
}

Result<bool> RedisStorage::request_worker_drain(std::string_view worker_id,
                                                const std::optional<std::string>& ns) const {
  return set_status(*this, worker_id, "draining", redis_backend::namespace_segment(ns));
}

Result<std::vector<WorkerRecord>> RedisStorage::list_workers(const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto ids = members(*conn, *this);
  ORVANE_TRY(ids);
  std::vector<WorkerRecord> out;
  if (ids->empty()) return out;
  Pipeline pipe;
  for (const std::string& id : *ids) pipe.add({"HGETALL", worker_key(*this, id)});
  auto replies = conn->run(pipe);
  ORVANE_TRY(replies);
  const std::string segment = redis_backend::namespace_segment(ns);
  for (size_t i = 0; i < ids->size(); ++i) {
    auto flat = redis_backend::texts_reply((*replies)[i]);
    ORVANE_TRY(flat);
    if (flat->empty()) continue;  // unregistered since the SMEMBERS
    std::string_view stored_ns = "-";
    for (size_t f = 0; f + 1 < flat->size(); f += 2)
      if ((*flat)[f] == "namespace") stored_ns = (*flat)[f + 1];
    if (stored_ns != segment) continue;
    out.push_back(worker_from_hash((*ids)[i], *flat, ns));
  }
  return out;
}

Result<std::vector<std::string>> RedisStorage::list_live_workers(int64_t cutoff) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto ids = members(*conn, *this);
  ORVANE_TRY(ids);
  std::vector<std::string> live;
  if (ids->empty()) return live;
  Pipeline pipe;
  for (const std::string& id : *ids) pipe.add({"HGET", worker_key(*this, id), "last_heartbeat"});
  auto replies = conn->run(pipe);
  ORVANE_TRY(replies);
  for (size_t i = 0; i < ids->size(); ++i) {
    const Reply& beat = (*replies)[i];
    if (beat.is_nil()) continue;
    auto at = redis_backend::integer_reply(beat);
    ORVANE_TRY(at);
    if (*at >= cutoff) live.push_back(std::move((*ids)[i]));
  }
  return live;
}

Result<std::vector<std::string>> RedisStorage::reap_dead_workers() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const int64_t cutoff = now_ms() - kWorkerLivenessMs;
  const std::array keys{workers_all(*this)};
  const std::array args{std::to_string(cutoff), worker_key(*this, "")};
  auto r = conn->eval(kReap, keys, args);
  ORVANE_TRY(r);
  return redis_backend::texts_reply(*r);
}

}  // namespace orvane::storage
