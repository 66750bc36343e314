// Opening the backend and the handle's accessors.
#include "core/storage/redis_backend/redis_storage.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "core/log/log.hpp"
#include "core/records/redis_url.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {
namespace {

using redis_backend::ConnectInfo;
using redis_backend::Pipeline;

Result<ConnectInfo> connect_info(std::string_view url) {
  // The address kinds this backend does not speak, refused by name whatever
  // the rest of the URL holds.
  if (url.starts_with("rediss://")) {
    return std::unexpected(
        CoreError::config(fmt::format("Redis connection error: {}; use redis://host:port", kTlsRefusal)));
  }
  if (url.starts_with("unix://") || url.starts_with("redis+unix://")) {
    return std::unexpected(
        CoreError::config("Redis connection error: Unix sockets are not supported; use redis://host:port"));
  }
  auto parsed = parse_redis_url(url);
  if (!parsed) {
    return std::unexpected(
        CoreError::config(fmt::format("Redis connection error: Redis URL did not parse ({}); expected "
                                      "redis://[user[:password]@]host[:port][/db][?timeout=seconds]",
                                      parsed.error())));
  }
  if (parsed->host == "0.0.0.0" || parsed->host == "::") {
    return std::unexpected(CoreError::config(fmt::format(
        "Redis connection error: {} is a wildcard address, which names no server to connect to", parsed->host)));
  }
  ConnectInfo info;
  info.host = std::move(parsed->host);
  info.port = parsed->port;
  info.username = std::move(parsed->username);
  info.password = std::move(parsed->password);
  info.db = parsed->db;
  if (parsed->command_timeout) info.command_timeout = *parsed->command_timeout;
  return info;
}

// A server that evicts keys under memory pressure drops job documents, index
// entries and claims without a word, while the counts still show the jobs:
// only "noeviction" (writes refused when full) keeps what was acknowledged.
// A server that does not let us read its configuration (CONFIG renamed or
// not granted, as on managed servers) is taken on trust, said once at DEBUG.
Status check_eviction_policy(redis_backend::Connection& conn) {
  auto reply = conn.command({"CONFIG", "GET", "maxmemory-policy"});
  const bool unread = !reply || reply->kind != redis_backend::Reply::Kind::Array || reply->elements.size() != 2 ||
                      !reply->elements[1].as_text();
  if (unread) {
    if (!reply && conn.broken()) return std::unexpected(reply.error());
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      ORVANE_LOG_DEBUG(redis_backend::kLogTarget,
                       "could not read the Redis server's maxmemory-policy ({}); a queue needs "
                       "noeviction, which is taken on trust",
                       reply ? std::string_view("unexpected reply") : std::string_view(reply.error().detail()));
    }
    return {};
  }
  const std::string_view policy = *reply->elements[1].as_text();
  if (policy == "noeviction") return {};
  return std::unexpected(CoreError::config(
      fmt::format("the Redis server's maxmemory-policy is '{}', which evicts keys and so loses jobs without a "
                  "word: set maxmemory-policy noeviction on the server (redis.conf or CONFIG SET)",
                  policy)));
}

// Walks every job document a sorted set names (`all`, its members ids whose
// documents `doc_key` names) and pipelines the index commands `index_of`
// makes for each, once per database and prefix: `marker` is set when the walk
// ends. Adds and never removes, so a second run, or one beside writers that
// index as they write, is harmless; a member whose document goes meanwhile
// is skipped, by the walk as by the readers of the index.
template <class DocKey, class IndexOf>
Status backfill_once(redis_backend::Connection& conn, const std::string& marker, const std::string& all, DocKey doc_key,
                     IndexOf index_of) {
  auto seen = conn.command({"GET", marker});
  ORVANE_TRY(seen);
  if (!seen->is_nil()) return {};
  std::string cursor = "0";
  do {
    auto page = conn.command({"ZSCAN", all, cursor, "COUNT", "500"});
    ORVANE_TRY(page);
    if (page->kind != redis_backend::Reply::Kind::Array || page->elements.size() != 2 || !page->elements[0].as_text())
      return std::unexpected(CoreError::redis("unexpected ZSCAN reply"));
    cursor = std::string(*page->elements[0].as_text());
    const auto& members = page->elements[1].elements;
    Pipeline gets;
    for (size_t i = 0; i < members.size(); i += 2) gets.add({"GET", doc_key(members[i].text)});
    if (gets.empty()) continue;
    auto docs = conn.run(gets);
    ORVANE_TRY(docs);
    Pipeline adds;
    for (const auto& doc : *docs) {
      if (doc.is_error()) return std::unexpected(redis_backend::reply_error(doc.text));
      if (doc.is_nil()) continue;
      auto job = Job::from_json(doc.text);
      if (!job) return std::unexpected(CoreError::json(job.error().text()));
      adds.add(index_of(*job));
    }
    if (!adds.empty()) {
      auto added = conn.run(adds);
      ORVANE_TRY(added);
      for (const auto& r : *added)
        if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
    }
  } while (cursor != "0");
  auto set = conn.command({"SET", marker, "1"});
  ORVANE_TRY(set);
  return {};
}

