// Event kind names and the event record's constructors. See job_event.hpp.
#include "core/events/job_event.hpp"

#include "core/records/clock.hpp"

namespace orvane::events {

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Enqueued:
      return "job.enqueued";
    case EventKind::Started:
      return "job.started";
    case EventKind::Completed:
      return "job.completed";
    case EventKind::Failed:
      return "job.failed";
    case EventKind::Retrying:
      return "job.retrying";
    case EventKind::Dead:
      return "job.dead";
    case EventKind::Cancelled:
      return "job.cancelled";
    case EventKind::Sleeping:
      return "job.sleeping";
  }
  // Reached by a value outside the enumerators, which a cast from an integer can produce.
  // event_kind_from_name does not map this text back to a kind.
  return "job.unknown";
}

JobEvent JobEvent::make(EventKind kind, std::string job_id, std::optional<std::string> ns, std::string queue,
                        std::string task_name) {
  JobEvent e;
  e.kind = kind;
  e.job_id = std::move(job_id);
  e.namespace_ = std::move(ns);
  e.queue = std::move(queue);
  e.task_name = std::move(task_name);
  e.time_ms = now_ms();
  return e;
}

JobEvent JobEvent::without_payload() const {
  // The payload is dropped from a copy, so other holders of the original event keep theirs.
  JobEvent copy = *this;
  copy.payload.reset();
  return copy;
}

std::optional<EventKind> event_kind_from_name(std::string_view name) {
  // Relies on the kinds being numbered from 0 without gaps: "job.failed" is found at k = 3. A kind
  // added without raising kEventKindCount would have a name but not be found by it.
  for (int32_t k = 0; k < kEventKindCount; ++k)
    if (event_kind_name(static_cast<EventKind>(k)) == name) return static_cast<EventKind>(k);
  return std::nullopt;
}

}  // namespace orvane::events
