// Taking dead letters out on Redis: the retry that turns one back into a job,
// the delete of one, the purge by age and the namespace row quota.
//
//   entry --retry_dead: claim (entry and members go)--> claimed --enqueue--> new Pending job
//                                                         \--enqueue fails--> entry restored
//
// A retry claims the entry before it enqueues: one script deletes the
// document with its index members while it is still the text the retry read,
// and hands it back. Of two retries of one entry (an operator and the
// auto-retry of every scheduler of the namespace) only the one whose claim
// took the document enqueues; the other finds it gone. A failed enqueue
// writes the entry back as it was, so it waits for a later retry.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <array>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/records/new_job_row.hpp"
#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "core/storage/redis_backend/dead_letter_keys.hpp"
#include "core/storage/redis_backend/dead_letter_walk.hpp"
#include "core/storage/redis_backend/index_pages.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/script.hpp"

namespace orvane::storage {

using redis_backend::DeadLetterDoc;
using redis_backend::Pipeline;

namespace {

// KEYS: the document, dlq:all, dlq:by_ns:<seg>, then the dead backlog when
// the entry has one. ARGV: the document as read, the entry id, the original
// job id. Answers the document, or nil when it is gone or no longer that text.
const redis_backend::Script kClaimDead{R"lua(
local doc = redis.call('GET', KEYS[1])
if doc ~= ARGV[1] then return false end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[2])
redis.call('ZREM', KEYS[3], ARGV[2])
if #KEYS >= 4 then redis.call('SREM', KEYS[4], ARGV[3]) end
return doc
)lua"};

std::vector<std::string> entry_keys(const RedisStorage& store, const DeadLetterDoc& d) {
  std::vector<std::string> keys{redis_backend::dlq_key(store, d.id), redis_backend::dlq_all_key(store),
                                redis_backend::dlq_by_ns_key(store.prefix(), d.namespace_)};
  if (auto backlog = redis_backend::dlq_backlog_key(store, d)) keys.push_back(*backlog);
  return keys;
}

// The new job's metadata: the job's own object (job_metadata, else metadata;
// anything that is not an object starts empty), the retry count raised and
// the line's first job stamped, keys in byte order.
std::string retry_metadata(const DeadLetterDoc& d) {
  const std::optional<std::string>& source = d.job_metadata ? d.job_metadata : d.metadata;
  json::Value root = json::Value::object();
  if (source) {
    if (auto doc = json::parse(*source); doc && doc->root().is_object()) root = doc->root();
  }
  const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(d.dlq_retry_count) + 1u);
  root.set("__dlq_retry_count", json::Value(static_cast<int64_t>(next)));
  stamp_origin_job_id(root, d.origin_job_id, d.original_job_id);
  root.sort_members();
  return root.dump();
}

NewJob retry_job(const DeadLetterDoc& d, int64_t now) {
  NewJob n;
  n.queue = d.queue;
  n.task_name = d.task_name;
  n.payload = d.payload;
  n.priority = d.priority;
  n.max_retries = d.max_retries;
  n.timeout_ms = d.timeout_ms;
  n.result_ttl_ms = d.result_ttl_ms;
  n.notes = d.notes;
  n.namespace_ = d.namespace_;
  n.enqueued_by = d.enqueued_by;
  n.metadata = retry_metadata(d);
  n.scheduled_at = now;
  return n;
}

// Writes a claimed entry back with its members, as the move wrote them.
Status restore(const RedisStorage& store, const DeadLetterDoc& d, const std::string& text) {
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  const std::vector<std::string> keys = entry_keys(store, d);
  const std::string score = std::to_string(d.failed_at);
  Pipeline pipe;
  pipe.add({"SET", keys[0], text});
  pipe.add({"ZADD", keys[1], score, d.id});
  pipe.add({"ZADD", keys[2], score, d.id});
  if (keys.size() > 3) pipe.add({"SADD", keys[3], d.original_job_id});
  auto done = conn->run_transaction(pipe);
  ORVANE_TRY(done);
  return redis_backend::first_error(done->value_or(std::vector<redis_backend::Reply>{}));
}

Result<std::optional<std::pair<DeadLetterDoc, std::string>>> read_entry(redis_backend::Connection& conn,
                                                                        const RedisStorage& store,
                                                                        std::string_view id) {
  auto r = conn.command({"GET", redis_backend::dlq_key(store, id)});
  ORVANE_TRY(r);
  auto text = redis_backend::text_reply(*r);
  ORVANE_TRY(text);
  if (!*text) return std::optional<std::pair<DeadLetterDoc, std::string>>();
  auto doc = DeadLetterDoc::parse(**text);
  if (!doc) return fail(CoreError::json(doc.error().text()));
  return std::optional<std::pair<DeadLetterDoc, std::string>>(std::in_place, std::move(*doc), std::move(**text));
}

}  // namespace

Result<std::string> RedisStorage::retry_dead(std::string_view id, const std::optional<std::string>& ns) const {
  const auto not_found = [&] { return fail(CoreError::job_not_found(std::string(id))); };
  std::optional<std::pair<DeadLetterDoc, std::string>> entry;
  {
    auto conn = pool().get();
    ORVANE_TRY(conn);
    auto read = read_entry(*conn, *this, id);
    ORVANE_TRY(read);
    if (!*read || (ns && (*read)->first.namespace_ != ns)) return not_found();
    entry = std::move(*read);
    const std::array<std::string, 3> args{entry->second, entry->first.id, entry->first.original_job_id};
    auto claimed = conn->eval(kClaimDead, entry_keys(*this, entry->first), args);
    ORVANE_TRY(claimed);
    if (claimed->is_nil()) return not_found();  // another retry or a delete took it first
  }  // the enqueue takes a connection of its own
  auto job = enqueue(retry_job(entry->first, now_ms()));
  if (!job) {
    if (auto back = restore(*this, entry->first, entry->second); !back) {
      ORVANE_LOG_ERROR(redis_backend::kLogTarget, "dead letter {} was lost: its retry failed ({}) and so did {}",
                       entry->first.id, job.error().message(), back.error().message());
    }
    return std::unexpected(std::move(job.error()));
  }
  return job->id;
}

