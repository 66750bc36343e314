// Job lifecycle events: the kinds and the event record the scheduler builds.
// Plain values; an emitted event is shared immutably between sinks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::events {

enum class EventKind : int32_t {
  Enqueued,
  Started,
  Completed,
  Failed,
  Retrying,
  Dead,
  Cancelled,
  Sleeping,
};

inline constexpr int32_t kEventKindCount = 8;

// The event type text, "job.enqueued" .. "job.sleeping".
std::string_view event_kind_name(EventKind kind);
// The kind whose name equals `name` byte for byte, or none.
std::optional<EventKind> event_kind_from_name(std::string_view name);

struct JobEvent {
  EventKind kind = EventKind::Enqueued;
  std::string job_id;
  std::optional<std::string> namespace_;
  std::string queue;
  std::string task_name;
  int64_t time_ms = 0;
  std::optional<uint64_t> claim_epoch;
  std::optional<int32_t> attempt;
  std::optional<std::string> error;
  std::optional<bool> timed_out;
  std::optional<int64_t> wake_at_ms;
  std::optional<uint64_t> wall_time_ns;
  std::optional<std::string> reason;
  std::optional<std::vector<uint8_t>> payload;

  // Time = the wall clock now, every optional field none.
  static JobEvent make(EventKind kind, std::string job_id, std::optional<std::string> ns, std::string queue,
                       std::string task_name);
  JobEvent without_payload() const;
};

}  // namespace orvane::events
