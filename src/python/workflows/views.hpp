// The read-only snapshots of workflow state that the module hands to Python:
// the handle of a submission, a run, a node with its compensation fields, and
// a run's state with the status of each node. Built once from the store
// records and never changed; states and statuses travel as their names, so
// the Python shape stays the same when states are added.
// Thread-safety: plain values; the Python objects are immutable.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workflows/records.hpp"

namespace orvane::python::workflows {

namespace nb = nanobind;

struct PyWorkflowHandle {
  std::string run_id;
  std::string name;
  std::string definition_id;

  static nb::object new_object(PyWorkflowHandle value);
};

struct PyWorkflowRun {
  std::string id;
  std::string definition_id;
  std::string state;
  std::optional<std::string> params;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;

  // Every field of the record but its trace context.
  static PyWorkflowRun from_record(const orvane::workflows::WorkflowRun& run);
  static nb::object new_object(PyWorkflowRun value);
};

struct PyWorkflowRunNode {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> result_hash;
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;

  // Every field of the record but its own id and its run's.
  static PyWorkflowRunNode from_record(const orvane::workflows::WorkflowNode& node);
  static nb::object new_object(PyWorkflowRunNode value);
};

struct PyWorkflowRunStatus {
  struct NodeEntry {
    std::string node_name;
    std::string status;
    std::optional<std::string> job_id;
    std::optional<std::string> error;
  };

  std::string run_id;
  std::string state;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::vector<NodeEntry> nodes;  // in the order the store returned them

  static PyWorkflowRunStatus from_records(const orvane::workflows::WorkflowRun& run,
                                          const std::vector<orvane::workflows::WorkflowNode>& nodes);
  static nb::object new_object(PyWorkflowRunStatus value);
};

// Registers the four classes (exec step).
void register_workflow_views(nb::module_& m);

}  // namespace orvane::python::workflows
