// The queue's workflow store and the shared run read of the workflow methods.
#include "python/py_queue/workflow_ops/mod.hpp"

#include <optional>
#include <string>

#include "python/py_queue/errors.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"
#include "workflows/errors.hpp"

namespace orvane::py_queue::workflow_ops {

workflows::WorkflowStore store(const PyQueue& queue) {
  WorkflowStoreSlot& slot = queue.workflow_store_slot();
  if (std::optional<workflows::WorkflowStore> kept = slot.get()) return std::move(*kept);
  // A build that finds the slot filled meanwhile (a thread that released the
  // interpreter lock inside the open) serves its own call only: the first
  // store offered stays.
  Result<workflows::WorkflowStore> built =
      workflows::WorkflowStore::open(queue.storage(), queue.ns(), queue.auto_migrate());
  workflows::WorkflowStore fresh = unwrap(std::move(built));
  slot.offer(fresh);
  return fresh;
}

Result<workflows::WorkflowRun> load_run(const workflows::WorkflowStore& store, std::string_view run_id) {
  Result<std::optional<workflows::WorkflowRun>> run = store.get_workflow_run(run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(workflows::WorkflowError::run_not_found(std::string(run_id)).into_core());
  return std::move(**run);
}

}  // namespace orvane::py_queue::workflow_ops
