// Dead-letter rows; see dead_letter_rows.hpp.
#include "core/storage/sql_common/dead_letter_rows.hpp"

#include <limits>

#include "core/json/json.hpp"
#include "core/records/job_id.hpp"
#include "core/records/new_job_row.hpp"

namespace orvane::storage::sql_common {

namespace {

// The metadata read as a JSON object, or none.
std::optional<json::Document> metadata_object(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  auto doc = json::parse(*metadata);
  // Unparsable text and valid JSON of another kind, such as [1], both count as no metadata. The
  // dead-letter row is still built, with a retry count of 0 and the job's own id as origin.
  if (!doc || !doc->root().is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

DeadLetterRow dead_letter_row_of(const Job& job, std::string_view error, const std::optional<std::string>& reason,
                                 bool shed, int64_t failed_at) {
  DeadLetterRow r;
  r.id = new_job_id();
  r.original_job_id = job.id;
  r.queue = job.queue;
  r.task_name = job.task_name;
  r.payload = std::string(job.payload.begin(), job.payload.end());
  r.error = std::string(error);
  r.retry_count = job.retry_count;
  r.failed_at = failed_at;
  r.notes = job.notes;
  r.priority = job.priority;
  r.max_retries = job.max_retries;
  r.timeout_ms = job.timeout_ms;
  r.result_ttl_ms = job.result_ttl_ms;
  r.ns = job.namespace_;
  r.enqueued_by = job.enqueued_by;
  r.shed = shed;
  // The job is its own origin unless its metadata names a non-empty one below. If job A dies and
  // its retry B dies too, B's row still has A as origin, while original_job_id is B.
  r.origin_job_id = job.id;
  if (auto meta = metadata_object(job.metadata)) {
    const json::Value& root = meta->root();
    if (const json::Value* n = root.find("__dlq_retry_count"); n && n->kind() == json::Kind::Int) {
      // The casts through unsigned types keep the low 32 bits, so 4294967297 is read as 1. An
      // unsigned value above the int64 maximum matches neither branch and leaves the count at 0.
      r.dlq_retry_count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n->as_int())));
    } else if (n && n->kind() == json::Kind::UInt && n->as_uint() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      r.dlq_retry_count = static_cast<int32_t>(static_cast<uint32_t>(n->as_uint()));
    }
    if (auto origin = root.get_string("__origin_job_id"); origin && !origin->empty())
      r.origin_job_id = std::string(*origin);
  }
  // The topic pair comes from the notes, as on the job's own row.
  if (auto ts = storage::metadata_topic_subscription(job.notes)) {
    r.topic = ts->first;
    r.subscription_name = ts->second;
  }
  // When job_metadata is set, dead_letter_retry_job prefers it to metadata, so the new job gets
  // the old job's own metadata and not the reason text.
  if (reason) {
    r.metadata = *reason;
    r.job_metadata = job.metadata;
  } else {
    r.metadata = job.metadata;
  }
  return r;
}

std::string dead_letter_retry_metadata(const std::optional<std::string>& source, int32_t dlq_retry_count,
                                       const std::string& origin) {
  json::Value root = json::Value::object();
  if (source) {
    if (auto doc = json::parse(*source); doc && doc->root().is_object()) root = doc->root();
  }
  // The count comes from the entry's column, not from the source object: a column value of 2 is
  // stamped as 3. Widening before the addition keeps the largest int32 from overflowing.
  root.set("__dlq_retry_count", json::Value(static_cast<int64_t>(dlq_retry_count) + 1));
  // An origin already in the source is kept, so a chain goes on pointing at its first job however
  // often it is retried.
  if (!root.get_string("__origin_job_id")) root.set("__origin_job_id", json::Value(origin));
  root.sort_members();
  return root.dump();
}

}  // namespace orvane::storage::sql_common
