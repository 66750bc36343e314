// The definition graph of a run, for the visualisation layer, a definition
// by name and version, and a run's trace context as a carrier, so that a job
// enqueued on the run's behalf from Python continues the run's trace.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/trace_context.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/kinds.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"
#include "workflows/step_metadata.hpp"

namespace orvane::py_queue::workflow_ops {
namespace {

using std::optional;
using std::string;

// A lookup's refusal: ValueError for a missing run, RuntimeError for a
// missing definition or a store failure; raised once the lock is back.
struct Refusal {
  PyObject* type;
  string text;
};
template <class T>
using Outcome = std::variant<T, Refusal, CoreError>;

template <class T>
T settle(Outcome<T>&& outcome) {
  if (auto* refused = std::get_if<Refusal>(&outcome)) {
    if (refused->type == PyExc_ValueError) value_error(refused->text);
    runtime_error_from_core(CoreError::other(refused->text));
  }
  if (auto* failed = std::get_if<CoreError>(&outcome)) runtime_error_from_core(*failed);
  return std::move(std::get<T>(outcome));
}

nb::object get_workflow_definition_dag(PyQueue& q, string run_id) {
  const workflows::WorkflowStore wf = store(q);
  Outcome<std::vector<uint8_t>> outcome = without_gil([&]() -> Outcome<std::vector<uint8_t>> {
    auto run = wf.get_workflow_run(run_id);
    if (!run) return std::move(run.error());
    if (!*run) return Refusal{PyExc_ValueError, "run '" + run_id + "' not found"};
    auto definition = wf.get_workflow_definition((*run)->definition_id);
    if (!definition) return std::move(definition.error());
    if (!*definition) return Refusal{PyExc_RuntimeError, "definition '" + (*run)->definition_id + "' not found"};
    return std::move((*definition)->dag_data);
  });
  std::vector<uint8_t> dag = settle(std::move(outcome));
  return nb::bytes(reinterpret_cast<const char*>(dag.data()), dag.size());
}

// The step-metadata document of a run's definition: the hints the
// workflow tracker acts on (fan-out, fan-in, compensation) live there.
nb::object get_workflow_step_metadata(PyQueue& q, string run_id) {
  const workflows::WorkflowStore wf = store(q);
  Outcome<string> outcome = without_gil([&]() -> Outcome<string> {
    auto run = wf.get_workflow_run(run_id);
    if (!run) return std::move(run.error());
    if (!*run) return Refusal{PyExc_ValueError, "run '" + run_id + "' not found"};
    auto definition = wf.get_workflow_definition((*run)->definition_id);
    if (!definition) return std::move(definition.error());
    if (!*definition) return Refusal{PyExc_RuntimeError, "definition '" + (*run)->definition_id + "' not found"};
    auto text = workflows::StepMetadata::serialize_map((*definition)->step_metadata);
    if (!text) return CoreError::other("failed to serialize step_metadata: " + text.error());
    return std::move(*text);
  });
  string text = settle(std::move(outcome));
  return nb::str(text.data(), text.size());
}

// A definition by name and version as its two documents, or None: the
// tracker checks the sub-workflows a submission carries against the
// definitions already registered before it stores anything.
nb::object get_workflow_definition(PyQueue& q, string name, int32_t version) {
  using Documents = std::pair<std::vector<uint8_t>, string>;
  const workflows::WorkflowStore wf = store(q);
  Outcome<optional<Documents>> outcome = without_gil([&]() -> Outcome<optional<Documents>> {
    auto definition = wf.get_workflow_definition_by_name(name, version);
    if (!definition) return std::move(definition.error());
    if (!*definition) return optional<Documents>{};
    auto text = workflows::StepMetadata::serialize_map((*definition)->step_metadata);
    if (!text) return CoreError::other("failed to serialize step_metadata: " + text.error());
    return Documents{std::move((*definition)->dag_data), std::move(*text)};
  });
  optional<Documents> found = settle(std::move(outcome));
  if (!found) return nb::none();
  const auto& [dag, text] = *found;
  return nb::make_tuple(nb::bytes(reinterpret_cast<const char*>(dag.data()), dag.size()),
                        nb::str(text.data(), text.size()));
}

nb::object get_workflow_trace_carrier(PyQueue& q, string run_id) {
  const workflows::WorkflowStore wf = store(q);
  Outcome<optional<TraceContext>> outcome = without_gil([&]() -> Outcome<optional<TraceContext>> {
    auto run = wf.get_workflow_run(run_id);
    if (!run) return std::move(run.error());
    if (!*run) return Refusal{PyExc_ValueError, "workflow run '" + run_id + "' not found"};
    // Only a context that would be accepted on submission is handed out: a
    // malformed stored traceparent gives no carrier at all.
    return TraceContext::make((*run)->traceparent, (*run)->tracestate);
  });
  optional<TraceContext> context = settle(std::move(outcome));
  nb::dict carrier;
  if (context) {
    carrier["traceparent"] = nb::str(context->traceparent.data(), context->traceparent.size());
    if (context->tracestate) carrier["tracestate"] = nb::str(context->tracestate->data(), context->tracestate->size());
  }
  return carrier;
}

}  // namespace

void def_workflow_lookup_methods(nb::handle cls) {
  using namespace kind;
  def_method<&get_workflow_definition_dag>(cls, "get_workflow_definition_dag", params(arg<Text>("run_id")),
                                           "Return the stored graph document (JSON bytes) of a run's definition.");
  def_method<&get_workflow_step_metadata>(
      cls, "get_workflow_step_metadata", params(arg<Text>("run_id")),
      "Return the step-metadata document (JSON text) of a run's definition: each step's\n"
      "job settings and the hints the workflow tracker acts on.");
  def_method<&get_workflow_definition>(
      cls, "get_workflow_definition", params(arg<Text>("name"), arg<I32>("version")),
      "Return the definition registered under this name and version as its two documents,\n"
      "(graph JSON bytes, step-metadata JSON text), or None when there is none.");
  def_method<&get_workflow_trace_carrier>(
      cls, "get_workflow_trace_carrier", params(arg<Text>("run_id")),
      "Return a run's stored trace context as a carrier dict (\"traceparent\", and\n"
      "\"tracestate\" when there is one); empty when the run carries no valid context.");
}

}  // namespace orvane::py_queue::workflow_ops
