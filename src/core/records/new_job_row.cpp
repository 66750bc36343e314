// The SQL backends' new job row and the reserved-key helpers of job notes and
// metadata. Pure functions.
#include "core/records/new_job_row.hpp"

namespace orvane::storage {
namespace {

// An absent value stays absent and an empty string stays a present, empty one. The view points
// into the caller's string.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// The text columns are views into `job` and `topic`, not copies. A `topic` built as a temporary in
// the call leaves the row's topic views dangling once that statement ends.
NewJobRow new_job_row(const Job& job, const std::optional<TopicSubscription>& topic) {
  NewJobRow r;
  r.id = job.id;
  r.queue = job.queue;
  r.task_name = job.task_name;
  r.payload = job.payload;
  r.status = job_status_number(job.status);
  r.priority = job.priority;
  r.created_at = job.created_at;
  r.scheduled_at = job.scheduled_at;
  r.retry_count = job.retry_count;
  r.max_retries = job.max_retries;
  r.timeout_ms = job.timeout_ms;
  r.unique_key = view(job.unique_key);
  r.metadata = view(job.metadata);
  r.notes = view(job.notes);
  r.cancel_requested = 0;
  r.expires_at = job.expires_at;
  r.result_ttl_ms = job.result_ttl_ms;
  r.namespace_ = view(job.namespace_);
  r.has_deps = job.has_deps;
  // The two columns are filled together or both left absent.
  if (topic) {
    r.topic = std::string_view(topic->first);
    r.subscription_name = std::string_view(topic->second);
  }
  r.debounce_key = view(job.debounce_key);
  r.enqueued_by = view(job.enqueued_by);
  return r;
}

std::optional<TopicSubscription> metadata_topic_subscription(std::string_view notes) {
  auto doc = json::parse(notes);
  // Text that does not parse and JSON that is not an object are treated like notes without a
  // topic, not as an error.
  if (!doc || !doc->root().is_object()) return std::nullopt;
  auto topic = doc->root().get_string("topic");
  auto subscription = doc->root().get_string("subscription");
  if (!topic || !subscription) return std::nullopt;
  // Copied into owned strings, since the parsed document ends with this function.
  return TopicSubscription{std::string(*topic), std::string(*subscription)};
}

std::optional<TopicSubscription> metadata_topic_subscription(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  // The explicit view selects the parsing overload.
  return metadata_topic_subscription(std::string_view(*notes));
}

void stamp_origin_job_id(json::Value& metadata, const std::optional<std::string>& preferred,
                         std::string_view fallback) {
  std::string chosen;
  // An empty `preferred` counts as absent: with "" preferred, "j1" in the metadata and "j2" as
  // fallback, "j1" stays.
  if (preferred && !preferred->empty()) {
    chosen = *preferred;
  } else if (auto present = metadata.get_string("__origin_job_id"); present && !present->empty()) {
    // Copied before set() replaces the value it was read from.
    chosen = std::string(*present);
  } else {
    // Taken as it is, even when empty.
    chosen = std::string(fallback);
  }
  metadata.set("__origin_job_id", json::Value(std::move(chosen)));
}

}  // namespace orvane::storage
