// Job construction, status names and the job document. Pure functions apart
// from Job::create, which reads the clock and the shared id generator.
#include "core/records/job.hpp"

#include <array>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"

namespace orvane {
namespace {

// Indexed by status number, so the order must follow JobStatus; decode_status and
// job_status_from_name turn an index here straight back into a status.
constexpr std::array<std::string_view, 6> kStatusNames = {"Pending", "Running", "Complete",
                                                          "Failed",  "Dead",    "Cancelled"};
constexpr std::array<std::string_view, 6> kStatusWords = {"pending", "running", "complete",
                                                          "failed",  "dead",    "cancelled"};

// The index of the matching name becomes the status by a plain cast. A value the reader refuses is
// an error here, not Pending as for an unknown stored number.
json::Ok decode_status(const json::Value& v, JobStatus& out) {
  auto i = json::decode_unit_variant(v, kStatusNames);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<JobStatus>(*i);
  return {};
}

}  // namespace

// from_value addresses the fields by their index in this table, while to_json spells the keys
// itself: a new name or order has to be made in both.
const std::string_view kJobFieldNames[26] = {"id",           "queue",         "task_name",   "payload",
                                             "status",       "priority",      "created_at",  "scheduled_at",
                                             "started_at",   "completed_at",  "retry_count", "max_retries",
                                             "result",       "error",         "timeout_ms",  "unique_key",
                                             "progress",     "metadata",      "notes",       "cancel_requested",
                                             "expires_at",   "result_ttl_ms", "namespace",   "has_deps",
                                             "debounce_key", "enqueued_by"};

JobStatus job_status_from_number(int64_t n) {
  // Compared at 64 bits before the cast narrows: 4294967297 gives Pending, where its low 32 bits
  // alone would read as 1, Running.
  if (n < 0 || n > 5) return JobStatus::Pending;
  return static_cast<JobStatus>(n);
}

std::string_view job_status_name(JobStatus s) {
  // The round trip through the number keeps the index inside the table: a JobStatus holding 9
  // becomes Pending instead of reading past the end.
  return kStatusNames[static_cast<size_t>(job_status_from_number(job_status_number(s)))];
}

std::string_view job_status_word(JobStatus s) {
  return kStatusWords[static_cast<size_t>(job_status_from_number(job_status_number(s)))];
}

std::optional<JobStatus> job_status_from_name(std::string_view name) {
  // The position found is the status number: "Dead" sits at 4, while "dead" matches nothing.
  for (size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<JobStatus>(i);
  return std::nullopt;
}

// Takes the input by value so that its strings and payload can be moved on into the job. The
// start, completion, result, error and progress fields stay absent.
Job Job::create(NewJob in) {
  Job j;
  // An id given by the caller is used as it stands, even an empty one; only an absent id draws on
  // the generator.
  j.id = in.id ? std::move(*in.id) : new_job_id();
  j.queue = std::move(in.queue);
  j.task_name = std::move(in.task_name);
  j.payload = std::move(in.payload);
  j.status = JobStatus::Pending;
  j.priority = in.priority;
  j.created_at = now_ms();
  j.scheduled_at = in.scheduled_at;
  j.retry_count = 0;
  j.max_retries = in.max_retries;
  j.timeout_ms = in.timeout_ms;
  j.unique_key = std::move(in.unique_key);
  j.metadata = std::move(in.metadata);
  j.notes = std::move(in.notes);
  j.cancel_requested = false;
  j.expires_at = in.expires_at;
  j.result_ttl_ms = in.result_ttl_ms;
  j.namespace_ = std::move(in.namespace_);
  j.has_deps = !in.depends_on.empty();
  j.debounce_key = std::move(in.debounce_key);
  j.enqueued_by = std::move(in.enqueued_by);
  return j;
}

// Metadata that does not parse or is no object leads to the job's own id, not to an error. No
// chain of jobs is followed: a retry of a retry finds the first job only if its metadata carries
// that id.
std::string Job::origin_job_id() const {
  if (metadata) {
    if (auto doc = json::parse(*metadata); doc && doc->root().is_object()) {
      if (auto origin = doc->root().get_string("__origin_job_id"); origin && !origin->empty())
        return std::string(*origin);
    }
  }
  return id;
}

std::string Job::to_json() const {
  std::string out;
  // A byte value takes at most three digits and a comma, hence 4 per byte: 100 payload bytes and
  // no result reserve 784. Longer texts simply make the string grow.
  out.reserve(384 + payload.size() * 4 + (result ? result->size() * 4 : 0));
  json::Writer w(out);
  w.begin_object()
      .field("id", id)
      .field("queue", queue)
      .field("task_name", task_name)
      .field("payload", payload)
      .field("status", job_status_name(status))
      .field("priority", priority)
      .field("created_at", created_at)
      .field("scheduled_at", scheduled_at)
      .field("started_at", started_at)
      .field("completed_at", completed_at)
      .field("retry_count", retry_count)
      .field("max_retries", max_retries)
      .field("result", result)
      .field("error", error)
      .field("timeout_ms", timeout_ms)
      .field("unique_key", unique_key)
      .field("progress", progress)
      .field("metadata", metadata)
      .field("notes", notes)
      .field("cancel_requested", cancel_requested)
      .field("expires_at", expires_at)
      .field("result_ttl_ms", result_ttl_ms)
      .field("namespace", namespace_)
      .field("has_deps", has_deps)
      .field("debounce_key", debounce_key)
      .field("enqueued_by", enqueued_by)
      .end_object();
  return out;
}

json::Expected<Job> Job::from_value(const json::Value& doc) {
  Job j;
  json::Fields f(doc, "struct Job", kJobFieldNames);
  // Each number must be the index of the member beside it: two swapped fields of one type would
  // decode without an error.
  f.req(0, j.id)
      .req(1, j.queue)
      .req(2, j.task_name)
      .req(3, j.payload)
      .req(4, j.status, decode_status)
      .req(5, j.priority)
      .req(6, j.created_at)
      .req(7, j.scheduled_at)
      .opt(8, j.started_at)
      .opt(9, j.completed_at)
      .req(10, j.retry_count)
      .req(11, j.max_retries)
      .opt(12, j.result)
      .opt(13, j.error)
      .req(14, j.timeout_ms)
      .opt(15, j.unique_key)
      .opt(16, j.progress)
      .opt(17, j.metadata)
      // From `notes` on the fields are later additions: older documents
      // (and shorter array forms) may end before them.
      .dflt(18, j.notes, std::nullopt)
      .dflt(19, j.cancel_requested, false)
      .opt(20, j.expires_at)
      .opt(21, j.result_ttl_ms)
      .opt(22, j.namespace_)
      .dflt(23, j.has_deps, false)
      .dflt(24, j.debounce_key, std::nullopt)
      .dflt(25, j.enqueued_by, std::nullopt);
  // The chain's outcome is checked once, here, before the job is handed out.
  if (auto st = f.finish(); !st) return std::unexpected(std::move(st.error()));
  return j;
}

json::Expected<Job> Job::from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_value(doc->root());
}

}  // namespace orvane
