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
  // The run as stored; Python sees every field but its trace context, with
  // the state as its name.
  orvane::workflows::WorkflowRun run;

  static PyWorkflowRun from_record(const orvane::workflows::WorkflowRun& run) { return PyWorkflowRun{run}; }
  static nb::object new_object(PyWorkflowRun value);
};

struct PyWorkflowRunNode {
  // The node as stored; Python sees every field but its own id and its run's,
  // with the status as its name.
  orvane::workflows::WorkflowNode node;

  static PyWorkflowRunNode from_record(const orvane::workflows::WorkflowNode& node) { return PyWorkflowRunNode{node}; }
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
