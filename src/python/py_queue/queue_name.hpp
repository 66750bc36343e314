// The check every method that takes a queue name makes before it reads,
// writes or registers anything: a name no backend can store (it holds NUL)
// is refused at once with the error storage gives an enqueue naming it
// (RuntimeError "text must not contain NUL (\0): ..."), so that every method
// and every backend answer it alike, and a worker never waits it out as an
// outage. Thread-safety: call with the interpreter lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::py_queue {

void check_queue_name(std::string_view queue);
// A listing's queue filter: none filters nothing.
inline void check_queue_filter(const std::optional<std::string>& queue) {
  if (queue) check_queue_name(*queue);
}
void check_queue_names(const std::vector<std::string>& queues);

}  // namespace orvane::py_queue
