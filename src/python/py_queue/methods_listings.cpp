// PyQueue job listings and statistics. Listings take an optional namespace
// argument of their own (None: all namespaces); archive listings and the
// statistics pass the queue's. Thread-safety: the store call runs with the
// interpreter lock released, on owned copies of the arguments, so a listing
// over a large store does not stop the process's other Python threads; the
// arguments are checked and the results built with the lock held.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/methods.hpp"
#include "python/py_queue/page_args.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_queue/results.hpp"

namespace orvane::py_queue {
namespace {

using std::optional;
using std::string;

// Turns Python filter arguments into storage queries and returns jobs or counts as Python objects.
// Listings come in two forms: by offset, returning a list, and by cursor, returning a pair of jobs
// and the cursor for the next page. Each body works in a fixed order: check and translate the
// arguments, which may raise, make the storage call without the interpreter lock, then take the
// lock back before unwrapping and building the result. Changing that order would create Python
// objects or raise errors without the lock.
optional<int32_t> status_filter(const optional<string>& word) {
  // No word means no filter, which is different from an unknown word; that one is refused below.
  if (!word) return std::nullopt;
  // The numbers must equal the status codes kept in storage. Two spellings, "complete" and
  // "completed", lead to the same code 2.
  static constexpr std::pair<const char*, int32_t> kWords[] = {
      {"pending", 0}, {"running", 1}, {"complete", 2}, {"completed", 2}, {"failed", 3}, {"dead", 4}, {"cancelled", 5}};
  for (const auto& [text, number] : kWords) {
    // The match is exact and case-sensitive: "dead" gives 4, while "Dead" runs through the whole
    // table and is refused.
    if (*word == text) return number;
  }
  // value_error has to leave by throwing, since no return value follows it.
  value_error("Invalid status: " + *word + ". Use: pending, running, complete, failed, dead, cancelled");
}

// Common end of the three cursor listings, so each returns a pair. The second member is None when
// there is no further page. The jobs are moved out of the caller's vector.
nb::object page_result(std::vector<Job>&& jobs, optional<string> next) {
  nb::object cursor = next ? nb::object(nb::str(next->c_str())) : nb::none();
  return nb::make_tuple(job_list(std::move(jobs)), cursor);
}

nb::object list_jobs(PyQueue& q, optional<string> status, optional<string> queue, optional<string> task, int64_t limit,
                     int64_t offset, optional<string> ns) {
  check_page(limit, offset);
  // Translated before the lock is released, because an unknown word raises a Python error.
  auto st = status_filter(status);
  check_queue_filter(queue);
  const storage::Storage& storage = q.storage();
  // The lambda refers to the local arguments rather than copying them. That works because
  // without_gil finishes the call before this function returns and destroys them.
  return job_list(unwrap(without_gil([&] { return storage.list_jobs(st, queue, task, limit, offset, ns); })));
}

nb::object list_jobs_after(PyQueue& q, optional<string> status, optional<string> queue, optional<string> task,
                           int64_t limit, optional<string> after, optional<string> ns) {
  check_limit(limit);
  auto st = status_filter(status);
  // Decoded here along with the other checks, so storage receives a parsed position rather than
  // the caller's text.
  auto cursor = cursor_from(after);
  check_queue_filter(queue);
  const storage::Storage& storage = q.storage();
  storage::JobPage page =
      unwrap(without_gil([&] { return storage.list_jobs_after(st, queue, task, limit, cursor, ns); }));
  // Storage supplies the next cursor together with the page, unlike in list_archived_after, which
  // has to derive it from the last row.
  return page_result(std::move(page.jobs), std::move(page.next_cursor));
}

// Gathers the extended filters shared by both filtered listings. The texts are moved, so callers
// must use the returned filter and not their own arguments afterwards. Status is not set here;
// each caller fills it in.
storage::JobListFilter filter_of(optional<string>&& queue, optional<string>&& task, optional<string>&& metadata_like,
                                 optional<string>&& error_like, optional<int64_t> created_after,
                                 optional<int64_t> created_before, optional<string>&& ns) {
  storage::JobListFilter f;
  f.queue = std::move(queue);
  f.task_name = std::move(task);
  f.metadata_like = std::move(metadata_like);
  f.error_like = std::move(error_like);
  f.created_after = created_after;
  f.created_before = created_before;
  // The field ends in an underscore because `namespace` is a C++ keyword.
  f.namespace_ = std::move(ns);
  return f;
}

// The status word is checked only after the limit.
nb::object list_jobs_filtered(PyQueue& q, optional<string> status, optional<string> queue, optional<string> task,
                              optional<string> metadata_like, optional<string> error_like,
                              optional<int64_t> created_after, optional<int64_t> created_before, int64_t limit,
                              int64_t offset, optional<string> ns) {
  check_page(limit, offset);
  storage::JobListFilter f = filter_of(std::move(queue), std::move(task), std::move(metadata_like),
                                       std::move(error_like), created_after, created_before, std::move(ns));
  // The one field filter_of leaves unset. Without this line the status argument would be dropped
  // in silence and jobs of every status would be listed.
  f.status = status_filter(status);
  // Checks the copy inside the filter, since `queue` was moved from above and no longer holds the
  // caller's text in a dependable form.
  check_queue_filter(f.queue);
  const storage::Storage& storage = q.storage();
  return job_list(unwrap(without_gil([&] { return storage.list_jobs_filtered(f, limit, offset); })));
}

nb::object list_jobs_filtered_after(PyQueue& q, optional<string> status, optional<string> queue, optional<string> task,
                                    optional<string> metadata_like, optional<string> error_like,
                                    optional<int64_t> created_after, optional<int64_t> created_before, int64_t limit,
                                    optional<string> after, optional<string> ns) {
  // When several arguments are bad, the first check to fail decides the error: limit, then status,
  // then cursor, then queue name.
  check_limit(limit);
  storage::JobListFilter f = filter_of(std::move(queue), std::move(task), std::move(metadata_like),
                                       std::move(error_like), created_after, created_before, std::move(ns));
  f.status = status_filter(status);
  auto cursor = cursor_from(after);
  check_queue_filter(f.queue);
  const storage::Storage& storage = q.storage();
  // The filter and the cursor stay separate arguments: the filter must be the same from page to
  // page, while the cursor moves on.
  storage::JobPage page = unwrap(without_gil([&] { return storage.list_jobs_filtered_after(f, limit, cursor); }));
  return page_result(std::move(page.jobs), std::move(page.next_cursor));
}

nb::object list_archived(PyQueue& q, int64_t limit, int64_t offset) {
  check_page(limit, offset);
  const storage::Storage& storage = q.storage();
  const optional<string>& ns = q.ns();
  return job_list(unwrap(without_gil([&] { return storage.list_archived(limit, offset, ns); })));
}

nb::object list_archived_after(PyQueue& q, int64_t limit, optional<string> after) {
  check_limit(limit);
  auto cursor = cursor_from(after);
  const storage::Storage& storage = q.storage();
  const optional<string>& ns = q.ns();
  // Storage returns plain rows here, without a cursor, so the position of the next page is worked
  // out below.
  std::vector<Job> jobs = unwrap(without_gil([&] { return storage.list_archived_after(limit, cursor, ns); }));
  optional<string> next;
  // back() on an empty vector is undefined. An empty page skips this block and returns an empty
  // list with None as its cursor.
  if (!jobs.empty()) {
    const Job& last = jobs.back();
    // The position is the last row's completion time, or its creation time when it has none, with
    // the id separating rows of equal time. It has to agree with the order storage lists by, or
    // pages would skip or repeat rows. The row count and limit go along so that a short page, say
    // 30 rows for a limit of 50, can be told from a full one. This must run before the move below,
    // because `last` refers into `jobs`.
    next = next_cursor(jobs.size(), limit, last.completed_at.value_or(last.created_at), last.id);
  }
  return page_result(std::move(jobs), std::move(next));
}

// Gives all three statistics methods the same six keys. A status without jobs still appears, with
// the value 0.
nb::dict stats_dict(const storage::QueueStats& s) {
  nb::dict d;
  d["pending"] = nb::int_(s.pending);
  d["running"] = nb::int_(s.running);
  d["completed"] = nb::int_(s.completed);
  d["failed"] = nb::int_(s.failed);
  d["dead"] = nb::int_(s.dead);
  d["cancelled"] = nb::int_(s.cancelled);
  return d;
}

nb::object stats(PyQueue& q) {
  const storage::Storage& storage = q.storage();
  const optional<string>& ns = q.ns();
  return stats_dict(unwrap(without_gil([&] { return storage.stats(ns); })));
}

nb::object stats_by_queue(PyQueue& q, string name) {
  // Refuses a bad name before the query, so a mistyped illegal name gives an error rather than a
  // row of zeros.
  check_queue_name(name);
  const storage::Storage& storage = q.storage();
  const optional<string>& ns = q.ns();
  return stats_dict(unwrap(without_gil([&] { return storage.stats_by_queue(name, ns); })));
}

nb::object stats_all_queues(PyQueue& q) {
  const storage::Storage& storage = q.storage();
  const optional<string>& ns = q.ns();
  // The whole map is fetched in one call, so the lock is released once and not for each queue.
  storage::QueueStatsMap all = unwrap(without_gil([&] { return storage.stats_all_queues(ns); }));
  nb::dict out;
  // Only queues in the returned map get an entry, so a caller should not expect a key for every
  // queue name it knows.
  for (const auto& [queue, s] : all) out[nb::str(queue.c_str())] = stats_dict(s);
  return out;
}

nb::object count_pending_by_queue(PyQueue& q, string name) {
  check_queue_name(name);
  const storage::Storage& storage = q.storage();
  const optional<string>& ns = q.ns();
  // Fetches a single number and builds no dict, which suits a check made often, such as on each
  // enqueue.
  return nb::int_(unwrap(without_gil([&] { return storage.count_pending_by_queue(name, ns); })));
}

}  // namespace

// The filters shared by the listings are built by two small lambdas and joined to each method's
// own parameters. The joined order must equal the C++ parameter order after PyQueue.
void def_listing_methods(nb::handle cls) {
  using namespace kind;
  def_method<&stats>(cls, "stats", "Get queue statistics.");
  def_method<&stats_by_queue>(cls, "stats_by_queue", params(arg<Text>("queue_name")),
                              "Get queue statistics for a specific queue.");
  def_method<&count_pending_by_queue>(cls, "count_pending_by_queue", params(arg<Text>("queue_name")),
                                      "Count pending jobs on a queue \u2014 the lean primitive behind the\n"
                                      "`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).");
  def_method<&stats_all_queues>(cls, "stats_all_queues", "Get queue statistics broken down by queue name.");
  // The filters every job listing starts with, and the extended ones.
  auto basic = [] {
    // These three match the first three arguments of the four job listings, so adding one here
    // means adding it to all four functions.
    return params(arg<OptText>("status", kNone), arg<OptText>("queue", kNone), arg<OptText>("task_name", kNone));
  };
  auto extended = [&] {
    // Adds four filters to the basic three. With limit, offset and namespace appended,
    // list_jobs_filtered has 7 + 3 = 10 parameters, as its C++ function does.
    return std::tuple_cat(basic(), params(arg<OptText>("metadata_like", kNone), arg<OptText>("error_like", kNone),
                                          arg<OptI64>("created_after", kNone), arg<OptI64>("created_before", kNone)));
  };
  def_method<&list_jobs>(
      cls, "list_jobs",
      std::tuple_cat(basic(), params(arg<I64>("limit", 50), arg<I64>("offset", 0), arg<OptText>("namespace", kNone))),
      "List jobs with optional filters and pagination.");
  // `after` stands where list_jobs has `offset`, in fifth place, so positional arguments cannot be
  // carried over from one method to the other.
  def_method<&list_jobs_after>(cls, "list_jobs_after",
                               std::tuple_cat(basic(), params(arg<I64>("limit", 50), arg<OptText>("after", kNone),
                                                              arg<OptText>("namespace", kNone))),
                               "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
                               "`next_cursor` back as `after` for the following page (`None` when the\n"
                               "page was the last). O(page) at any depth, stable under inserts.");
  def_method<&list_jobs_filtered>(cls, "list_jobs_filtered",
                                  std::tuple_cat(extended(), params(arg<I64>("limit", 50), arg<I64>("offset", 0),
                                                                    arg<OptText>("namespace", kNone))),
                                  "List jobs with extended filters.");
  def_method<&list_jobs_filtered_after>(
      cls, "list_jobs_filtered_after",
      std::tuple_cat(extended(),
                     params(arg<I64>("limit", 50), arg<OptText>("after", kNone), arg<OptText>("namespace", kNone))),
      "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.");
  def_method<&list_archived>(cls, "list_archived", params(arg<I64>("limit", 50), arg<I64>("offset", 0)),
                             "List archived jobs with pagination.");
  def_method<&list_archived_after>(cls, "list_archived_after",
                                   params(arg<I64>("limit", 50), arg<OptText>("after", kNone)),
                                   "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
                                   "`(jobs, next_cursor)`; pass `next_cursor` back as `after`.");
}

}  // namespace orvane::py_queue
