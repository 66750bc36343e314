// Replay history on Redis: one document replay:<id> per replay, listed in
// the order recorded by replay:by_original:<original_job_id>. Entries are
// written once and stay when their jobs are purged or archived.
//
// Thread-safety: as RedisStorage.
#include <algorithm>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/records.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Pipeline;
using redis_backend::Reply;

Status RedisStorage::record_replay(std::string_view original_job_id, std::string_view replay_job_id,
                                   const std::optional<std::vector<uint8_t>>& original_result,
                                   const std::optional<std::vector<uint8_t>>& replay_result,
                                   const std::optional<std::string>& original_error,
                                   const std::optional<std::string>& replay_error) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  ReplayHistoryEntry entry{new_job_id(),
                           std::string(original_job_id),
                           std::string(replay_job_id),
                           now_ms(),
                           original_result,
                           replay_result,
                           original_error,
                           replay_error};
  Pipeline pipe;
  pipe.add({"SET", redis_backend::replay_key(shared_->prefix, entry.id), entry.to_json()});
  pipe.add({"RPUSH", redis_backend::replay_by_original_key(shared_->prefix, original_job_id), entry.id});
  // The document goes first: an id a reader finds listed always has one.
  auto done = conn->run(pipe);
  ORVANE_TRY(done);
  return redis_backend::first_error(*done);
}

Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(std::string_view original_job_id) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r =
      conn->command({"LRANGE", redis_backend::replay_by_original_key(shared_->prefix, original_job_id), "0", "-1"});
  ORVANE_TRY(r);
  auto ids = redis_backend::texts_reply(*r);
  ORVANE_TRY(ids);
  std::vector<ReplayHistoryEntry> out;
  if (ids->empty()) return out;
  Pipeline gets;
  for (const std::string& id : *ids) gets.add({"GET", redis_backend::replay_key(shared_->prefix, id)});
  auto docs = conn->run(gets);
  ORVANE_TRY(docs);
  for (const Reply& d : *docs) {
    auto text = redis_backend::text_reply(d);
    ORVANE_TRY(text);
    if (!*text) continue;
    auto entry = ReplayHistoryEntry::from_json(**text);
    if (!entry) return fail(CoreError::json(entry.error().text()));
    out.push_back(std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) {
    return a.replayed_at > b.replayed_at;
  });
  return out;
}

}  // namespace orvane::storage
