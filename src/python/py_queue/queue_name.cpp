// The queue-name check; see queue_name.hpp.
#include "python/py_queue/queue_name.hpp"

#include "core/records/stored_text.hpp"
#include "python/py_queue/errors.hpp"

namespace orvane::py_queue {

// Raises storage's own error for a queue name holding NUL; the list form stops at the first such
// name and passes an empty list.
void check_queue_name(std::string_view queue) {
  if (storage::holds_nul(queue)) runtime_error_from_core(storage::nul_text_error(queue));
}

void check_queue_names(const std::vector<std::string>& queues) {
  for (const std::string& queue : queues) check_queue_name(queue);
}

}  // namespace orvane::py_queue
