// Fan-out jobs of a publish. Pure functions; thread-safe.
#include "core/records/topic_delivery_job.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"

namespace orvane::storage {

std::string fanout_unique_key(std::string_view idempotency_key, std::string_view topic,
                              std::string_view subscription_name) {
  // Key "k" with topic "ab" and subscription "c" gives "k::2:1:abc", while "a" with "bc" gives
  // "k::1:2:abc". The sizes count bytes, not characters.
  return fmt::format("{}::{}:{}:{}{}", idempotency_key, topic.size(), subscription_name.size(), topic,
                     subscription_name);
}

std::string routing_notes(const std::optional<std::string>& notes, std::string_view topic,
                          std::string_view subscription_name) {
  json::Value object = json::Value::object();
  if (notes) {
    // Notes that fail to parse, or parse to an array or scalar, are left out without an error, and
    // the job still gets its routing members.
    if (auto doc = json::parse(*notes); doc && doc->root().is_object()) object = std::move(*doc).take();
  }
  object.set("topic", json::Value(topic));
  object.set("subscription", json::Value(subscription_name));
  object.sort_members();
  return object.dump();
}

NewJob topic_delivery_job(const PublishRequest& request, const SubEntry& subscription) {
  NewJob job;
  job.queue = subscription.queue;
  job.task_name = subscription.task_name;
  job.payload = request.payload;
  // The request wins over the subscription, which wins over the queue's default. Presence decides,
  // not value: a request priority of 0 beats a subscription priority of 5.
  job.priority = request.priority.value_or(subscription.priority.value_or(request.default_priority));
  job.max_retries = request.max_retries.value_or(subscription.max_retries.value_or(request.default_max_retries));
  job.timeout_ms = request.timeout_ms.value_or(subscription.timeout_ms.value_or(request.default_timeout_ms));
  job.scheduled_at = request.scheduled_at;
  job.expires_at = request.expires_at;
  job.result_ttl_ms = request.result_ttl_ms;
  // Naming the subscription in the key keeps the jobs that one publish fans out from colliding
  // with each other. Without an idempotency key no unique_key is set here.
  if (request.idempotency_key) {
    job.unique_key = fanout_unique_key(*request.idempotency_key, request.topic, subscription.subscription_name);
  }
  job.metadata = request.metadata;
  job.notes = routing_notes(request.notes, request.topic, subscription.subscription_name);
  job.namespace_ = request.namespace_;
  return job;
}

}  // namespace orvane::storage
