// The job document and its index families on Redis: loading, the key set of
// a new live job, the move into the archive and the delete of an archived
// job. Every write here only appends commands; the callers choose whether
// they travel as a transaction (a final status always does, so no reader
// finds a half-moved job).
//
// Thread-safety: functions over the caller's connection and pipeline.
#include "core/storage/redis_backend/job_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/records/clock.hpp"
#include "core/records/new_job_row.hpp"
#include "core/storage/redis_backend/enqueue.hpp"
#include "core/storage/redis_backend/grouped_writes.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {
namespace {

// The finish time of an archived job: its completion, else the clock now.
int64_t finish_time(const Job& job) { return job.completed_at ? *job.completed_at : now_ms(); }

// An absent key is a normal result (none), while a reply of another kind or a document that does
// not decode is an error, so callers can tell "no such job" from a failed read.
Result<std::optional<Job>> load_from(Connection& conn, std::string_view key) {
  auto reply = conn.command({"GET", key});
  ORVANE_TRY(reply);
  if (reply->is_nil()) return std::optional<Job>{};
  auto text = reply->as_text();
  if (!text) return std::unexpected(CoreError::redis("unexpected reply to GET of a job document"));
  auto job = decode_job_document(*text);
  ORVANE_TRY(job);
  return std::optional<Job>(std::move(*job));
}

// COMPARE_AND_DELETE: the unique pointer goes only while it still names the
// job being released, so a newer holder of the same key keeps its pointer.
const Script kCompareAndDelete{R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua"};

}  // namespace

// Three refusals in order: text that is not JSON, a document the shared reader rejects, and an
// object without `cancel_requested`. The last needs its own test because the reader would accept
// the document with the default.
Result<Job> decode_job_document(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(CoreError::json(doc.error().text()));
  const json::Value& root = doc->root();
  auto job = Job::from_value(root);
  if (!job) {
    // The shared reader lets `cancel_requested` default, so a short array
    // reports the first missing element after it; the stored form requires it.
    if (root.is_array() && root.as_array().size() >= 18 && root.as_array().size() < 20 &&
        job.error().message.starts_with("invalid length")) {
      // Only the message is replaced in the copied error; its other fields stay as the reader set
      // them.
      json::Error e = job.error();
      e.message = "invalid length 19, expected struct Job with 26 elements";
      return std::unexpected(CoreError::json(e.text()));
    }
    return std::unexpected(CoreError::json(job.error().text()));
  }
  // Every writer of this store emits `cancel_requested`; a document without
  // it came from elsewhere and is not trusted to mean "not requested".
  if (root.is_object() && root.find("cancel_requested") == nullptr) {
    // Nothing in the text marks a field that is absent, so the error points at the end of the
    // object.
    json::Error e{"missing field `cancel_requested`", root.end_pos().line, root.end_pos().column};
    return std::unexpected(CoreError::json(e.text()));
  }
  return std::move(*job);
}

// Redis sorts ascending, so a higher priority needs a smaller band. Priority 5 at
// 1,700,000,000,000 gives 995 * 10^13 + 1,700,000,000,000 = 9,951,700,000,000,000; priority 6 at
// the same time is 10^13 lower and comes first. Priorities outside 0 to 999 are clamped, so 2000
// ranks as 999 and -3 as 0.
int64_t pending_score(int32_t priority, int64_t scheduled_at) {
  const int64_t p = std::clamp<int64_t>(priority, 0, 999);
  const int64_t band = (1000 - p) * 10'000'000'000'000LL;
  // A run time at the end of time (a saturated debounce window) stays last in
  // its band instead of overflowing into another.
  if (scheduled_at > std::numeric_limits<int64_t>::max() - band) return std::numeric_limits<int64_t>::max();
  return band + scheduled_at;
}

std::string pending_score_text(int32_t priority, int64_t scheduled_at) {
  return std::to_string(pending_score(priority, scheduled_at));
}

Result<std::optional<Job>> load_job(Connection& conn, const RedisStorage& store, std::string_view id) {
  return load_from(conn, job_key(store.prefix(), id));
}

// With the debounce key cleared, job_debounce_key gives none for an archived job, so no command
// built from it touches a debounce window.
Result<std::optional<Job>> load_archived_job(Connection& conn, const RedisStorage& store, std::string_view id) {
  auto job = load_from(conn, archived_key(store.prefix(), id));
  ORVANE_TRY(job);
  if (*job) (*job)->debounce_key.reset();
  return job;
}

// A missing job and one of another namespace give the same error, so a caller does not learn that
// the id exists elsewhere. Only the live document is consulted.
Result<Job> load_job_checked(Connection& conn, const RedisStorage& store, std::string_view id,
                             const std::optional<std::string>& ns) {
  auto job = load_job(conn, store, id);
  ORVANE_TRY(job);
  if (!*job || !visible_in((*job)->namespace_, ns)) return std::unexpected(CoreError::job_not_found(std::string(id)));
  return std::move(**job);
}

Result<std::optional<Job>> load_visible_job(Connection& conn, const RedisStorage& store, std::string_view id,
                                            const std::optional<std::string>& ns) {
  auto job = load_job(conn, store, id);
  ORVANE_TRY(job);
  // The live key has to be read first. The move to the archive is one transaction, so a job that
  // finishes between the two reads is found by the second; in the opposite order it could be
  // missed by both.
  if (!*job) {
    job = load_archived_job(conn, store, id);
    ORVANE_TRY(job);
  }
  if (*job && !visible_in((*job)->namespace_, ns)) return std::optional<Job>{};
  return job;
}

std::optional<std::string> job_debounce_key(const RedisStorage& store, const Job& job) {
  if (!job.debounce_key) return std::nullopt;
  return debounce_key(store.prefix(), job.namespace_, *job.debounce_key);
}

// The job must already be Pending: its status set follows job.status, but it enters the pending
// set regardless. `document` must be the JSON of this same job. The subscription backlog is not
// covered here; pipe_new_live_job adds it.
void group_new_live_job(const RedisStorage& store, GroupedWrites& writes, const Job& job, std::string document) {
  const std::string& p = store.prefix();
  const std::string& id = job.id;
  writes.set(job_key(p, id), std::move(document));
  writes.member("SADD", status_key(p, job.status), id);
  writes.scored(pending_key(p, job.queue), pending_score_text(job.priority, job.scheduled_at), id);
  writes.member("SADD", jobs_by_queue_key(p, job.queue), id);
  writes.member("SADD", jobs_by_task_key(p, job.task_name), id);
  writes.member("SADD", by_ns_key(p, job.namespace_), id);
  // The negated creation time puts the newest job first in ascending order: created at 2000 scores
  // -2000 and precedes -1000.
  writes.scored(jobs_all_key(p), std::to_string(-job.created_at), id);
  if (auto debounce = job_debounce_key(store, job)) writes.scored(*debounce, std::to_string(job.created_at), id);
}

void pipe_new_live_job(const RedisStorage& store, Pipeline& pipe, const Job& job, const std::string& document) {
  GroupedWrites writes;
  group_new_live_job(store, writes, job, document);
  writes.append_to(pipe);
  backlog_index_commands(store, pipe, job, JobStatus::Pending);
}

// `job` must already carry the Pending status and its new run time, as both the document and the
// score are taken from it. The queue, task and namespace sets are not touched, because a live job
// stays in them whatever its live status.
void pipe_set_pending(const RedisStorage& store, Pipeline& pipe, const Job& job, JobStatus old_status,
                      bool drop_claim) {
  const std::string& p = store.prefix();
  pipe.add({"SET", job_key(p, job.id), job.to_json()});
  // A job that was Pending already is in the right status set, so only its document and scores are
  // rewritten.
  if (old_status != JobStatus::Pending) {
    pipe.add({"SREM", status_key(p, old_status), job.id});
    pipe.add({"SADD", status_key(p, JobStatus::Pending), job.id});
  }
  // ZADD on a member that is already there replaces its score, so a changed run time moves the job
  // instead of listing it twice.
  pipe.add({"ZADD", pending_key(p, job.queue), pending_score_text(job.priority, job.scheduled_at), job.id});
  if (auto dk = job_debounce_key(store, job)) pipe.add({"ZADD", *dk, std::to_string(job.created_at), job.id});
  // The claim is held in two places, its own key and the index by time, and both must go together.
  if (drop_claim) {
    pipe.add({"DEL", exec_claim_key(p, job.id)});
    pipe.add({"ZREM", exec_claims_by_time_key(p), job.id});
  }
  backlog_index_commands(store, pipe, job, JobStatus::Pending);
}

// `job` carries the final status and `old_status` the one it leaves; mixing them up would leave
// the id in a live status set. Every live key written by group_new_live_job has its removal here,
// so an index added there needs one here too.
void pipe_store_job(const RedisStorage& store, Pipeline& pipe, const Job& job, JobStatus old_status,
                    const std::string& document) {
  const std::string& p = store.prefix();
  const std::string& id = job.id;
  // Taken once, as without a completion time it is the clock: the archive scores and the expiry
  // then agree.
  const int64_t finished = finish_time(job);
  pipe.add({"DEL", job_key(p, id)});
  pipe.add({"SREM", status_key(p, old_status), id});
  pipe.add({"SREM", jobs_by_queue_key(p, job.queue), id});
  pipe.add({"SREM", jobs_by_task_key(p, job.task_name), id});
  pipe.add({"SREM", by_ns_key(p, job.namespace_), id});
  pipe.add({"ZREM", jobs_all_key(p), id});
  // A job leaving Pending, as in cancel_job, still has its score in the queue's set. Without this
  // the id would stay there after its document is gone.
  if (old_status == JobStatus::Pending) pipe.add({"ZREM", pending_key(p, job.queue), id});
  if (auto debounce = job_debounce_key(store, job)) pipe.add({"ZREM", *debounce, id});
  pipe.add({"DEL", job_steps_key(p, id)});
  pipe.add({"DEL", exec_claim_key(p, id)});
  pipe.add({"ZREM", exec_claims_by_time_key(p), id});
  pipe.add({"SET", archived_key(p, id), document});
  pipe.add({"SADD", archived_status_key(p, job.status), id});
  // Scored by creation time, unlike the two sorted sets below, which go by finish time.
  pipe.add({"ZADD", archived_by_created_key(p, job.status), std::to_string(job.created_at), id});
  pipe.add({"SADD", archived_by_queue_key(p, job.queue), id});
  const std::string finished_text = std::to_string(finished);
  pipe.add({"ZADD", archived_all_key(p), finished_text, id});
  pipe.add({"ZADD", archived_by_ns_key(p, job.namespace_), finished_text, id});
  // Finished at 1,000,000 with a result_ttl_ms of 60,000, the job is entered at 1,060,000. Without
  // a lifetime, or when the sum overflows, it gets no expiry entry.
  int64_t expiry = 0;
  if (job.result_ttl_ms && !__builtin_add_overflow(finished, *job.result_ttl_ms, &expiry))
    pipe.add({"ZADD", archived_expiry_key(p), std::to_string(expiry), id});
  // Passes the final status, so a Dead job of a subscription also enters its dead set.
  backlog_index_commands(store, pipe, job, job.status);
}

Status store_job_transition(const RedisStorage& store, Connection& conn, const Job& job, JobStatus old_status) {
  const std::string document = job.to_json();
  Pipeline pipe;
  pipe_store_job(store, pipe, job, old_status, document);
  auto done = conn.run_transaction(pipe);
  ORVANE_TRY(done);
  return {};
}

// Reads the ids it needs, deletes everything in one transaction and releases the unique key last.
// It runs the commands itself, so the caller has no pipeline to send.
Status pipe_delete_archived(const RedisStorage& store, Connection& conn, const Job& job, bool purge_errors) {
  const std::string& p = store.prefix();
  const std::string& id = job.id;
  // Its replays go with it, as its dependency edges do.
  const std::string replays = replay_by_original_key(p, id);
  // Commands inside MULTI give their results only at EXEC, so the ids that name further keys have
  // to be read beforehand.
  auto replay_ids = conn.command({"LRANGE", replays, "0", "-1"});
  ORVANE_TRY(replay_ids);
  Pipeline pipe;
  for (const Reply& r : replay_ids->elements) pipe.add({"DEL", replay_key(p, r.text)});
  pipe.add({"DEL", replays});
  pipe.add({"DEL", archived_key(p, id)});
  pipe.add({"SREM", archived_status_key(p, job.status), id});
  pipe.add({"ZREM", archived_by_created_key(p, job.status), id});
  pipe.add({"SREM", archived_by_queue_key(p, job.queue), id});
  pipe.add({"ZREM", archived_all_key(p), id});
  pipe.add({"ZREM", archived_by_ns_key(p, job.namespace_), id});
  pipe.add({"ZREM", archived_expiry_key(p), id});
  pipe.add({"DEL", job_depends_on_key(p, id)});
  pipe.add({"DEL", job_dependents_key(p, id)});
  if (purge_errors) {
    // The job's id stays in the namespace's error index; purge_job_errors drops it when it finds
    // the list gone.
    pipe.add({"DEL", job_errors_key(p, id)});
    const std::string logs = logs_by_job_key(p, id);
    auto log_ids = conn.command({"ZRANGE", logs, "0", "-1"});
    ORVANE_TRY(log_ids);
    // Each line has its own document and an entry in the index of all logs. Both are reached
    // through this job's set, which is therefore deleted after it has been read.
    for (const Reply& r : log_ids->elements) {
      pipe.add({"DEL", log_key(p, r.text)});
      pipe.add({"ZREM", logs_all_key(p), r.text});
    }
    pipe.add({"DEL", logs});
  }
  // One transaction: a listing that met the archive's status set and its
  // creation order apart would take this for a writer of the previous
  // release (listing_order.cpp).
  auto replies = conn.run_transaction(pipe);
  ORVANE_TRY(replies);
  // Redis does not roll back a transaction when one command fails during EXEC, so each reply is
  // examined even though the run succeeded.
  if (*replies)
    for (const Reply& r : **replies)
      if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
  // Comes after the checks above, so a failed delete leaves the pointer in place.
  if (job.unique_key) return compare_and_delete(store, conn, job.namespace_, *job.unique_key, id);
  return {};
}

// Comparing and deleting in one script lets no other client change the pointer in between. The
// script's answer is not passed on: a pointer that names another job, or none at all, is also
// success.
Status compare_and_delete(const RedisStorage& store, Connection& conn, const std::optional<std::string>& ns,
                          std::string_view unique, std::string_view id) {
  const std::array<std::string, 1> keys{unique_key(store.prefix(), ns, unique)};
  const std::array<std::string, 1> args{std::string(id)};
  auto reply = conn.eval(kCompareAndDelete, keys, args);
  ORVANE_TRY(reply);
  return {};
}

// The earlier status need not be known: each case also removes the id from the sets it must not be
// in, and Redis ignores the removal of a non-member.
void backlog_index_commands(const RedisStorage& store, Pipeline& pipe, const Job& job, JobStatus status) {
  auto pair = metadata_topic_subscription(job.notes);
  if (!pair) return;
  const std::string& p = store.prefix();
  const std::string pending = sub_pending_key(p, pair->first, pair->second);
  const std::string running = sub_running_key(p, pair->first, pair->second);
  const std::string& id = job.id;
  switch (status) {
    case JobStatus::Pending:
      pipe.add({"SREM", running, id});
      // Scored by creation time, not by run time, so a requeued job gets its old place back.
      pipe.add({"ZADD", pending, std::to_string(job.created_at), id});
      return;
    case JobStatus::Running:
      pipe.add({"ZREM", pending, id});
      pipe.add({"SADD", running, id});
      return;
    case JobStatus::Dead:
      pipe.add({"ZREM", pending, id});
      pipe.add({"SREM", running, id});
      pipe.add({"SADD", sub_dead_key(p, pair->first, pair->second), id});
      return;
    case JobStatus::Complete:
    case JobStatus::Failed:
    case JobStatus::Cancelled:
      // These outcomes only leave the backlog; unlike Dead, they are entered in no other set.
      pipe.add({"ZREM", pending, id});
      pipe.add({"SREM", running, id});
      return;
  }
}

}  // namespace orvane::storage::redis_backend
