// PyWorkflowBuilder and its Python registration.
#include "python/workflows/builder.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "graph/graph_error.hpp"
#include "python/module_names.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"

namespace orvane::python::workflows {
namespace {

namespace pq = orvane::py_queue;
using graph::GraphError;
using std::optional;
using std::string;

// Raises a Python ValueError whose text is the operation name, " failed: " and the graph's own
// message, so Python sees which builder operation was turned down. It never returns, so the checks
// in the builder's add_step need no return or else after calling it.
[[noreturn]] void refuse(const char* operation, const GraphError& error) {
  pq::value_error(fmt::format("{} failed: {}", operation, error.text()));
}

// The parameters line up one for one, in order, with the arg entries given to def_method in
// register_workflow_builder, where their Python names and defaults are set. Add, drop or move a
// parameter in both places together. This layer checks nothing itself; the builder's add_step
// decides what is refused.
nb::object add_step(PyWorkflowBuilder& b, string name, string task_name, optional<std::vector<string>> after,
                    optional<string> queue, optional<int32_t> max_retries, optional<int64_t> timeout_ms,
                    optional<int32_t> priority, optional<string> args_template, optional<string> kwargs_template,
                    optional<string> fan_out, optional<string> fan_in, optional<string> condition) {
  // An option left as None in Python stays an empty optional in the metadata. No default is filled
  // in here, so "not given" remains distinct from a given value such as 0.
  orvane::workflows::StepMetadata metadata;
  metadata.task_name = std::move(task_name);
  metadata.queue = std::move(queue);
  metadata.args_template = std::move(args_template);
  metadata.kwargs_template = std::move(kwargs_template);
  metadata.max_retries = max_retries;
  metadata.timeout_ms = timeout_ms;
  metadata.priority = priority;
  metadata.fan_out = std::move(fan_out);
  metadata.fan_in = std::move(fan_in);
  metadata.condition = std::move(condition);
  // None for after becomes an empty list, so add_step("a", "t") and the same call with after=[]
  // both add a step without predecessors.
  b.add_step({std::move(name), after.value_or(std::vector<string>{}), std::move(metadata)});
  return nb::none();
}

nb::object step_count(PyWorkflowBuilder& b) { return nb::int_(b.step_count()); }

nb::object step_names(PyWorkflowBuilder& b) {
  nb::list out;
  // The length is passed along with the pointer, so the text does not end early at an embedded
  // zero character. The list is built anew on each call, and changing it in Python leaves the
  // builder's own names alone.
  for (const string& n : b.step_names()) out.append(nb::str(n.data(), n.size()));
  return out;
}

nb::object serialize(PyWorkflowBuilder& b) {
  auto [dag, metadata] = b.serialize();
  // The graph document goes out as bytes and the metadata as str, in that order, and Python
  // callers unpack the pair by position. Both are copies, so the builder can take more steps and
  // be serialized again.
  return nb::make_tuple(nb::bytes(dag.data(), dag.size()), nb::str(metadata.data(), metadata.size()));
}

}  // namespace

// Works in three stages: check the request, change the graph, then record metadata and name. With
// only "a" present, adding "b" after ["a", "b"] passes "a", meets the step's own name and raises,
// and the graph still holds just "a". A new check belongs in the first stage.
void PyWorkflowBuilder::add_step(Step step) {
  // Every refusal is decided before the first change: a step that names a
  // missing predecessor or itself must not leave its node (and the edges
  // before the bad entry) behind, or the builder would serialise a graph
  // node without metadata and a retry with the same name would be refused.
  if (dag_.find(step.name)) refuse("add_node", GraphError::duplicate_node(step.name));
  // Predecessors are checked in the order given, so the error names the first bad one. The
  // self-reference test has to precede the lookup: the new step is not in the graph yet, so find
  // would report it as a missing node instead of a cycle.
  for (const string& pred : step.after) {
    if (pred == step.name) {
      refuse("add_edge", GraphError::cycle_detected(
                             fmt::format("Edge {} -> {} would create a cycle: {}", pred, step.name, step.name)));
    }
    if (!dag_.find(pred)) refuse("add_edge", GraphError::node_not_found(pred));
  }
  if (auto added = dag_.add_node(step.name); !added) refuse("add_node", added.error());
  for (const string& pred : step.after) {
    // Cannot be refused now: both ends exist and the new node has no
    // outgoing edge through which a cycle could close.
    if (auto edge = dag_.add_edge(pred, step.name, 1.0); !edge) refuse("add_edge", edge.error());
  }
  // The name is still needed as the map key here, so it is moved into the list only on the next
  // line. Swapping the two lines would file the metadata under a moved-from string.
  metadata_.insert_or_assign(step.name, std::move(step.metadata));
  names_.push_back(std::move(step.name));
}

// Writes the graph first and the metadata second, and raises RuntimeError at the first writer that
// fails, so a caller gets both documents or neither. The prefix of the message tells which writer
// it was.
std::pair<string, string> PyWorkflowBuilder::serialize() const {
  auto dag = dag_.serialize();
  if (!dag) pq::runtime_error_from_core(CoreError::other("DAG to_json failed: " + dag.error().text()));
  auto metadata = orvane::workflows::StepMetadata::serialize_map(metadata_);
  if (!metadata) pq::runtime_error_from_core(CoreError::other("step_metadata serialize failed: " + metadata.error()));
  return {std::move(*dag), std::move(*metadata)};
}

void register_workflow_builder(nb::module_& m) {
  using namespace pq::kind;
  using pq::arg;
  using pq::kNone;
  using pq::params;
  add_name(m, "PyWorkflowBuilder");
  nb::class_<PyWorkflowBuilder> cls(m, "PyWorkflowBuilder", nb::is_final(),
                                    "PyWorkflowBuilder()\n--\n\n"
                                    "Builder for a workflow DAG.\n\n"
                                    "Construct in Python, add steps, then call `serialize()` to produce\n"
                                    "`(dag_json_bytes, step_metadata_json)` for submission.");
  // The constructor takes no arguments, so a new builder starts empty and gets its content through
  // add_step alone.
  cls.def(nb::init<>());
  // Only name and task_name are required; the other arguments default to None. The kinds used
  // here, such as OptI32 and OptI64, have to agree with the parameter types of the free add_step
  // function above.
  pq::def_method<&add_step>(
      cls, "add_step",
      params(arg<Text>("name"), arg<Text>("task_name"), arg<OptTextList>("after", kNone), arg<OptText>("queue", kNone),
             arg<OptI32>("max_retries", kNone), arg<OptI64>("timeout_ms", kNone), arg<OptI32>("priority", kNone),
             arg<OptText>("args_template", kNone), arg<OptText>("kwargs_template", kNone),
             arg<OptText>("fan_out", kNone), arg<OptText>("fan_in", kNone), arg<OptText>("condition", kNone)),
      "Add a step to the workflow.\n\n"
      "`after` lists the names of predecessor steps that must complete before\n"
      "this step runs. All predecessors must already have been added.");
  pq::def_method<&step_count>(cls, "step_count", "Return the number of steps added.");
  pq::def_method<&step_names>(cls, "step_names", "Return the names of steps in insertion order.");
  pq::def_method<&serialize>(cls, "serialize",
                             "Serialize the DAG and its step metadata for storage.\n\n"
                             "Returns `(dag_bytes, step_metadata_json)`: `dag_bytes` is the UTF-8 encoded\n"
                             "JSON of the `SerializableGraph` (no payloads) and `step_metadata_json` is the\n"
                             "JSON-encoded map from step name to `StepMetadata`.");
}

}  // namespace orvane::python::workflows
