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

// Moves the value into a new Python object that owns it, so nothing on the C++ side has to outlive
// the object. T must already be registered by register_workflow_views, or the cast fails.
template <class T>
nb::object wrap(T value) {
  return nb::cast(std::move(value), nb::rv_policy::move);
}

}  // namespace

// None of the four classes registers a constructor, so Python code cannot create them; instances
// come from C++ through these new_object functions. They take their argument by value, so a caller
// may move a finished view in or pass a copy.
nb::object PyWorkflowHandle::new_object(PyWorkflowHandle value) { return wrap(std::move(value)); }
nb::object PyWorkflowRun::new_object(PyWorkflowRun value) { return wrap(std::move(value)); }
nb::object PyWorkflowRunNode::new_object(PyWorkflowRunNode value) { return wrap(std::move(value)); }
nb::object PyWorkflowRunStatus::new_object(PyWorkflowRunStatus value) { return wrap(std::move(value)); }

// Copies what it needs from the records, so the snapshot stays valid after they are gone and does
// not follow later changes in the store. It does not check that the nodes belong to the run; the
// caller has to pass a matching pair.
PyWorkflowRunStatus PyWorkflowRunStatus::from_records(const wf::WorkflowRun& run,
                                                      const std::vector<wf::WorkflowNode>& nodes) {
  // The designated initializers must follow the declaration order of the struct's fields, so
  // reordering the fields means reordering them here too. The node list starts empty and is filled
  // below.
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
    // The entry is filled by position: name, status, job id, error. Since job_id and error have
    // the same type, swapping them in NodeEntry would still compile and would silently exchange
    // their values here.
    out.nodes.push_back({n.node_name, std::string(wf::as_str(n.status)), n.job_id, n.error});
  }
  return out;
}

// Every attribute is registered read-only, and the classes are final, so Python can neither assign
// to the fields nor subclass the views. Strings arrive as str and empty optionals as None through
// the two nanobind stl headers included above; a field of another container type would need its
// own caster header.
void register_workflow_views(nb::module_& m) {
  add_name(m, "PyWorkflowHandle");
  nb::class_<PyWorkflowHandle>(m, "PyWorkflowHandle", nb::is_final(),
                               "Opaque handle returned from `PyQueue.submit_workflow`, naming the new run.")
      .def_ro("run_id", &PyWorkflowHandle::run_id)
      .def_ro("name", &PyWorkflowHandle::name)
      .def_ro("definition_id", &PyWorkflowHandle::definition_id)
      .def("__repr__", [](const PyWorkflowHandle& h) {
        // A handle with run_id r1 and name nightly prints as PyWorkflowHandle(run_id='r1',
        // name='nightly'). The definition id is left out of the text.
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
            // The dictionary is built afresh on each call, so a caller may change the result
            // without affecting the snapshot or a later call.
            for (const PyWorkflowRunStatus::NodeEntry& e : s.nodes) {
              // Each entry gets its own inner dict, always with the same three keys. A node
              // without a job or an error has None under that key, so Python code can index it
              // without testing for the key first.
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
        // The count is that of stored entries, not of dictionary keys. If the entries were a, b
        // and a, this would show nodes=3 while node_statuses returned two keys.
        return "PyWorkflowRunStatus(run_id='" + s.run_id + "', state='" + s.state +
               "', nodes=" + std::to_string(s.nodes.size()) + ")";
      });

  add_name(m, "PyWorkflowRun");
  // This view wraps the whole stored record, so its fields lie one level down and are reached by
  // small getters instead of the direct member pointers used above. Each getter returns by value,
  // giving Python a copy. A field added to the record stays invisible to Python until a getter is
  // added here.
  nb::class_<PyWorkflowRun>(m, "PyWorkflowRun", nb::is_final(),
                            "One row of the dashboard's workflow run list.\n\n"
                            "Mirrors the core `WorkflowRun` record but carries the state as text, so\n"
                            "that its shape stays stable when states are added, and exposes only what\n"
                            "the dashboard renders.")
      .def_prop_ro("id", [](const PyWorkflowRun& v) { return v.run.id; })
      .def_prop_ro("definition_id", [](const PyWorkflowRun& v) { return v.run.definition_id; })
      .def_prop_ro("state", [](const PyWorkflowRun& v) { return std::string(wf::as_str(v.run.state)); })
      .def_prop_ro("params", [](const PyWorkflowRun& v) { return v.run.params; })
      .def_prop_ro("started_at", [](const PyWorkflowRun& v) { return v.run.started_at; })
      .def_prop_ro("completed_at", [](const PyWorkflowRun& v) { return v.run.completed_at; })
      .def_prop_ro("error", [](const PyWorkflowRun& v) { return v.run.error; })
      .def_prop_ro("parent_run_id", [](const PyWorkflowRun& v) { return v.run.parent_run_id; })
      .def_prop_ro("parent_node_name", [](const PyWorkflowRun& v) { return v.run.parent_node_name; })
      .def_prop_ro("created_at", [](const PyWorkflowRun& v) { return v.run.created_at; })
      .def("__repr__", [](const PyWorkflowRun& r) {
        // The state name is computed from the record at each read, here and in the state getter,
        // whereas PyWorkflowRunStatus stores it as text when it is built.
        return "PyWorkflowRun(id='" + r.run.id + "', state='" + std::string(wf::as_str(r.run.state)) + "')";
      });

  add_name(m, "PyWorkflowRunNode");
  // Follows the same getter pattern as PyWorkflowRun. The node's own job, times and error are kept
  // apart from their compensation counterparts, so a compensated node still shows how its original
  // job went.
  nb::class_<PyWorkflowRunNode>(m, "PyWorkflowRunNode", nb::is_final(),
                                "One node entry for the dashboard's run detail view.\n\n"
                                "The compensation columns are included so that the dashboard can show a\n"
                                "compensated node without another query.")
      .def_prop_ro("node_name", [](const PyWorkflowRunNode& v) { return v.node.node_name; })
      .def_prop_ro("status", [](const PyWorkflowRunNode& v) { return std::string(wf::as_str(v.node.status)); })
      .def_prop_ro("job_id", [](const PyWorkflowRunNode& v) { return v.node.job_id; })
      .def_prop_ro("result_hash", [](const PyWorkflowRunNode& v) { return v.node.result_hash; })
      .def_prop_ro("fan_out_count", [](const PyWorkflowRunNode& v) { return v.node.fan_out_count; })
      .def_prop_ro("started_at", [](const PyWorkflowRunNode& v) { return v.node.started_at; })
      .def_prop_ro("completed_at", [](const PyWorkflowRunNode& v) { return v.node.completed_at; })
      .def_prop_ro("error", [](const PyWorkflowRunNode& v) { return v.node.error; })
      .def_prop_ro("compensation_job_id", [](const PyWorkflowRunNode& v) { return v.node.compensation_job_id; })
      .def_prop_ro("compensation_started_at", [](const PyWorkflowRunNode& v) { return v.node.compensation_started_at; })
      .def_prop_ro("compensation_completed_at",
                   [](const PyWorkflowRunNode& v) { return v.node.compensation_completed_at; })
      .def_prop_ro("compensation_error", [](const PyWorkflowRunNode& v) { return v.node.compensation_error; })
      .def("__repr__", [](const PyWorkflowRunNode& n) {
        // Prints only the node name and status, so two nodes of the same name from different runs
        // can print alike.
        return "PyWorkflowRunNode(node_name='" + n.node.node_name + "', status='" +
               std::string(wf::as_str(n.node.status)) + "')";
      });
}

}  // namespace orvane::python::workflows
