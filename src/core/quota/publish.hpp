// Publishing one message to a topic, above the facade because its fan-out
// jobs pass the quota gate (quota_gate.hpp). Runs synchronously on the
// caller's thread.
#pragma once

#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/topic_delivery_job.hpp"
#include "core/storage/storage.hpp"

namespace orvane::quota_gate {

// One message to a topic: appended to its log when an active log
// subscription exists or the topic is a declared log topic, and one job
// per active fan-out subscription through the quota gate (found again, not
// created twice, under a repeated idempotency key).
Result<std::vector<Job>> publish(const storage::Storage& storage, const storage::PublishRequest& request);

}  // namespace orvane::quota_gate
