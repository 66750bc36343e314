// PyQueue job inspection and control methods. Reads and changes by id pass
// the queue's namespace. Thread-safety: bodies run with the interpreter lock
// held throughout.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>

#include "core/records/clock.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_queue/results.hpp"

namespace orvane::py_queue {
namespace {

using std::string;

// Looks up, cancels, pauses, purges and requeues jobs, with storage making each change and this
// layer translating arguments and results. A call takes an id or name from Python, checks it where
// a rule applies, passes it on with q.ns(), and turns the unwrapped outcome into a job object,
// bool, count, list or None. request_cancel has a second step, a notification through the queue's
// cancel notifier, which must follow the storage write. def_job_methods binds the bodies to the
// class.
nb::object get_job(PyQueue& q, string id) {
  std::optional<Job> job = unwrap(q.storage().get_job(id, q.ns()));
  // An id that storage does not find in this namespace is a normal outcome and gives None; it is
  // kept apart from a storage failure, which unwrap deals with first.
  if (!job) return nb::none();
  // The job is moved into the Python object, so `job` must not be read after this line.
  return python::new_py_job(std::move(*job));
}

// Storage answers with a pair. Only its first member, whether the job was cancelled, reaches
// Python; the second is dropped.
nb::object cancel_job(PyQueue& q, string id) { return nb::bool_(unwrap(q.storage().cancel_job(id, q.ns())).first); }

nb::object request_cancel(PyQueue& q, string id) {
  bool recorded = unwrap(q.storage().request_cancel(id, q.ns()));
  // Comes after the storage write, so whoever reacts to the notification finds the flag already
  // stored. A request that was not recorded notifies nobody.
  if (recorded) q.cancel_notifier().notify(id);
  return nb::bool_(recorded);
}

// Asks storage and not the notifier, so it also sees a request recorded through another queue
// object on the same store.
nb::object is_cancel_requested(PyQueue& q, string id) {
  return nb::bool_(unwrap(q.storage().is_cancel_requested(id, q.ns())));
}

nb::object get_dependencies(PyQueue& q, string id) {
  return str_list(unwrap(q.storage().get_dependencies(id, q.ns())));
}

nb::object get_dependents(PyQueue& q, string id) { return str_list(unwrap(q.storage().get_dependents(id, q.ns()))); }

nb::object update_progress(PyQueue& q, string id, int32_t progress) {
  // Both ends are allowed: 0 and 100 pass, -1 and 101 are refused. The check comes first, so a
  // refused value leaves the stored progress as it was.
  if (progress < 0 || progress > 100) value_error("progress must be between 0 and 100");
  unwrap(q.storage().update_progress(id, progress, q.ns()));
  return nb::none();
}

nb::object pause_queue(PyQueue& q, string name) {
  // Refuses a bad name before anything is stored. resume_queue and purge_queue apply the same
  // check, so the three agree on which names they accept.
  check_queue_name(name);
  unwrap(q.storage().pause_queue(name, q.ns()));
  return nb::none();
}

// Returns None in either case, so a caller cannot learn from the result whether the queue had been
// paused.
nb::object resume_queue(PyQueue& q, string name) {
  check_queue_name(name);
  unwrap(q.storage().resume_queue(name, q.ns()));
  return nb::none();
}

nb::object list_paused_queues(PyQueue& q) { return str_list(unwrap(q.storage().list_paused_queues(q.ns()))); }

// The destructive calls below pass the queue's namespace: a queue bound to
// one never touches another namespace's jobs; a queue without one acts on all.

nb::object purge_queue(PyQueue& q, string name) {
  check_queue_name(name);
  // The count comes from the purge call itself. A separate count before it could differ from what
  // was cancelled if jobs arrived in between.
  return nb::int_(unwrap(q.storage().purge_queue(name, q.ns())));
}

// A task name is not a queue name, so check_queue_name is not applied and the text goes to storage
// as given.
nb::object revoke_task(PyQueue& q, string name) { return nb::int_(unwrap(q.storage().revoke_task(name, q.ns()))); }

nb::object purge_completed(PyQueue& q, int64_t older_than_seconds) {
  // The age becomes an absolute cutoff once, before the call, so every row is measured against the
  // same moment however long the purge takes.
  return nb::int_(unwrap(q.storage().purge_completed(cutoff_for_age(older_than_seconds), q.ns())));
}

nb::object archive_old_jobs(PyQueue& q, int64_t older_than_seconds) {
  // Uses the same age conversion as purge_completed, so equal arguments mean the same age in both
  // calls.
  return nb::int_(unwrap(q.storage().archive_old_jobs(cutoff_for_age(older_than_seconds), q.ns())));
}

nb::object requeue_job(PyQueue& q, string id) {
  // The current time is passed as the moment the job becomes due, so it need not wait for an
  // earlier schedule or retry delay.
  return nb::bool_(unwrap(q.storage().requeue_job(id, now_ms(), q.ns())));
}

}  // namespace

// The Python parameter names are set here and can differ from the C++ ones: `id` is exposed as
// job_id, and `name` as queue_name or task_name. Renaming a C++ parameter changes nothing for
// callers; changing the text here does.
void def_job_methods(nb::handle cls) {
  using namespace kind;
  def_method<&get_job>(cls, "get_job", params(arg<Text>("job_id")), "Get a job by ID.");
  def_method<&cancel_job>(cls, "cancel_job", params(arg<Text>("job_id")),
                          "Cancel a pending job. Returns True if cancelled, False if not pending.");
  def_method<&request_cancel>(cls, "request_cancel", params(arg<Text>("job_id")),
                              "Request cancellation of a running job. Returns True if cancel was requested.\n\n"
                              "Sets the storage cancel flag and, if a worker pool is currently running,\n"
                              "notifies it via a side channel so out-of-process pools (prefork) can\n"
                              "observe the cancel without polling storage.");
  def_method<&is_cancel_requested>(cls, "is_cancel_requested", params(arg<Text>("job_id")),
                                   "Check if cancellation has been requested for a job.");
  def_method<&get_dependencies>(cls, "get_dependencies", params(arg<Text>("job_id")),
                                "Get the IDs of jobs that a given job depends on.");
  def_method<&get_dependents>(cls, "get_dependents", params(arg<Text>("job_id")),
                              "Get the IDs of jobs that depend on a given job.");
  def_method<&update_progress>(cls, "update_progress", params(arg<Text>("job_id"), arg<I32>("progress")),
                               "Update progress for a running job (0-100).");
  def_method<&purge_completed>(cls, "purge_completed", params(arg<I64>("older_than_seconds")),
                               "Purge completed jobs older than given seconds ago. Returns count deleted.");
  def_method<&pause_queue>(cls, "pause_queue", params(arg<Text>("queue_name")),
                           "Pause a queue in this queue's namespace (no jobs will be dispatched\nfrom it).");
  def_method<&resume_queue>(cls, "resume_queue", params(arg<Text>("queue_name")),
                            "Resume a paused queue in this queue's namespace.");
  def_method<&list_paused_queues>(cls, "list_paused_queues", "List this namespace's paused queues.");
  def_method<&purge_queue>(cls, "purge_queue", params(arg<Text>("queue_name")),
                           "Cancel all pending jobs in a queue. Returns count cancelled.");
  def_method<&revoke_task>(cls, "revoke_task", params(arg<Text>("task_name")),
                           "Cancel all pending jobs for a task name. Returns count cancelled.");
  def_method<&archive_old_jobs>(cls, "archive_old_jobs", params(arg<I64>("older_than_seconds")),
                                "Archive completed/dead/cancelled jobs older than cutoff (seconds ago).");
  def_method<&requeue_job>(cls, "requeue_job", params(arg<Text>("job_id")),
                           "Force a stuck running job back to pending, due now; True when it was put back.");
}

}  // namespace orvane::py_queue
