// The workflow view classes and their Python registration.
#include "python/workflows/views.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "python/module_names.hpp"
#include "workflows/states.hpp"

namespace orvane::python::workflows {
namespace {

namespace wf = orvane::workflows;

template <class T>
nb::object wrap(T value) {
  return nb::cast(std::move(value), nb::rv_policy::move);
}

}  // namespace

nb::object PyWorkflowHandle::new_object(PyWorkflowHandle value) { return wrap(std::move(value)); }
nb::object PyWorkflowRun::new_object(PyWorkflowRun value) { return wrap(std::move(value)); }
nb::object PyWorkflowRunNode::new_object(PyWorkflowRunNode value) { return wrap(std::move(value)); }
nb::object PyWorkflowRunStatus::new_object(PyWorkflowRunStatus value) { return wrap(std::move(value)); }

PyWorkflowRun PyWorkflowRun::from_record(const wf::WorkflowRun& run) {
  return PyWorkflowRun{
      .id = run.id,
      .definition_id = run.definition_id,
      .state = std::string(wf::as_str(run.state)),
      .params = run.params,
      .started_at = run.started_at,
      .completed_at = run.completed_at,
      .error = run.error,
      .parent_run_id = run.parent_run_id,
      .parent_node_name = run.parent_node_name,
      .created_at = run.created_at,
  };
}

PyWorkflowRunNode PyWorkflowRunNode::from_record(const wf::WorkflowNode& node) {
  return PyWorkflowRunNode{
      .node_name = node.node_name,
      .status = std::string(wf::as_str(node.status)),
      .job_id = node.job_id,
      .result_hash = node.result_hash,
      .fan_out_count = node.fan_out_count,
      .started_at = node.started_at,
      .completed_at = node.completed_at,
      .error = node.error,
      .compensation_job_id = node.compensation_job_id,
      .compensation_started_at = node.compensation_started_at,
      .compensation_completed_at = node.compensation_completed_at,
      .compensation_error = node.compensation_error,
  };
}

PyWorkflowRunStatus PyWorkflowRunStatus::from_records(const wf::WorkflowRun& run,
                                                      const std::vector<wf::WorkflowNode>& nodes) {
  PyWorkflowRunStatus out{
      .run_id = run.id,
      .state = std::string(wf::as_str(run.state)),
      .started_at = run.started_at,
      .completed_at = run.completed_at,
      .error = run.error,
      .nodes = {},
  };
  out.nodes.reserve(nodes.size());
  for (const wf::WorkflowNode& n : nodes) {
    out.nodes.push_back({n.node_name, std::string(wf::as_str(n.status)), n.job_id, n.error});
  }
  return out;
}

void register_workflow_views(nb::module_& m) {
  add_name(m, "PyWorkflowHandle");
  nb::class_<PyWorkflowHandle>(m, "PyWorkflowHandle", nb::is_final(),
                               "Opaque handle returned from `PyQueue.submit_workflow`, naming the new run.")
      .def_ro("run_id", &PyWorkflowHandle::run_id)
      .def_ro("name", &PyWorkflowHandle::name)
      .def_ro("definition_id", &PyWorkflowHandle::definition_id)
      .def("__repr__", [](const PyWorkflowHandle& h) {
        return "PyWorkflowHandle(run_id='" + h.run_id + "', name='" + h.name + "')";
      });

  add_name(m, "PyWorkflowRunStatus");
  nb::class_<PyWorkflowRunStatus>(m, "PyWorkflowRunStatus", nb::is_final(),
                                  "Snapshot of a workflow run's state and per-node status.")
      .def_ro("run_id", &PyWorkflowRunStatus::run_id)
      .def_ro("state", &PyWorkflowRunStatus::state)
      .def_ro("started_at", &PyWorkflowRunStatus::started_at)
      .def_ro("completed_at", &PyWorkflowRunStatus::completed_at)
      .def_ro("error", &PyWorkflowRunStatus::error)
      .def(
          "node_statuses",
          [](const PyWorkflowRunStatus& s) {
            // A later entry of the same name replaces the earlier one's value
            // and keeps its place, as dict assignment does.
            nb::dict out;
            for (const PyWorkflowRunStatus::NodeEntry& e : s.nodes) {
              nb::dict inner;
              inner["status"] = e.status;
              inner["job_id"] = e.job_id;
              inner["error"] = e.error;
              out[nb::str(e.node_name.data(), e.node_name.size())] = inner;
            }
            return out;
          },
          "Return per-node status as a dict keyed by node name.")
      .def("__repr__", [](const PyWorkflowRunStatus& s) {
        return "PyWorkflowRunStatus(run_id='" + s.run_id + "', state='" + s.state +
               "', nodes=" + std::to_string(s.nodes.size()) + ")";
      });

  add_name(m, "PyWorkflowRun");
  nb::class_<PyWorkflowRun>(m, "PyWorkflowRun", nb::is_final(),
                            "One row of the dashboard's workflow run list.\n\n"
                            "Mirrors the core `WorkflowRun` record but carries the state as text, so\n"
                            "that its shape stays stable when states are added, and exposes only what\n"
                            "the dashboard renders.")
      .def_ro("id", &PyWorkflowRun::id)
      .def_ro("definition_id", &PyWorkflowRun::definition_id)
      .def_ro("state", &PyWorkflowRun::state)
      .def_ro("params", &PyWorkflowRun::params)
      .def_ro("started_at", &PyWorkflowRun::started_at)
      .def_ro("completed_at", &PyWorkflowRun::completed_at)
      .def_ro("error", &PyWorkflowRun::error)
      .def_ro("parent_run_id", &PyWorkflowRun::parent_run_id)
      .def_ro("parent_node_name", &PyWorkflowRun::parent_node_name)
      .def_ro("created_at", &PyWorkflowRun::created_at)
      .def("__repr__",
           [](const PyWorkflowRun& r) { return "PyWorkflowRun(id='" + r.id + "', state='" + r.state + "')"; });

  add_name(m, "PyWorkflowRunNode");
  nb::class_<PyWorkflowRunNode>(m, "PyWorkflowRunNode", nb::is_final(),
                                "One node entry for the dashboard's run detail view.\n\n"
                                "The compensation columns are included so that the dashboard can show a\n"
                                "compensated node without another query.")
      .def_ro("node_name", &PyWorkflowRunNode::node_name)
      .def_ro("status", &PyWorkflowRunNode::status)
      .def_ro("job_id", &PyWorkflowRunNode::job_id)
      .def_ro("result_hash", &PyWorkflowRunNode::result_hash)
      .def_ro("fan_out_count", &PyWorkflowRunNode::fan_out_count)
      .def_ro("started_at", &PyWorkflowRunNode::started_at)
      .def_ro("completed_at", &PyWorkflowRunNode::completed_at)
      .def_ro("error", &PyWorkflowRunNode::error)
      .def_ro("compensation_job_id", &PyWorkflowRunNode::compensation_job_id)
      .def_ro("compensation_started_at", &PyWorkflowRunNode::compensation_started_at)
      .def_ro("compensation_completed_at", &PyWorkflowRunNode::compensation_completed_at)
      .def_ro("compensation_error", &PyWorkflowRunNode::compensation_error)
      .def("__repr__", [](const PyWorkflowRunNode& n) {
        return "PyWorkflowRunNode(node_name='" + n.node_name + "', status='" + n.status + "')";
      });
}

}  // namespace orvane::python::workflows
