/*
 * Turns a failed job into a dead-letter document, writes that document as JSON and reads it back.
 * A job enters through from_job, serialize gives the text to store, and parse rebuilds the struct
 * from it by position in kFields. entry then narrows the struct to the listing record, which
 * leaves out the payload, the shed flag, job_metadata and enqueued_by. A retry therefore has to
 * work from the document itself.
 */
#include "core/storage/redis_backend/dead_letter_docs.hpp"

#include "core/records/job_id.hpp"

namespace orvane::storage::redis_backend {
namespace {

// parse addresses these names by index, so a name's position is part of the code: 7 is failed_at,
// 14 is namespace. Inserting or reordering a name means renumbering the calls there.
constexpr std::string_view kFields[] = {
    "id",        "original_job_id", "queue", "task_name",     "payload",      "error",      "retry_count",
    "failed_at", "metadata",        "notes", "priority",      "max_retries",  "timeout_ms", "result_ttl_ms",
    "namespace", "dlq_retry_count", "shed",  "origin_job_id", "job_metadata", "enqueued_by"};

// "__dlq_retry_count" of the job's metadata object when it is an integer that
// fits 64 bits (its low 32 bits), else 0.
int32_t dlq_retry_count_of(const std::optional<std::string>& metadata) {
  if (!metadata) return 0;
  auto doc = json::parse(*metadata);
  if (!doc || !doc->root().is_object()) return 0;
  const json::Value* n = doc->root().find("__dlq_retry_count");
  if (!n) return 0;
  // Going through uint32_t keeps the low 32 bits: 4294967297 gives 1, and 2147483648 would give
  // -2147483648.
  if (n->kind() == json::Kind::Int) return static_cast<int32_t>(static_cast<uint32_t>(n->as_int()));
  // An unsigned value above INT64_MAX fails this test and counts as 0 instead of being cut down.
  if (n->kind() == json::Kind::UInt && n->as_uint() <= uint64_t(INT64_MAX))
    return static_cast<int32_t>(static_cast<uint32_t>(n->as_uint()));
  return 0;
}

}  // namespace

DeadLetterDoc DeadLetterDoc::from_job(const Job& job, std::string_view error,
                                      const std::optional<std::string>& replacement, bool shed, int64_t failed_at) {
  DeadLetterDoc d;
  d.id = new_job_id();
  d.original_job_id = job.id;
  d.queue = job.queue;
  d.task_name = job.task_name;
  d.payload = job.payload;
  d.error = std::string(error);
  d.retry_count = job.retry_count;
  d.failed_at = failed_at;
  // job_metadata is set only when a replacement displaced the job's own text. A retry prefers
  // job_metadata and falls back to metadata, so it finds the job's own object either way.
  if (replacement) {
    d.metadata = replacement;
    d.job_metadata = job.metadata;
  } else {
    d.metadata = job.metadata;
  }
  d.notes = job.notes;
  d.priority = job.priority;
  d.max_retries = job.max_retries;
  d.timeout_ms = job.timeout_ms;
  d.result_ttl_ms = job.result_ttl_ms;
  d.namespace_ = job.namespace_;
  // Read from the job, not from d.metadata, which may now hold the replacement. A job carrying 2
  // gives an entry with 2, and its retry stamps 3 on the new job.
  d.dlq_retry_count = dlq_retry_count_of(job.metadata);
  d.shed = shed;
  d.origin_job_id = job.origin_job_id();
  d.enqueued_by = job.enqueued_by;
  return d;
}

std::string DeadLetterDoc::serialize() const {
  std::string out;
  json::Writer(out)
      .begin_object()
      .field("id", id)
      .field("original_job_id", original_job_id)
      .field("queue", queue)
      .field("task_name", task_name)
      .field("payload", payload)
      .field("error", error)
      .field("retry_count", retry_count)
      .field("failed_at", failed_at)
      .field("metadata", metadata)
      .field("notes", notes)
      .field("priority", priority)
      .field("max_retries", max_retries)
      .field("timeout_ms", timeout_ms)
      .field("result_ttl_ms", result_ttl_ms)
      .field("namespace", namespace_)
      .field("dlq_retry_count", dlq_retry_count)
      .field("shed", shed)
      .field("origin_job_id", origin_job_id)
      .field("job_metadata", job_metadata)
      .field("enqueued_by", enqueued_by)
      .end_object();
  return out;
}

json::Expected<DeadLetterDoc> DeadLetterDoc::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  DeadLetterDoc d;
  json::Fields f(doc->root(), "struct DeadJobEntry", kFields);
  f.req(0, d.id).req(1, d.original_job_id).req(2, d.queue).req(3, d.task_name).req(4, d.payload);
  f.opt(5, d.error).req(6, d.retry_count).req(7, d.failed_at).opt(8, d.metadata).opt(9, d.notes);
  f.req(10, d.priority).req(11, d.max_retries).req(12, d.timeout_ms).opt(13, d.result_ttl_ms);
  // Documents lacking dlq_retry_count or shed still parse, as 0 and false.
  f.opt(14, d.namespace_).dflt(15, d.dlq_retry_count, 0).dflt(16, d.shed, false).opt(17, d.origin_job_id);
  f.opt(18, d.job_metadata).opt(19, d.enqueued_by);
  // The field calls above are not checked one by one; a failure among them surfaces here, before d
  // is handed out.
  if (auto st = f.finish(); !st) return std::unexpected(std::move(st.error()));
  return d;
}

DeadJobEntry DeadLetterDoc::entry() const {
  DeadJobEntry e;
  e.id = id;
  e.original_job_id = original_job_id;
  e.queue = queue;
  e.task_name = task_name;
  e.error = error;
  e.retry_count = retry_count;
  e.failed_at = failed_at;
  e.metadata = metadata;
  e.notes = notes;
  e.priority = priority;
  e.max_retries = max_retries;
  e.timeout_ms = timeout_ms;
  e.result_ttl_ms = result_ttl_ms;
  e.namespace_ = namespace_;
  e.dlq_retry_count = dlq_retry_count;
  e.origin_job_id = origin_job_id;
  return e;
}

Job dead_copy(const Job& job, std::string_view error, int64_t at) {
  Job dead = job;
  dead.status = JobStatus::Dead;
  dead.error = std::string(error);
  dead.completed_at = at;
  return dead;
}

}  // namespace orvane::storage::redis_backend
