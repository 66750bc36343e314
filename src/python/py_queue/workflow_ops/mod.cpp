// The queue's workflow store and submission.
#include "python/py_queue/workflow_ops/mod.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/records/trace_context.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/kinds.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"
#include "python/workflows/views.hpp"
#include "workflows/submission.hpp"

namespace orvane::py_queue::workflow_ops {
namespace {

using std::optional;
using std::string;
using Payloads = std::unordered_map<string, std::vector<uint8_t>>;
using CacheHits = std::unordered_map<string, string>;

std::vector<uint8_t> as_bytes(const string& text) { return {text.begin(), text.end()}; }

[[noreturn]] void not_a_dict(nb::handle value, const char* name) {
  conversion_error(PyExc_TypeError, string("expected dict, got '") + Py_TYPE(value.ptr())->tp_name + "'", name);
}

// A dict of str to a byte string (each value taken as dag_bytes is).
Payloads to_payload_dict(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) not_a_dict(value, name);
  Payloads out;
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    string k = to_text(key, name);
    out.insert_or_assign(std::move(k), as_bytes(payload_from_py(item, name)));
  }
  return out;
}

// A dict of str to str, or None for no entries.
CacheHits to_opt_text_dict(nb::handle value, const char* name) {
  CacheHits out;
  if (value.is_none()) return out;
  if (!PyDict_Check(value.ptr())) not_a_dict(value, name);
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    string k = to_text(key, name);
    out.insert_or_assign(std::move(k), to_text(item, name));
  }
  return out;
}

using PayloadDict = Kind<Payloads, &to_payload_dict>;
using OptTextDict = Kind<CacheHits, &to_opt_text_dict>;

// Converts the arguments with the interpreter lock held, then submits with it
// released, as an enqueue writes: the submission's statements may wait on the
// server as long as it takes (a table another transaction locked, perhaps on
// a thread of this very process, which must be let run to release it). The
// process's submissions go one at a time all the same (submission_turn.hpp).
nb::object submit_workflow(PyQueue& q, string name, int32_t version, string dag_bytes, string step_metadata_json,
                           Payloads node_payloads, string queue_default, optional<string> params_json,
                           optional<std::vector<string>> deferred_node_names, optional<string> parent_run_id,
                           optional<string> parent_node_name, CacheHits cache_hit_nodes, optional<string> traceparent,
                           optional<string> tracestate) {
  // The store first: a queue's first call builds (and may migrate) it even
  // when the request is then refused.
  workflows::WorkflowStore wf_store = store(q);
  Result<workflows::StepMetadataMap> metadata = workflows::parse_step_metadata(step_metadata_json);
  if (!metadata) value_error(metadata.error().message());
  // Before the run is written: a node job refused for its queue would leave
  // the run without it.
  check_queue_name(queue_default);
  for (const auto& [step, meta] : *metadata) check_queue_filter(meta.queue);

  workflows::WorkflowSubmission request;
  request.name = name;
  request.version = version;
  request.dag_bytes = as_bytes(dag_bytes);
  request.step_metadata = std::move(*metadata);
  request.node_payloads = std::move(node_payloads);
  request.queue_default = std::move(queue_default);
  request.params_json = std::move(params_json);
  if (deferred_node_names) {
    request.deferred_node_names = {deferred_node_names->begin(), deferred_node_names->end()};
  }
  request.cache_hit_nodes = std::move(cache_hit_nodes);
  request.parent_run_id = std::move(parent_run_id);
  request.parent_node_name = std::move(parent_node_name);
  request.namespace_ = q.ns();
  request.trace_context = TraceContext::make(traceparent, tracestate);
  request.result_ttl_ms = q.result_ttl_ms();
  request.default_timeout_ms = q.default_timeout_ms();
  request.default_priority = q.default_priority();
  request.default_max_retries = q.default_retry();

  const storage::Storage& storage = q.storage();
  workflows::SubmitResult<workflows::SubmittedRun> submitted =
      without_gil([&] { return workflows::submit_workflow(storage, wf_store, std::move(request)); });
  if (!submitted) {
    const workflows::SubmitError& e = submitted.error();
    if (const CoreError* core = e.core_error()) runtime_error_from_core(*core);
    value_error(e.message());
  }
  return python::workflows::PyWorkflowHandle::new_object(
      {std::move(submitted->run_id), std::move(name), std::move(submitted->definition_id)});
}

}  // namespace

workflows::WorkflowStore store(const PyQueue& queue) {
  WorkflowStoreSlot& slot = queue.workflow_store_slot();
  if (std::optional<workflows::WorkflowStore> kept = slot.get()) return std::move(*kept);
  const storage::Storage& storage = queue.storage();
  // With auto_migrate the build runs the workflow migrations, round trips
  // that a slow or silent server makes wait: the interpreter lock is
  // released meanwhile, so that the wait stops this thread alone (the first
  // workflow call of a worker run comes from its reconcile thread, beside
  // the task threads). A build that finds the slot filled meanwhile serves
  // its own call only: the first store offered stays.
  Result<workflows::WorkflowStore> built =
      without_gil([&] { return workflows::WorkflowStore::open(storage, queue.ns(), queue.auto_migrate()); });
  workflows::WorkflowStore fresh = unwrap(std::move(built));
  slot.offer(fresh);
  return fresh;
}

void def_workflow_api_methods(nb::handle cls) {
  using namespace kind;
  def_method<&submit_workflow>(
      cls, "submit_workflow",
      params(arg<Text>("name"), arg<I32>("version"), arg<Bytes>("dag_bytes"), arg<Text>("step_metadata_json"),
             arg<PayloadDict>("node_payloads"), arg<Text>("queue_default", "default"),
             arg<OptText>("params_json", kNone), arg<OptTextList>("deferred_node_names", kNone),
             arg<OptText>("parent_run_id", kNone), arg<OptText>("parent_node_name", kNone),
             arg<OptTextDict>("cache_hit_nodes", kNone), arg<OptText>("traceparent", kNone),
             arg<OptText>("tracestate", kNone)),
      "Submit a workflow for execution.\n\n"
      "Creates (or reuses) the definition of this name and version, inserts a run,\n"
      "and pre-enqueues all step jobs in topological order with `depends_on` chains,\n"
      "so that the queue's scheduler runs them in order. Nodes named in\n"
      "`deferred_node_names` get a node row only: their jobs are created at run time\n"
      "by the Python tracker (fan-out and fan-in). `traceparent` and `tracestate`\n"
      "are the submitter's trace context, carried by every node job; a sub-workflow\n"
      "given none inherits its parent's. A sub-workflow's submission (`parent_run_id`\n"
      "and `parent_node_name` given) is given the child run already stored under that\n"
      "step, whose start it finishes when that was cut off. Returns a `PyWorkflowHandle`\n"
      "carrying the run id.");
  def_workflow_query_methods(cls);
  def_workflow_lookup_methods(cls);
}

}  // namespace orvane::py_queue::workflow_ops
