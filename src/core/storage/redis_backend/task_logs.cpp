// Task logs on Redis: one document log:<id> per line, indexed by time in
// logs:all and logs:by_job:<job_id>. Lines are written once and never
// changed. The readers without a namespace see every namespace; the purge
// takes only its namespace's lines (without one, the lines written without
// one), as the SQL purges do, so each namespace's lines go by the retention
// window that namespace's schedulers published.
//
// Thread-safety: as RedisStorage.
#include <algorithm>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/records.hpp"
#include "core/storage/redis_backend/aged_records.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;
using redis_backend::Reply;

namespace {

constexpr int64_t kBatch = 500;

std::string all_key(const RedisStorage& store) { return redis_backend::logs_all_key(store.prefix()); }
std::string by_job_key(const RedisStorage& store, std::string_view job_id) {
  return redis_backend::logs_by_job_key(store.prefix(), job_id);
}
std::string line_key(const RedisStorage& store, std::string_view id) {
  return redis_backend::log_key(store.prefix(), id);
}

// The documents of `ids` in order, none for one that is gone; CoreError::Json
// for one that does not read.
Result<std::vector<std::optional<LogEntry>>> fetch_lines(const RedisStorage& store, Connection& conn,
                                                         const std::vector<std::string>& ids) {
  std::vector<std::optional<LogEntry>> out;
  if (ids.empty()) return out;
  Pipeline gets;
  for (const std::string& id : ids) gets.add({"GET", line_key(store, id)});
  auto docs = conn.run(gets);
  ORVANE_TRY(docs);
  for (const Reply& d : *docs) {
    auto text = redis_backend::text_reply(d);
    ORVANE_TRY(text);
    if (!*text) {
      out.emplace_back();
      continue;
    }
    auto entry = LogEntry::from_json(**text);
    if (!entry) return fail(CoreError::json(entry.error().text()));
    out.emplace_back(std::move(*entry));
  }
  return out;
}

bool in_namespace(const LogEntry& e, const std::optional<std::string>& ns) {
  return redis_backend::visible_in(e.namespace_, ns);
}

redis_backend::AgedRecords line_records(const RedisStorage& store) {
  return {all_key(store), [&store](const std::string& id) { return line_key(store, id); },
          [&store](std::string_view json) -> std::optional<redis_backend::AgedRecord> {
            auto entry = LogEntry::from_json(json);
            if (!entry) return std::nullopt;
            return redis_backend::AgedRecord{entry->namespace_, by_job_key(store, entry->job_id)};
          }};
}

}  // namespace

Status RedisStorage::write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                                    std::string_view message, const std::optional<std::string>& extra,
                                    const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  LogEntry entry{new_job_id(),
                 std::string(job_id),
                 std::string(task_name),
                 std::string(level),
                 std::string(message),
                 extra,
                 now_ms(),
                 ns};
  const std::string score = std::to_string(entry.logged_at);
  Pipeline pipe;
  pipe.add({"SET", line_key(*this, entry.id), entry.to_json()});
  pipe.add({"ZADD", by_job_key(*this, job_id), score, entry.id});
  pipe.add({"ZADD", all_key(*this), score, entry.id});
  // One transaction: a document without its index entries would never be
  // read nor purged.
  auto done = conn->run_transaction(pipe);
  ORVANE_TRY(done);
  return redis_backend::first_error(done->value_or(std::vector<Reply>{}));
}

Result<std::vector<LogEntry>> RedisStorage::get_task_logs(std::string_view job_id,
                                                          const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r = conn->command({"ZRANGEBYSCORE", by_job_key(*this, job_id), "-inf", "+inf"});
  ORVANE_TRY(r);
  auto ids = redis_backend::texts_reply(*r);
  ORVANE_TRY(ids);
  auto lines = fetch_lines(*this, *conn, *ids);
  ORVANE_TRY(lines);
  std::vector<LogEntry> out;
  for (auto& line : *lines) {
    if (line && in_namespace(*line, ns)) out.push_back(std::move(*line));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.logged_at < b.logged_at; });
  return out;
}

Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const std::optional<std::string>& task_name,
                                                            const std::optional<std::string>& level, int64_t since,
                                                            int64_t limit, const std::optional<std::string>& ns) const {
  std::vector<LogEntry> out;
  if (limit == 0) return out;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const bool filtered = task_name || level || ns;
  // Unfiltered, Redis applies the limit; filtered, the index is read newest
  // first in batches until the limit is met.
  const int64_t batch = filtered ? kBatch : (limit > 0 ? limit : -1);
  for (int64_t offset = 0;; offset += kBatch) {
    std::vector<std::string> range{"ZREVRANGEBYSCORE", all_key(*this), "+inf", std::to_string(since)};
    if (batch > 0) {
      range.insert(range.end(), {"LIMIT", std::to_string(offset), std::to_string(batch)});
    }
    auto r = conn->command(range);
    ORVANE_TRY(r);
    auto ids = redis_backend::texts_reply(*r);
    ORVANE_TRY(ids);
    auto lines = fetch_lines(*this, *conn, *ids);
    ORVANE_TRY(lines);
    for (auto& line : *lines) {
      if (!line) continue;
      if (task_name && line->task_name != *task_name) continue;
      if (level && line->level != *level) continue;
      if (!in_namespace(*line, ns)) continue;
      out.push_back(std::move(*line));
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit) return out;
    }
    if (!filtered || static_cast<int64_t>(ids->size()) < kBatch) return out;
  }
}

Result<uint64_t> RedisStorage::purge_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return redis_backend::purge_aged_records(*conn, line_records(*this), cutoff, ns);
}

Result<uint64_t> RedisStorage::count_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return redis_backend::count_aged_records(*conn, line_records(*this), cutoff, ns);
}

}  // namespace orvane::storage
