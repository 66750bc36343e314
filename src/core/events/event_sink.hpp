// The interface every sink kind implements, and how one delivery call ends.
// A sink is owned by its delivery thread alone and called from it only, one
// call at a time, so a sink needs no locking of its own; each bounds the time
// of its own call with its timeouts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/events/job_event.hpp"

namespace orvane::events {

using SharedEvent = std::shared_ptr<const JobEvent>;
// 1 to max_batch events, in the order emit queued them.
using Batch = std::vector<SharedEvent>;

struct DeliveryOutcome {
  enum class Kind : uint8_t {
    Delivered,  // the whole batch was accepted
    Retry,      // the failure may pass: the same batch may be offered again
    Reject,     // the batch will never be accepted: dropped at once
  };
  Kind kind = Kind::Delivered;
  std::string message;  // empty for Delivered

  static DeliveryOutcome delivered() { return {Kind::Delivered, {}}; }
  static DeliveryOutcome retry(std::string m) { return {Kind::Retry, std::move(m)}; }
  static DeliveryOutcome reject(std::string m) { return {Kind::Reject, std::move(m)}; }
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual DeliveryOutcome deliver(const Batch& batch) = 0;
};

}  // namespace orvane::events
