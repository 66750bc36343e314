// Filter matching. See filter.hpp.
#include "core/events/filter.hpp"

namespace orvane::events {

// The four sets combine with AND, while the values inside one set are alternatives: types
// {job.failed, job.dead} with queues {mail} passes a dead job from mail.
bool filter_matches(const Filter& f, const JobEvent& e) {
  if (!f.types.empty() && !f.types.contains(std::string(event_kind_name(e.kind)))) return false;
  if (!f.namespaces.empty() && !f.namespaces.contains(e.namespace_.value_or("default"))) return false;
  if (!f.queues.empty() && !f.queues.contains(e.queue)) return false;
  if (!f.tasks.empty() && !f.tasks.contains(e.task_name)) return false;
  return true;
}

}  // namespace orvane::events
