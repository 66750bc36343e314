/*
 * Answers workflow questions from Python at module level, from the argument alone, with no queue
 * or store involved. Each call turns its argument into native text or bytes, hands it to the core
 * routine, and rebuilds the answer as plain tuples, lists and strings.
 */
#include "python/py_queue/workflow_ops/facts.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <string>

#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "workflows/definition_dag.hpp"

namespace orvane::py_queue::workflow_ops {

namespace nb = nanobind;

namespace {

// An empty string stays an empty str; only an absent value becomes None.
nb::object text_or_none(const std::optional<std::string>& text) {
  return text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
}

nb::object workflow_tie_of(nb::handle metadata) {
  if (metadata.is_none()) return nb::none();
  return tie_to_py(storage::workflow_tie(to_text(metadata, "metadata")));
}

// The steps in topological order, each with its predecessors; the refusal of
// a graph that does not load is the submission's own (RuntimeError).
nb::list definition_steps(nb::handle dag) {
  // The span below only views these bytes, so they must stay alive through the load.
  const std::string bytes = payload_from_py(dag, "dag");
  auto steps = workflows::load_definition_dag(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // This call must not return: the loop below dereferences `steps`.
  if (!steps) runtime_error_from_core(steps.error());
  nb::list out;
  for (const auto& step : *steps) {
    nb::list preds;
    for (const auto& p : step.predecessors) preds.append(nb::str(p.data(), p.size()));
    // With b depending on a, the list is [("a", []), ("b", ["a"])].
    out.append(nb::make_tuple(nb::str(step.name.data(), step.name.size()), preds));
  }
  return out;
}

}  // namespace

// Run r1 tied to node a with nothing compensated gives ("r1", "a", None).
nb::object tie_to_py(const std::optional<storage::WorkflowTie>& tie) {
  if (!tie) return nb::none();
  return nb::make_tuple(nb::str(tie->run_id.data(), tie->run_id.size()), text_or_none(tie->node_name),
                        text_or_none(tie->compensates));
}

void register_workflow_facts(nb::module_& m) {
  m.def("_workflow_tie", &workflow_tie_of, nb::arg("metadata").none(),
        "The tie a job's metadata carries: (run id, node name or None, compensated node or None), or None.");
  m.def("_definition_steps", &definition_steps, nb::arg("dag"),
        "The steps of a definition graph in topological order, each as (name, predecessors).");
  m.attr("WORKFLOW_COMPENSATES_KEY") = nb::str(storage::kCompensatesKey.data(), storage::kCompensatesKey.size());
}

}  // namespace orvane::py_queue::workflow_ops
