// PyQueue migration and run-control methods, and the representation.
// Thread-safety: bodies run with the interpreter lock held; migrate and
// is_migrated release it around the storage work.
#include <nanobind/nanobind.h>

#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/results.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::py_queue {
namespace {

nb::object migrate(PyQueue& q) {
  // Also on a store behind this build: bringing it up to date is what opens
  // the queue's gate.
  storage::Storage storage = q.storage_any_schema().clone_handle();
  // The facade checks the contract floor after the core migrations ran; the
  // workflow schema follows under its own ledger (nothing on Redis).
  migrations::MigrationReport r = unwrap(without_gil([&]() -> Result<migrations::MigrationReport> {
    auto report = storage.migrate();
    ORVANE_TRY(report);
    auto workflow = workflows::WorkflowStore::migrate_schema(storage);
    ORVANE_TRY(workflow);
    report->workflow_applied = std::move(*workflow);
    return report;
  }));
  q.schema_gate().open();
  nb::dict out;
  out["applied"] = str_list(r.applied);
  out["workflow_applied"] = str_list(r.workflow_applied);
  out["archived_jobs"] = nb::int_(r.archived_jobs);
  out["schemaless"] = nb::bool_(r.schemaless);
  return out;
}

nb::object is_migrated(PyQueue& q) {
  storage::Storage storage = q.storage_any_schema().clone_handle();
  return nb::bool_(unwrap(without_gil([&] { return storage.is_migrated(); })));
}

nb::object begin_run(PyQueue& q) {
  q.run_control().begin_run();
  return nb::none();
}

nb::object end_run(PyQueue& q) {
  q.run_control().end_run();
  return nb::none();
}

nb::object request_shutdown(PyQueue& q) {
  q.run_control().request_shutdown();
  return nb::none();
}

nb::object repr(PyQueue& q) { return nb::str(q.repr().c_str()); }

}  // namespace

void def_run_control_methods(nb::handle cls) {
  def_method<&repr>(cls, "__repr__", "Return repr(self).");
  def_method<&migrate>(cls, "migrate",
                       "Apply any pending schema changes and report what ran, as a dict:\n"
                       "applied, workflow_applied, archived_jobs, schemaless.\n"
                       "Idempotent \u2014 a current database reports empty lists.");
  def_method<&is_migrated>(
      cls, "is_migrated",
      "Whether the core schema has been applied.\n\n"
      "A catalog read, never DDL, so a queue gating its own migrations can tell an empty database\n"
      "from one another process already migrated.");
  def_method<&begin_run>(cls, "begin_run", "Register a `run_worker` call as live.");
  def_method<&end_run>(cls, "end_run", "Retire a `run_worker` call, clearing the request once the last one ends.");
  def_method<&request_shutdown>(cls, "request_shutdown", "Signal the worker to shut down gracefully.");
}

}  // namespace orvane::py_queue
