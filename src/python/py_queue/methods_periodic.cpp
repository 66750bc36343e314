// PyQueue periodic task methods. Every call passes the queue's namespace,
// which selects the set of tasks itself: a queue without one sees and
// changes only the tasks stored without one. Thread-safety: bodies run with
// the interpreter lock held throughout, the storage calls included.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>

#include "core/cron/next_run.hpp"
#include "core/records/clock.hpp"
#include "core/records/periodic_entry.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_queue/results.hpp"

namespace orvane::py_queue {
namespace {

using std::optional;
using std::string;

// Keeps recurring task declarations in storage for Python callers: a declaration is checked, given
// its next due time and written as one record, and the stored records come back as dicts. Pausing,
// resuming and deleting find a record by name and hand back the bool that storage returns. Each
// storage result passes through unwrap, so the code after it works with plain values.
// def_periodic_methods ties the functions to the Python class; its params lists give names,
// converters and defaults by position and must follow the C++ parameter order.
nb::object opt_str(const optional<string>& s) { return s ? nb::object(nb::str(s->c_str(), s->size())) : nb::none(); }

// The schedule is checked before anything is written (the zone before the
// expression), so a refused declaration leaves storage as it was.
nb::object register_periodic(PyQueue& q, string name, string task_name, string cron_expr, optional<string> args,
                             string queue, optional<string> timezone) {
  const int64_t now = now_ms();
  // Must run before the moves below, which empty cron_expr and timezone. A missing timezone means
  // UTC.
  auto next = timezone ? cron::next_run_in_zone(cron_expr, now, *timezone) : cron::next_run_utc(cron_expr, now);
  // Relies on value_error leaving by exception, because `*next` is read below without another
  // check.
  if (!next) value_error(next.error().message());
  storage::NewPeriodic declaration;
  declaration.name = std::move(name);
  declaration.task_name = std::move(task_name);
  declaration.cron_expr = std::move(cron_expr);
  // Without args the record keeps its default value; an empty payload is still converted and set,
  // so the two cases stay distinct up to this point.
  if (args) declaration.args = to_bytes(std::move(*args));
  declaration.queue = std::move(queue);
  declaration.enabled = true;
  declaration.next_run = *next;
  declaration.timezone = std::move(timezone);
  declaration.namespace_ = q.ns();
  // Checks the moved-to field, as the `queue` parameter has been emptied by now. It has to stay
  // ahead of the storage call, so that a bad queue name stores nothing; a bad schedule is reported
  // first when both are wrong.
  check_queue_name(declaration.queue);
  unwrap(q.storage().register_periodic(declaration));
  return nb::none();
}

nb::object list_periodic(PyQueue& q) {
  nb::list out;
  for (const storage::PeriodicEntry& e : unwrap(q.storage().list_periodic(q.ns()))) {
    nb::dict d;
    // The length goes along with the pointer, so a NUL byte inside the text does not cut it short.
    d["name"] = nb::str(e.name.c_str(), e.name.size());
    d["task_name"] = nb::str(e.task_name.c_str(), e.task_name.size());
    d["cron_expr"] = nb::str(e.cron_expr.c_str(), e.cron_expr.size());
    d["queue"] = nb::str(e.queue.c_str(), e.queue.size());
    d["enabled"] = nb::bool_(e.enabled);
    // The presence of a value is tested, not the value itself, so None means that no last run is
    // recorded. The nb::object wrapper gives both arms of the conditional one type.
    d["last_run"] = e.last_run ? nb::object(nb::int_(*e.last_run)) : nb::none();
    d["next_run"] = nb::int_(e.next_run);
    d["timezone"] = opt_str(e.timezone);
    out.append(std::move(d));
  }
  return out;
}

nb::object pause_periodic(PyQueue& q, string name) {
  return nb::bool_(unwrap(q.storage().set_periodic_enabled(name, false, q.ns())));
}

// Hands storage only the name, the flag and the namespace. No next run is computed here, so what
// becomes of occurrences that fell within the pause is decided below this layer.
nb::object resume_periodic(PyQueue& q, string name) {
  return nb::bool_(unwrap(q.storage().set_periodic_enabled(name, true, q.ns())));
}

nb::object delete_periodic(PyQueue& q, string name) {
  return nb::bool_(unwrap(q.storage().delete_periodic(name, q.ns())));
}

}  // namespace

// `args` is taken as bytes on the Python side but reaches register_periodic as a string, which is
// why that function converts it with to_bytes.
void def_periodic_methods(nb::handle cls) {
  using namespace kind;
  def_method<&register_periodic>(
      cls, "register_periodic",
      params(arg<Text>("name"), arg<Text>("task_name"), arg<Text>("cron_expr"), arg<OptBytes>("args", kNone),
             arg<Text>("queue", "default"), arg<OptText>("timezone", kNone)),
      "Declare a periodic task: every worker's maintenance tick enqueues `task_name` once per occurrence of\n"
      "`cron_expr` (seven fields: seconds, minutes, hours, days of month, months, days of week, years; or the\n"
      "five-field form, minutes first), read in `timezone` (a time-zone database name) or in UTC.\n\n"
      "`args` is the whole payload of each job. Declaring a task again (as every worker does at start) keeps\n"
      "its pause state and last run, and its next run unless the expression or the zone changed.\n"
      "Raises ValueError for an unknown zone or a bad expression; nothing is stored then.");
  def_method<&list_periodic>(cls, "list_periodic",
                             "The periodic tasks of this queue's namespace, paused ones included, as dicts:\n"
                             "name, task_name, cron_expr, queue, enabled, last_run, next_run (ms since 1970),\n"
                             "timezone.");
  def_method<&pause_periodic>(cls, "pause_periodic", params(arg<Text>("name")),
                              "Pause a periodic task. Returns False when there is no task of that name.");
  def_method<&resume_periodic>(cls, "resume_periodic", params(arg<Text>("name")),
                               "Resume a paused periodic task. Returns False when there is no task of that name.");
  def_method<&delete_periodic>(cls, "delete_periodic", params(arg<Text>("name")),
                               "Remove a periodic task. Returns False when there was no task of that name.");
}

}  // namespace orvane::py_queue