// Every live job of an older store into its namespace set.
Status backfill_namespace_index(redis_backend::Connection& conn, const RedisStorage& store) {
  const std::string& prefix = store.prefix();
  return backfill_once(
      conn, redis_backend::ns_backfilled_key(prefix, redis_backend::IndexedFamily::Jobs),
      redis_backend::jobs_all_key(prefix), [&](const std::string& id) { return redis_backend::job_key(prefix, id); },
      [&](const Job& job) -> std::vector<std::string> {
        return {"SADD", redis_backend::by_ns_key(prefix, job.namespace_), job.id};
      });
}

// Every archived job of an older store by its creation time, under its
// status: the job listings read the archive in that order.
Status backfill_archive_creation_index(redis_backend::Connection& conn, const RedisStorage& store) {
  const std::string& prefix = store.prefix();
  return backfill_once(
      conn, redis_backend::listing_order_backfilled_key(prefix), redis_backend::archived_all_key(prefix),
      [&](const std::string& id) { return redis_backend::archived_key(prefix, id); },
      [&](const Job& job) -> std::vector<std::string> {
        return {"ZADD", redis_backend::archived_by_created_key(prefix, job.status), std::to_string(job.created_at),
                job.id};
      });
}

}  // namespace

Result<RedisStorage> RedisStorage::open(std::string_view url, std::string_view prefix) {
  auto info = connect_info(url);
  ORVANE_TRY(info);
  auto pool = std::make_shared<redis_backend::Pool>(std::move(*info));
  // A server that does not answer is StoreUnavailable, as on PostgreSQL: a
  // start-up that waits for its store retries it. A server that answers and
  // refuses us (a wrong password) is the set-up's mistake: config error.
  auto first = pool->connect();
  ORVANE_TRY(first);
  {
    redis_backend::Connection probe(pool, std::move(*first), static_cast<int>(::getpid()));
    auto pong = probe.command({"PING"});
    if (!pong) {
      // A connection-level failure names the address already; a refusal
      // by the server (NOAUTH, LOADING) does not.
      const std::string& detail = pong.error().detail();
      std::string text = probe.broken() ? fmt::format("Redis ping failed: {}", detail)
                                        : fmt::format("Redis ping failed: {}: {}", pool->info().address(), detail);
      if (pong.error().store_unavailable()) return std::unexpected(CoreError::store_unavailable(std::move(text)));
      return std::unexpected(CoreError::config(std::move(text)));
    }
    auto evicting = check_eviction_policy(probe);
    ORVANE_TRY(evicting);
  }  // back into the pool
  auto shared = std::make_shared<Shared>();
  shared->pool = std::move(pool);
  shared->prefix = std::string(prefix);
  RedisStorage store(std::move(shared));
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  auto filled = backfill_namespace_index(*conn, store);
  ORVANE_TRY(filled);
  ORVANE_TRY(backfill_archive_creation_index(*conn, store));
  ORVANE_TRY(redis_backend::move_breaker_index(*conn, store.prefix()));
  return store;
}

const std::string& RedisStorage::prefix() const { return shared_->prefix; }
storage::QuotaCache& RedisStorage::quota_cache() const { return shared_->quota_cache; }
storage::LocalWakes& RedisStorage::local_wakes() const { return shared_->local_wakes; }
redis_backend::Pool& RedisStorage::pool() const { return *shared_->pool; }
LostClaims& RedisStorage::lost_claims() const { return shared_->lost_claims; }
redis_backend::ClaimedDocs& RedisStorage::claimed_docs() const { return shared_->claimed_docs; }

Result<bool> RedisStorage::is_migrated() const { return true; }

Result<migrations::MigrationReport> RedisStorage::migrate() const {
  migrations::MigrationReport report;
  report.schemaless = true;
  return report;
}

}  // namespace orvane::storage
