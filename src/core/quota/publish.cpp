// Publishing to a topic: the one topic operation that is more than a
// dispatch. It sits beside the quota gate, above the facade, because its
// fan-out jobs pass the gate.
//
// A publish reaches the topic of the request's namespace only. Its fan-out
// jobs name the topic as stored (namespaced_name.hpp) in their notes, which
// the backlog statistics count them by.
//
// The log append and the fan-out write are separate writes: when the jobs
// fail, the appended message stays in the log and the error is returned.
// Thread-safety: as Storage.
#include "core/quota/publish.hpp"

#include <limits>

#include "core/quota/quota_gate.hpp"
#include "core/records/clock.hpp"
#include "core/records/namespaced_name.hpp"
#include "core/records/topic_delivery_job.hpp"
#include "core/storage/storage.hpp"

namespace orvane::quota_gate {

using storage::namespaced_name;
using storage::PublishRequest;
using storage::Storage;
using storage::topic_delivery_job;
using storage::topic_mode_from_stored;

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

}  // namespace

Result<std::vector<Job>> publish(const Storage& storage, const PublishRequest& request) {
  ORVANE_TRY(Storage::validate_topic_name(request.topic));
  const std::optional<std::string>& ns = request.namespace_;
  auto subscriptions = storage.list_topic_subscriptions(ns, request.topic);
  ORVANE_TRY(subscriptions);

  bool has_log = false;
  for (const SubEntry& s : *subscriptions) has_log = has_log || topic_mode_from_stored(s.mode) == TopicMode::Log;
  std::optional<std::optional<int64_t>> append;  // set: append, with this expiry
  if (has_log) {
    append = request.expires_at;
  } else {
    auto declared = storage.get_topic(ns, request.topic);
    ORVANE_TRY(declared);
    if (*declared && (*declared)->second.mode == TopicMode::Log) {
      std::optional<int64_t> expires = request.expires_at;
      if (!expires && (*declared)->second.retention_ms) {
        expires = saturating_add(now_ms(), *(*declared)->second.retention_ms);
      }
      append = expires;
    }
  }
  if (append) {
    ORVANE_TRY(
        storage.append_topic_message(ns, request.topic, request.payload, request.metadata, request.notes, *append));
  }

  std::vector<NewJob> jobs;
  std::optional<PublishRequest> scoped;  // a copy only when the stored name differs
  if (ns) {
    scoped = request;
    scoped->topic = namespaced_name(ns, request.topic);
  }
  const PublishRequest& routed = scoped ? *scoped : request;
  for (const SubEntry& s : *subscriptions) {
    if (topic_mode_from_stored(s.mode) == TopicMode::Fanout) jobs.push_back(topic_delivery_job(routed, s));
  }
  if (jobs.empty()) return std::vector<Job>{};
  if (!request.idempotency_key) return enqueue_batch(storage, std::move(jobs));
  auto held = enqueue_unique_batch(storage, std::move(jobs));
  ORVANE_TRY(held);
  std::vector<Job> out;
  out.reserve(held->size());
  for (auto& [job, existed] : *held) out.push_back(std::move(job));
  return out;
}

}  // namespace orvane::quota_gate
