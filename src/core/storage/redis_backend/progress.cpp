// Progress reports and the cancel-request reads on Redis. A progress write
// rewrites the whole document, so it is made under WATCH: a cancel request
// or a completion that lands between the read and the write makes the round
// start again instead of being overwritten by the stale document.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;

Result<bool> RedisStorage::is_cancel_requested(std::string_view id, const std::optional<std::string>& ns) const {
  if (!redis_backend::is_job_id(id)) return false;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  if (ns) {
    auto job = redis_backend::load_visible_job(*conn, *this, id, ns);
    ORVANE_TRY(job);
    if (!*job) return false;
  }
  auto member = conn->command({"SISMEMBER", redis_backend::cancel_requested_key(prefix()), id});
  ORVANE_TRY(member);
  return member->as_integer().value_or(0) == 1;
}

Result<std::vector<std::string>> RedisStorage::cancel_requested_among(const std::vector<std::string>& ids) const {
  // One SMISMEMBER for the whole list: a worker asks about every job it
  // holds at once, and a command a job would cost the server as many.
  std::vector<std::string> words{"SMISMEMBER", redis_backend::cancel_requested_key(prefix())};
  std::vector<const std::string*> asked;
  for (const std::string& id : ids) {
    if (!redis_backend::is_job_id(id)) continue;
    asked.push_back(&id);
    words.push_back(id);
  }
  std::vector<std::string> out;
  if (asked.empty()) return out;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto reply = conn->command(words);
  ORVANE_TRY(reply);
  if (reply->kind != redis_backend::Reply::Kind::Array || reply->elements.size() != asked.size())
    return std::unexpected(CoreError::redis("unexpected reply to a membership test"));
  for (size_t i = 0; i < asked.size(); ++i) {
    if (reply->elements[i].as_integer().value_or(0) == 1) out.push_back(*asked[i]);
  }
  return out;
}

Status RedisStorage::update_progress(std::string_view id, int32_t progress,
                                     const std::optional<std::string>& ns) const {
  if (progress < 0 || progress > 100) return std::unexpected(CoreError::other("progress must be between 0 and 100"));
  if (!redis_backend::is_job_id(id)) return std::unexpected(CoreError::job_not_found(std::string(id)));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string doc_key = redis_backend::job_key(prefix(), id);
  auto written = redis_backend::watched_write(
      *conn, {doc_key},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        // Only the live document takes progress: an archived job has ended.
        auto job = redis_backend::load_job_checked(c, *this, id, ns);
        ORVANE_TRY(job);
        job->progress = progress;
        Pipeline set;
        set.add({"SET", doc_key, job->to_json()});
        return std::optional<Pipeline>(std::move(set));
      },
      "update_progress");
  ORVANE_TRY(written);
  return {};
}

}  // namespace orvane::storage
