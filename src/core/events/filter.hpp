// A sink's event filter: four sets of texts, each empty set placing no
// condition. Plain value, pure function; safe on any thread.
#pragma once

#include <set>
#include <string>

#include "core/events/job_event.hpp"

namespace orvane::events {

struct Filter {
  std::set<std::string> namespaces;
  std::set<std::string> queues;
  std::set<std::string> tasks;
  std::set<std::string> types;
  friend bool operator==(const Filter&, const Filter&) = default;
};

// True when every non-empty set holds the event's value: the kind's name, the
// namespace ("default" for an event without one), the queue, the task name.
// Exact byte comparison.
bool filter_matches(const Filter& filter, const JobEvent& event);

}  // namespace orvane::events
