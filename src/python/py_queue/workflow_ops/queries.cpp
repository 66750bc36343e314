// The read side of workflows: a run's status snapshot and detail (the run
// with the nodes it held them with, run_snapshot.hpp), its child runs, a
// prior run's node data, and the two run listings. The store reads
// and the record conversions run with the interpreter lock released; only
// the Python objects are made with it held.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "python/py_queue/errors.hpp"
#include "python/py_queue/kinds.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"
#include "python/workflows/views.hpp"
#include "workflows/run_snapshot.hpp"
#include "workflows/states.hpp"

namespace orvane::py_queue::workflow_ops {
namespace {

namespace views = python::workflows;
using std::optional;
using std::string;
using views::PyWorkflowRun;
using views::PyWorkflowRunNode;
using views::PyWorkflowRunStatus;

// A read's outcome: the value, a refusal of our own (ValueError), or the
// store's error (RuntimeError); raised once the lock is back.
template <class T>
using Outcome = std::variant<T, string, CoreError>;

// This must be called with the interpreter lock held, because both error branches raise. They have
// to leave by exception: if either returned, std::get would be asked for a value that the variant
// does not hold.
template <class T>
T settle(Outcome<T>&& outcome) {
  // The alternatives are told apart by type, so T must be neither string nor CoreError.
  if (auto* refused = std::get_if<string>(&outcome)) value_error(*refused);
  if (auto* failed = std::get_if<CoreError>(&outcome)) runtime_error_from_core(*failed);
  return std::move(std::get<T>(outcome));
}

string run_not_found(const string& run_id) { return "workflow run '" + run_id + "' not found"; }

// An absent value becomes None, while an empty string stays an empty str, so Python can tell the
// two apart.
nb::object opt_str(const optional<string>& s) { return s ? nb::object(nb::str(s->data(), s->size())) : nb::none(); }

// This makes Python objects and so needs the lock. Each view is moved into its object, which
// leaves the vector's elements spent.
nb::list run_list(std::vector<PyWorkflowRun>&& runs) {
  nb::list out;
  for (PyWorkflowRun& r : runs) out.append(PyWorkflowRun::new_object(std::move(r)));
  return out;
}

// Only C++ values are made here, which is why the listings can call it while the lock is released.
std::vector<PyWorkflowRun> run_views(const std::vector<orvane::workflows::WorkflowRun>& runs) {
  std::vector<PyWorkflowRun> out;
  out.reserve(runs.size());
  for (const auto& r : runs) out.push_back(PyWorkflowRun::from_record(r));
  return out;
}

// Both listings clamp the page so that the dashboard endpoints cannot be used
// for unbounded scans.
int64_t clamp_limit(int64_t limit) { return std::clamp<int64_t>(limit, 1, 500); }

// No state means no filter. An unknown one raises ValueError, so this has to be called before the
// lock is released, as both listings do.
optional<orvane::workflows::WorkflowRunState> state_filter(const optional<string>& state) {
  if (!state) return std::nullopt;
  auto parsed = orvane::workflows::parse_run_state(*state);
  if (!parsed) value_error("invalid workflow state: " + *state);
  return parsed;
}

// A missing run gives ValueError and a store failure RuntimeError. The closure cannot raise
// either, so it returns one of the three alternatives of Outcome and settle raises later.
nb::object get_workflow_run_status(PyQueue& q, string run_id) {
  const orvane::workflows::WorkflowStore wf = store(q);
  Outcome<PyWorkflowRunStatus> outcome = without_gil([&]() -> Outcome<PyWorkflowRunStatus> {
    auto read = orvane::workflows::read_run_snapshot(wf, run_id);
    if (!read) return std::move(read.error());
    // There are two layers to test: `read` says whether the store answered, `*read` whether the
    // run exists. The order matters, since `*read` holds nothing usable after a failure.
    if (!*read) return run_not_found(run_id);
    return PyWorkflowRunStatus::from_records((*read)->run, (*read)->nodes);
  });
  return PyWorkflowRunStatus::new_object(settle(std::move(outcome)));
}

// The run and its nodes come from one snapshot, so the tuple does not pair a run with nodes
// fetched by a separate call here.
nb::object get_workflow_run_detail(PyQueue& q, string run_id) {
  using Detail = std::pair<PyWorkflowRun, std::vector<PyWorkflowRunNode>>;
  const orvane::workflows::WorkflowStore wf = store(q);
  Outcome<Detail> outcome = without_gil([&]() -> Outcome<Detail> {
    auto read = orvane::workflows::read_run_snapshot(wf, run_id);
    if (!read) return std::move(read.error());
    if (!*read) return run_not_found(run_id);
    Detail detail{PyWorkflowRun::from_record((*read)->run), {}};
    detail.second.reserve((*read)->nodes.size());
    for (const auto& n : (*read)->nodes) detail.second.push_back(PyWorkflowRunNode::from_record(n));
    return detail;
  });
  // After this line the lock is held and the detail is plain C++ data, so the Python list can be
  // built from it without another read.
  Detail detail = settle(std::move(outcome));
  nb::list nodes;
  for (PyWorkflowRunNode& n : detail.second) nodes.append(PyWorkflowRunNode::new_object(std::move(n)));
  return nb::make_tuple(PyWorkflowRun::new_object(std::move(detail.first)), nodes);
}

nb::object get_child_workflow_runs(PyQueue& q, string parent_run_id) {
  const orvane::workflows::WorkflowStore wf = store(q);
  // Result is enough here, where the snapshot calls use Outcome: this function makes no refusal of
  // its own, and only a store error has to be carried out.
  auto runs = without_gil([&]() -> Result<std::vector<PyWorkflowRun>> {
    auto children = wf.get_child_workflow_runs(parent_run_id);
    if (!children) return std::unexpected(std::move(children.error()));
    return run_views(*children);
  });
  return run_list(unwrap(std::move(runs)));
}

nb::object get_base_run_node_data(PyQueue& q, string base_run_id) {
  using Entry = std::tuple<string, string, optional<string>>;
  const orvane::workflows::WorkflowStore wf = store(q);
  auto entries = without_gil([&]() -> Result<std::vector<Entry>> {
    auto nodes = wf.get_workflow_nodes(base_run_id);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    std::vector<Entry> out;
    out.reserve(nodes->size());
    for (const auto& n : *nodes) {
      // Each entry is a copy of the three fields that are needed. The status text is made into a
      // string here, so the later loop does not depend on the node records, which are gone by
      // then.
      out.emplace_back(n.node_name, string(orvane::workflows::as_str(n.status)), n.result_hash);
    }
    return out;
  });
  nb::list out;
  for (const auto& [name, status, hash] : unwrap(std::move(entries))) {
    // A node without a result hash gives None as the third element, so callers must expect it.
    out.append(nb::make_tuple(nb::str(name.data(), name.size()), nb::str(status.data(), status.size()), opt_str(hash)));
  }
  return out;
}

nb::object list_workflow_runs(PyQueue& q, optional<string> definition_name, optional<string> state, int64_t limit,
                              int64_t offset) {
  const orvane::workflows::WorkflowStore wf = store(q);
  // A limit of 0 or -5 becomes 1 and one of 9000 becomes 500; the caller is not told of the
  // change.
  limit = clamp_limit(limit);
  offset = std::max<int64_t>(offset, 0);
  const auto filter = state_filter(state);
  auto runs = without_gil([&]() -> Result<std::vector<PyWorkflowRun>> {
    auto found = wf.list_workflow_runs(definition_name, filter, limit, offset);
    if (!found) return std::unexpected(std::move(found.error()));
    return run_views(*found);
  });
  return run_list(unwrap(std::move(runs)));
}

nb::object list_workflow_runs_after(PyQueue& q, optional<string> definition_name, optional<string> state, int64_t limit,
                                    optional<string> after) {
  const orvane::workflows::WorkflowStore wf = store(q);
  // The clamped value is stored back into `limit` because the test for a full page below compares
  // with it. With the 9000 a caller asked for, a full page of 500 rows would look like the last
  // one.
  limit = clamp_limit(limit);
  const auto filter = state_filter(state);
  optional<orvane::workflows::RunCursor> cursor;
  if (after) {
    // The cursor is parsed while the lock is held, since a malformed one raises ValueError.
    // Without `after`, `cursor` stays empty and the listing starts at its first page.
    auto parsed = storage::parse_cursor(*after);
    if (!parsed) value_error("invalid cursor: " + *after);
    cursor = orvane::workflows::RunCursor{parsed->first, std::move(parsed->second)};
  }
  auto runs = without_gil([&]() -> Result<std::vector<PyWorkflowRun>> {
    auto found = wf.list_workflow_runs_after(definition_name, filter, limit, cursor);
    if (!found) return std::unexpected(std::move(found.error()));
    return run_views(*found);
  });
  std::vector<PyWorkflowRun> page = unwrap(std::move(runs));
  // Only a full page can have a successor; one that is full by chance hands
  // out a cursor whose page is empty.
  nb::object next = nb::none();
  // With a limit of 50, a page of 50 runs gives a cursor and one of 49 gives None. The test for an
  // empty page also protects page.back().
  if (!page.empty() && static_cast<int64_t>(page.size()) >= limit) {
    const PyWorkflowRun& last = page.back();
    // The cursor is the last run's creation time and id joined by a colon: 1700 and "r1" give
    // "1700:r1". It must keep the form that storage::parse_cursor reads, and the id is there to
    // separate runs created at the same time.
    const string text = std::to_string(last.run.created_at) + ":" + last.run.id;
    next = nb::str(text.data(), text.size());
  }
  // `next` has to be built before this line, because run_list moves the runs out of `page` and
  // `last` refers to one of them.
  return nb::make_tuple(run_list(std::move(page)), next);
}

}  // namespace

void def_workflow_query_methods(nb::handle cls) {
  using namespace kind;
  def_method<&get_workflow_run_status>(cls, "get_workflow_run_status", params(arg<Text>("run_id")),
                                       "Fetch a snapshot of a workflow run's state and per-node status.");
  def_method<&get_workflow_run_detail>(
      cls, "get_workflow_run_detail", params(arg<Text>("run_id")),
      "Fetch a workflow run with full per-node detail including compensation fields.\n\n"
      "Serves the \"/api/workflows/runs/{run_id}\" endpoint. Unlike\n"
      "`get_workflow_run_status` with its flat tuple form, it exposes the\n"
      "compensation times and error texts of every node.");
  def_method<&get_child_workflow_runs>(cls, "get_child_workflow_runs", params(arg<Text>("parent_run_id")),
                                       "List sub-workflow runs spawned by a parent run.");
  def_method<&get_base_run_node_data>(cls, "get_base_run_node_data", params(arg<Text>("base_run_id")),
                                      "Fetch node data from a prior run for incremental caching.\n\n"
                                      "Returns a list of (node_name, status, result_hash) tuples.");
  // Without arguments this lists the first 50 runs of any definition and state. The limits
  // themselves are applied in the function, so they hold for direct Python callers as well as for
  // the endpoint.
  def_method<&list_workflow_runs>(cls, "list_workflow_runs",
                                  params(arg<OptText>("definition_name", kNone), arg<OptText>("state", kNone),
                                         arg<I64>("limit", 50), arg<I64>("offset", 0)),
                                  "List workflow runs, optionally filtered by definition name and / or state.\n\n"
                                  "Serves the \"/api/workflows/runs\" endpoint. `limit` is clamped to 1..500 and\n"
                                  "`offset` floored at 0 so that the endpoint cannot be used for unbounded scans.");
  def_method<&list_workflow_runs_after>(
      cls, "list_workflow_runs_after",
      params(arg<OptText>("definition_name", kNone), arg<OptText>("state", kNone), arg<I64>("limit", 50),
             arg<OptText>("after", kNone)),
      "List workflow runs a page at a time, newest first (keyset pagination).\n\n"
      "Returns `(runs, next_cursor)`; pass `next_cursor` back as `after` for the next\n"
      "page (None when there is none). `limit` is clamped to 1..500.");
}

}  // namespace orvane::py_queue::workflow_ops