Result<bool> RedisStorage::delete_dead(std::string_view id, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto entry = read_entry(*conn, *this, id);
  ORVANE_TRY(entry);
  if (!*entry || (ns && (*entry)->first.namespace_ != ns)) return false;
  const DeadLetterDoc& d = (*entry)->first;
  const std::array<std::string, 3> args{(*entry)->second, d.id, d.original_job_id};
  auto claimed = conn->eval(kClaimDead, entry_keys(*this, d), args);
  ORVANE_TRY(claimed);
  return !claimed->is_nil();
}

Result<uint64_t> RedisStorage::purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string index = redis_backend::dlq_walk_key(*this, ns);
  constexpr int64_t kPage = 500;
  uint64_t total = 0;
  for (int64_t skipped = 0;;) {
    auto page = redis_backend::index_below_asc(*conn, index, cutoff, skipped, kPage);
    ORVANE_TRY(page);
    if (page->empty()) return total;
    auto docs = redis_backend::load_dead_docs(*conn, *this, *page);
    ORVANE_TRY(docs);
    Pipeline pipe;
    for (size_t i = 0; i < page->size(); ++i) {
      const std::string& id = (*page)[i].id;
      if (!(*docs)[i]) {
        ORVANE_TRY(redis_backend::drop_dangling_dead(*conn, *this, index, id));
        continue;
      }
      auto doc = DeadLetterDoc::parse(*(*docs)[i]);
      if (ns && (!doc || doc->namespace_ != ns)) {
        ++skipped;  // not provably this namespace's: it stays
        continue;
      }
      redis_backend::pipe_delete_dead(*this, pipe, id, doc ? &*doc : nullptr);
      ++total;
    }
    if (!pipe.empty()) {
      auto done = conn->run(pipe);
      ORVANE_TRY(done);
      ORVANE_TRY(redis_backend::first_error(*done));
    }
    if (static_cast<int64_t>(page->size()) < kPage) return total;
  }
}

namespace {

// One page of the one-time rebuild of the namespace indices from dlq:all.
Status backfill_dead_letter_step(const RedisStorage& store, redis_backend::Connection& conn) {
  return redis_backend::backfill_ns_index_step(
      conn, store.prefix(), redis_backend::IndexedFamily::DeadLetters, redis_backend::dlq_all_key(store),
      [&](const std::vector<std::string>& ids, Pipeline& pipe) -> Status {
        std::vector<redis_backend::IndexMember> members;
        for (const std::string& id : ids) members.push_back({id, 0});
        auto docs = redis_backend::load_dead_docs(conn, store, members);
        ORVANE_TRY(docs);
        for (size_t i = 0; i < members.size(); ++i) {
          if (!(*docs)[i]) continue;
          auto doc = DeadLetterDoc::parse(*(*docs)[i]);
          if (!doc) continue;
          pipe.add({"ZADD", redis_backend::dlq_by_ns_key(store.prefix(), doc->namespace_),
                    std::to_string(doc->failed_at), doc->id});
        }
        return {};
      });
}

}  // namespace

Result<uint64_t> RedisStorage::trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  if (max_rows < 0) return fail(CoreError::config(fmt::format("max_dead_rows must not be negative, got {}", max_rows)));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  ORVANE_TRY(backfill_dead_letter_step(*this, *conn));
  const std::string index = redis_backend::dlq_by_ns_key(prefix(), ns);
  auto card = conn->command({"ZCARD", index});
  ORVANE_TRY(card);
  auto rows = redis_backend::integer_reply(*card);
  ORVANE_TRY(rows);
  int64_t excess = *rows - max_rows;
  uint64_t trimmed = 0;
  for (int pass = 0; pass < 200 && excess > 0; ++pass) {
    const int64_t n = std::min<int64_t>(excess, 500);
    auto r = conn->command({"ZRANGE", index, "0", std::to_string(n - 1)});
    ORVANE_TRY(r);
    auto ids = redis_backend::texts_reply(*r);
    ORVANE_TRY(ids);
    if (ids->empty()) break;
    std::vector<redis_backend::IndexMember> members;
    for (const std::string& id : *ids) members.push_back({id, 0});
    auto docs = redis_backend::load_dead_docs(*conn, *this, members);
    ORVANE_TRY(docs);
    Pipeline pipe;
    for (size_t i = 0; i < ids->size(); ++i) {
      const std::string& id = (*ids)[i];
      if (!(*docs)[i]) {
        pipe.add({"ZREM", index, id});
        continue;
      }
      auto doc = DeadLetterDoc::parse(*(*docs)[i]);
      redis_backend::pipe_delete_dead(*this, pipe, id, doc ? &*doc : nullptr);
      if (!doc) pipe.add({"ZREM", index, id});
      ++trimmed;
    }
    auto done = conn->run(pipe);
    ORVANE_TRY(done);
    ORVANE_TRY(redis_backend::first_error(*done));
    excess -= static_cast<int64_t>(ids->size());
  }
  return trimmed;
}

}  // namespace orvane::storage
