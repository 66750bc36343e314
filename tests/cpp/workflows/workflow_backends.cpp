// The stores the workflow suite runs on: one factory each; a store joins with
// one line here.
#include "workflows/workflow_backend.hpp"

namespace orvane::workflows::testing {

WorkflowBackendFactory sqlite_workflow_backend();    // sqlite_workflow_backend.cpp
WorkflowBackendFactory postgres_workflow_backend();  // postgres_workflow_backend.cpp
WorkflowBackendFactory redis_workflow_backend();     // redis_workflow_backend.cpp

const std::vector<WorkflowBackendFactory>& workflow_backends() {
  static const std::vector<WorkflowBackendFactory> all = {sqlite_workflow_backend(), postgres_workflow_backend(),
                                                          redis_workflow_backend()};
  return all;
}

const std::vector<WorkflowBackendFactory>& sql_workflow_backends() {
  static const std::vector<WorkflowBackendFactory> sql = {sqlite_workflow_backend(), postgres_workflow_backend()};
  return sql;
}

}  // namespace orvane::workflows::testing
