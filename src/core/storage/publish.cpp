// Storage::publish: the one topic operation that is more than a dispatch.
// It lives in its own library because the fan-out jobs pass the quota gate,
// which is built on this facade.
//
// A publish reaches the topic of the request's namespace only. Its fan-out
// jobs name the topic as stored (namespaced_name.hpp) in their notes, which
// the backlog statistics count them by.
//
// The log append and the fan-out write are separate writes: when the jobs
// fail, the appended message stays in the log and the error is returned.
// Thread-safety: as Storage.
#include <limits>

#include "core/quota/quota_gate.hpp"
#include "core/storage/clock.hpp"
#include "core/storage/namespaced_name.hpp"
#include "core/storage/storage.hpp"

namespace orvane::storage {

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

}  // namespace

Result<std::vector<Job>> Storage::publish(const PublishRequest& request) const {
  ORVANE_TRY(validate_topic_name(request.topic));
  const std::optional<std::string>& ns = request.namespace_;
  auto subscriptions = list_topic_subscriptions(ns, request.topic);
  ORVANE_TRY(subscriptions);

  bool has_log = false;
  for (const SubEntry& s : *subscriptions) has_log = has_log || topic_mode_from_stored(s.mode) == TopicMode::Log;
  std::optional<std::optional<int64_t>> append;  // set: append, with this expiry
  if (has_log) {
    append = request.expires_at;
  } else {
    auto declared = get_topic(ns, request.topic);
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
    ORVANE_TRY(append_topic_message(ns, request.topic, request.payload, request.metadata, request.notes, *append));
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
  if (!request.idempotency_key) return quota_gate::enqueue_batch(*this, std::move(jobs));
  auto held = quota_gate::enqueue_unique_batch(*this, std::move(jobs));
  ORVANE_TRY(held);
  std::vector<Job> out;
  out.reserve(held->size());
  for (auto& [job, existed] : *held) out.push_back(std::move(job));
  return out;
}

}  // namespace orvane::storage
