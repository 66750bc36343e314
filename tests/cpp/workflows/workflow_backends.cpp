// The stores the workflow suite runs on: one factory each; a store joins with
// one line here.
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {

WorkflowBackendFactory sqlite_workflow_backend();  // sqlite_workflow_backend.cpp

const std::vector<WorkflowBackendFactory>& workflow_backends() {
  static const std::vector<WorkflowBackendFactory> all = {sqlite_workflow_backend()};
  return all;
}

}  // namespace orvane::workflows::testing
