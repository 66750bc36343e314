// PyQueue dead-letter and replay methods: the three listings, retrying,
// deleting and purging entries, replaying a job and reading its replay
// history. Every call but get_replay_history passes the queue's namespace.
// Thread-safety: bodies run with the interpreter lock held throughout.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/quota/quota_gate.hpp"
#include "core/records/clock.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/page_args.hpp"
#include "python/py_queue/py_queue.hpp"

namespace orvane::py_queue {
namespace {

using std::optional;
using std::string;

// Each body takes arguments already converted by the method table, asks the queue's storage, lets
// unwrap raise on a failed result, and builds plain Python values from what comes back. The three
// listings share one path, dead_letter_list over dead_letter_dict, so an entry looks the same in
// each. Replaying runs in a fixed order: read the source job, copy it with replay_of, enqueue the
// copy through the quota gate, then write the history row that get_replay_history reads. The
// registration function at the end ties each body to its Python name and parameters.
constexpr std::string_view kTarget = "_orvane::py_queue";

// Keeps an absent value apart from an empty one: nullopt becomes None, while "" stays an empty
// str. The nb::object wrapper gives both branches of the conditional a common type.
nb::object opt_str(const optional<string>& s) { return s ? nb::object(nb::str(s->c_str())) : nb::none(); }

// The nine keys, in this order, of every dead-letter listing.
nb::dict dead_letter_dict(const storage::DeadJobEntry& e) {
  nb::dict d;
  d["id"] = nb::str(e.id.c_str());
  d["original_job_id"] = nb::str(e.original_job_id.c_str());
  d["queue"] = nb::str(e.queue.c_str());
  d["task_name"] = nb::str(e.task_name.c_str());
  // An absent error or metadata is stored as None instead of being left out, so Python callers can
  // index all nine keys without testing for them.
  d["error"] = opt_str(e.error);
  d["retry_count"] = nb::int_(e.retry_count);
  d["failed_at"] = nb::int_(e.failed_at);
  d["metadata"] = opt_str(e.metadata);
  d["dlq_retry_count"] = nb::int_(e.dlq_retry_count);
  return d;
}

// Keeps the order storage returned; no entries give an empty list, not None.
nb::list dead_letter_list(const std::vector<storage::DeadJobEntry>& entries) {
  nb::list out;
  for (const auto& e : entries) out.append(dead_letter_dict(e));
  return out;
}

nb::object dead_letters(PyQueue& q, int64_t limit, int64_t offset) {
  // The page arguments are checked before storage is asked.
  check_page(limit, offset);
  return dead_letter_list(unwrap(q.storage().dead_letters(limit, offset, q.ns())));
}

nb::object dead_letters_after(PyQueue& q, int64_t limit, optional<string> after) {
  check_limit(limit);
  auto cursor = cursor_from(after);
  auto entries = unwrap(q.storage().dead_letters_after(std::nullopt, std::nullopt, limit, cursor, q.ns()));
  optional<string> next;
  // back() on an empty vector is undefined, so an empty page skips this and returns ([], None).
  // Otherwise the cursor comes from the last entry, entries[9] on a page of ten, and carries its
  // id as well as failed_at because several entries can share one failed_at.
  if (!entries.empty()) next = next_cursor(entries.size(), limit, entries.back().failed_at, entries.back().id);
  return nb::make_tuple(dead_letter_list(entries), opt_str(next));
}

nb::object dead_letters_by_task(PyQueue& q, string task_name, int64_t limit, int64_t offset) {
  check_page(limit, offset);
  return dead_letter_list(unwrap(q.storage().dead_letters_by_task(task_name, limit, offset, q.ns())));
}

nb::object retry_dead(PyQueue& q, string dead_id) {
  return nb::str(unwrap(q.storage().retry_dead(dead_id, q.ns())).c_str());
}

nb::object delete_dead(PyQueue& q, string dead_id) {
  // A False from storage is an ordinary answer and reaches the caller as such; only a failed
  // result raises.
  return nb::bool_(unwrap(q.storage().delete_dead(dead_id, q.ns())));
}

nb::object purge_dead(PyQueue& q, int64_t older_than_seconds) {
  // The argument is an age in seconds, but storage compares against a cutoff, so the age is
  // converted first.
  return nb::int_(unwrap(q.storage().purge_dead(cutoff_for_age(older_than_seconds), q.ns())));
}

nb::object purge_dead_by_task(PyQueue& q, string task_name) {
  return nb::int_(unwrap(q.storage().purge_dead_by_task(task_name, q.ns())));
}

// The replay: the source job's queue, task, payload, limits, notes and
// namespace, due now, with only "replayed_from" as metadata.
NewJob replay_of(const Job& source) {
  // Fields not assigned here keep NewJob's initial values. That covers unique_key, depends_on,
  // expires_at and debounce_key, so a new NewJob field that a replay should inherit has to be
  // added to this list by hand.
  NewJob n;
  n.queue = source.queue;
  n.task_name = source.task_name;
  n.payload = source.payload;
  n.priority = source.priority;
  n.max_retries = source.max_retries;
  n.timeout_ms = source.timeout_ms;
  n.result_ttl_ms = source.result_ttl_ms;
  n.notes = source.notes;
  n.namespace_ = source.namespace_;
  n.scheduled_at = now_ms();
  // The source's own metadata is not merged in. A source with id "abc" yields an object whose
  // single key "replayed_from" holds "abc"; building it as a JSON value leaves the quoting of the
  // id to dump().
  json::Value meta = json::Value::object();
  meta.set("replayed_from", json::Value(source.id));
  n.metadata = meta.dump();
  return n;
}

nb::object replay_job(PyQueue& q, string job_id) {
  optional<Job> source = unwrap(q.storage().get_job(job_id, q.ns()));
  // value_error throws, so source holds a job from here on and the dereferences below are valid.
  if (!source) value_error("Job not found: " + job_id);
  // The enqueue must come before the history row, which needs the new job's id. If the gate or the
  // store refuses, unwrap raises here and no row is written.
  Job replay = unwrap(quota_gate::enqueue(q.storage(), replay_of(*source)));
  // The replay is enqueued whatever happens here; a lost history row is
  // reported, not raised.
  if (auto st = q.storage().record_replay(job_id, replay.id, source->result, std::nullopt, source->error, std::nullopt);
      !st) {
    // Raising at this point would hide the new id from the caller and suggest that nothing was
    // enqueued, inviting a second replay. The warning carries both ids, so the lost link can still
    // be traced.
    ORVANE_LOG_WARN(kTarget, "replay of job {} as {} was not recorded in its replay history: {}", job_id, replay.id,
                    st.error().message());
  }
  return nb::str(replay.id.c_str());
}

nb::object get_replay_history(PyQueue& q, string job_id) {
  // Unlike replay_job, this does not look the job up first: when storage returns no rows, the
  // caller gets an empty list and no "Job not found" error.
  nb::list out;
  for (const ReplayHistoryEntry& e : unwrap(q.storage().get_replay_history(job_id))) {
    nb::dict d;
    d["id"] = nb::str(e.id.c_str());
    d["original_job_id"] = nb::str(e.original_job_id.c_str());
    d["replay_job_id"] = nb::str(e.replay_job_id.c_str());
    d["replayed_at"] = nb::int_(e.replayed_at);
    d["original_error"] = opt_str(e.original_error);
    d["replay_error"] = opt_str(e.replay_error);
    out.append(d);
  }
  return out;
}

}  // namespace

// Parameters are matched to the body by position. The compile-time check compares types only, so
// swapping limit and offset, both I64, would still build and silently exchange their meaning. The
// stored signature is keyed by the body, so registering one body under two names would make both
// bind with the later signature.
void def_dead_letter_methods(nb::handle cls) {
  using namespace kind;
  def_method<&dead_letters>(cls, "dead_letters", params(arg<I64>("limit", 10), arg<I64>("offset", 0)),
                            "List dead-letter entries, newest first.");
  def_method<&dead_letters_after>(cls, "dead_letters_after",
                                  params(arg<I64>("limit", 10), arg<OptText>("after", kNone)),
                                  "Keyset-paginated `dead_letters`. Returns (entries, next_cursor); pass\n"
                                  "next_cursor as `after` for the following page (None when there is none).");
  def_method<&dead_letters_by_task>(cls, "dead_letters_by_task",
                                    params(arg<Text>("task_name"), arg<I64>("limit", 10), arg<I64>("offset", 0)),
                                    "List the dead-letter entries of one task, newest first.");
  def_method<&retry_dead>(cls, "retry_dead", params(arg<Text>("dead_id")),
                          "Re-enqueue a dead-letter entry as a new job and remove the entry. Returns the new job ID.");
  def_method<&delete_dead>(cls, "delete_dead", params(arg<Text>("dead_id")),
                           "Delete a dead-letter entry. Returns True if it existed.");
  def_method<&purge_dead>(cls, "purge_dead", params(arg<I64>("older_than_seconds")),
                          "Purge dead-letter entries older than given seconds ago. Returns count deleted.");
  def_method<&purge_dead_by_task>(cls, "purge_dead_by_task", params(arg<Text>("task_name")),
                                  "Purge every dead-letter entry of a task. Returns count deleted.");
  def_method<&replay_job>(cls, "replay_job", params(arg<Text>("job_id")),
                          "Enqueue a copy of an existing job (live or archived) and record the replay.\n"
                          "Returns the new job ID.");
  def_method<&get_replay_history>(cls, "get_replay_history", params(arg<Text>("job_id")),
                                  "List the replays of a job, newest first.");
}

}  // namespace orvane::py_queue
