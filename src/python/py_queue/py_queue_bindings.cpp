// The binding of the PyQueue class: its constructor, declared as the fields
// of QueueOptions in signature order (defaults are the record's own), and the
// method tables of each area (methods.hpp).
// Thread-safety: registration in the exec step.
#include <nanobind/nanobind.h>

#include "python/module_names.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
// Python workflows: submission, run queries, definition and trace lookups
#include "python/py_queue/workflow_ops/mod.hpp"
// Workflow run lifecycle: finalisation, compensation, cancellation.
#include "python/py_queue/workflow_ops/lifecycle.hpp"
// Workflow node results, fan-out and node states.
#include "python/py_queue/workflow_ops/nodes.hpp"

namespace orvane::py_queue {

void register_py_queue(nb::module_& m) {
  using namespace kind;
  using O = QueueOptions;
  static const auto ctor = constructor(
      "PyQueue",
      params(field<OptText, &O::db_path>("db_path").shown_as("\".orvane/orvane.db\""),
             field<U64, &O::workers>("workers"), field<I32, &O::default_retry>("default_retry"),
             field<I64, &O::default_timeout>("default_timeout"), field<I32, &O::default_priority>("default_priority"),
             field<OptI64, &O::result_ttl>("result_ttl"), field<Text, &O::backend>("backend"),
             field<OptText, &O::db_url>("db_url"), field<Text, &O::schema>("schema"),
             field<OptU32, &O::pool_size>("pool_size"),
             field<U64, &O::scheduler_poll_interval_ms>("scheduler_poll_interval_ms"),
             field<U32, &O::scheduler_reap_interval>("scheduler_reap_interval"),
             field<U32, &O::scheduler_cleanup_interval>("scheduler_cleanup_interval"),
             field<OptU64, &O::scheduler_batch_size>("scheduler_batch_size"),
             field<OptText, &O::namespace_>("namespace"), field<OptFlag, &O::push_dispatch>("push_dispatch"),
             field<OptI64, &O::dlq_auto_retry_delay>("dlq_auto_retry_delay"),
             field<I32, &O::dlq_auto_retry_max>("dlq_auto_retry_max"),
             field<OptTextIntEntries, &O::retention>("retention"), field<Flag, &O::auto_migrate>("auto_migrate"),
             field<OptText, &O::event_sinks>("event_sinks"), field<F64, &O::event_sinks_drain>("event_sinks_drain")));

  python::add_name(m, "PyQueue");
  auto cls =
      nb::class_<PyQueue>(m, "PyQueue", nb::is_final(), ctor.class_doc("The core queue engine exposed to Python."));
  ctor.install_init<&PyQueue::open>(cls, "Open the queue's storage; see the class documentation.",
                                    "PyQueue.__init__ cannot run on an existing queue");

  def_run_control_methods(cls);
  python::py_worker::def_worker_methods(cls);
  def_enqueue_methods(cls);
  def_job_methods(cls);
  def_listing_methods(cls);
  def_periodic_methods(cls);
  def_operation_methods(cls);
  def_dead_letter_methods(cls);
  def_history_methods(cls);
  def_topic_methods(cls);
  // Python workflows: submission, run queries, definition and trace lookups
  workflow_ops::def_workflow_api_methods(cls);
  // Workflow run lifecycle: finalisation, compensation, cancellation.
  workflow_ops::def_lifecycle_methods(cls);
  // Workflow node results, fan-out and node states.
  workflow_ops::def_workflow_node_methods(cls);
}

}  // namespace orvane::py_queue
