// The node methods of PyQueue. Every body follows one course: arguments are
// converted and the store obtained with the interpreter lock held; the one
// move of the node transitions (workflows/node_transitions.hpp) runs with it
// released and reports a value or a Refusal; the lock is taken back before
// any Python object is made or any refusal raised.
#include "python/py_queue/workflow_ops/nodes.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/queue_name.hpp"
#include "python/py_queue/results.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"
#include "python/py_queue/workflow_ops/refusals.hpp"
#include "python/py_queue/workflow_ops/tracker_call.hpp"
#include "python/workflows/views.hpp"
#include "workflows/states.hpp"

namespace orvane::py_queue::workflow_ops {

using std::string;
using workflows::NodeClaim;
using workflows::NodeJobSpec;
using workflows::NodeTransitions;
using workflows::Outcome;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

// Callers make this value inside the section that runs with the lock released and use it there, so
// `q` and `wf`, which live in the calling frame or above it, outlast it.
NodeTransitions transitions(const PyQueue& q, const WorkflowStore& wf) {
  return NodeTransitions(q.storage(), wf, q.ns(), q.result_ttl_ms());
}

namespace {

// An absent state becomes None and a present one its text. The length goes along with the pointer
// because a string_view need not end in a zero byte.
nb::object state_or_none(const std::optional<WorkflowRunState>& state) {
  if (!state) return nb::none();
  const std::string_view text = workflows::as_str(*state);
  return nb::str(text.data(), text.size());
}

// The length is given explicitly, so a value that holds a zero byte is not cut short there.
nb::object text(const string& value) { return nb::str(value.data(), value.size()); }

// ---- Node results -------------------------------------------------------------

// The one check of a job's claim to a node, for the tracker as for the
// calls here: the node when `job` is its own job, else None.
nb::object workflow_node_of_job(PyQueue& q, const python::PyJob* held, string run_id, string node_name) {
  // The store comes first, while the lock is still held, because store() may raise a Python error.
  const WorkflowStore wf = store(q);
  const NodeClaim claim{std::move(run_id), std::move(node_name)};
  // The job is read in place from the caller's PyJob, not copied, so that object has to stay alive
  // until the closure returns. A refusal comes back as a value and is raised by unwrap_outcome
  // only once without_gil has returned.
  auto stored = unwrap_outcome(without_gil([&] { return transitions(q, wf).node_of_job(held->job, claim); }));
  // An empty value is an answer, not an error: the job is not the node's own.
  if (!stored) return nb::none();
  return python::workflows::PyWorkflowRunNode::new_object(python::workflows::PyWorkflowRunNode::from_record(*stored));
}

// The job a caller holds already (the tracker is handed the one the worker
// read), or none: the call then reads it.
std::optional<Job> held_job(nb::handle job, std::string_view job_id) {
  // None is the ordinary case of a caller that holds no job; mark_workflow_node_result then loads
  // the job by its id.
  if (job.is_none()) return std::nullopt;
  python::PyJob* held = nullptr;
  // try_cast reports a mismatch by returning false, so an object of another type ends in this
  // TypeError. The null test guards the dereference on the next line.
  if (!nb::try_cast<python::PyJob*>(job, held) || held == nullptr) throw nb::type_error("job must be a PyJob or None");
  // The node may be taken from the held job's metadata, so a job other than the one named would
  // record an outcome for the wrong node. With job_id "a" and a held job "b" the call ends here in
  // a ValueError, before anything is recorded.
  if (held->job.id != job_id) value_error(fmt::format("job is job '{}', not job '{}'", held->job.id, job_id));
  // This returns a copy, so the work done with the lock released uses its own Job and no longer
  // touches the Python object.
  return held->job;
}

// Two things are settled before the outcome is recorded: the job, held or loaded, and the node it
// claims, given by name or read from the metadata. record_job_result then gets both, and every
// store access of this happens in one closure with the lock released.
nb::object mark_workflow_node_result(PyQueue& q, string job_id, bool succeeded, std::optional<string> error,
                                     bool skip_cascade, std::optional<string> result_hash, nb::handle job_handle,
                                     std::optional<string> tie_run_id, std::optional<string> tie_node_name) {
  // The two names are one node's: either alone names none, and silently
  // falling back on the job's metadata would mark a node the caller did not
  // name.
  if (tie_run_id.has_value() != tie_node_name.has_value()) {
    // This check comes before the store is obtained, so a bad pair cannot cause it to be built.
    // With run_id "r1" and no node_name the test reads true != false, and the call is refused.
    value_error("run_id and node_name name the node together: give both or neither");
  }
  // Everything that may raise a Python error, this and held_job, has to finish before the closure
  // below gives up the lock.
  const WorkflowStore wf = store(q);
  std::optional<Job> held = held_job(job_handle, job_id);
  // A named node, as the caller parsed it from the job's tie, is taken as
  // given, held job or not; the node's own-job check below still decides.
  std::optional<NodeClaim> tie;
  // Testing tie_run_id alone is enough, since the check above has made sure that both names are
  // present or both absent.
  if (tie_run_id) tie = NodeClaim{std::move(*tie_run_id), std::move(*tie_node_name)};
  // The closure can run only once: it moves the held job, the tie, the error and the hash out of
  // the variables it captures. The return type is spelled out because its return statements have
  // different types.
  auto outcome = without_gil([&]() -> Outcome<std::optional<workflows::RecordedResult>> {
    const NodeTransitions t = transitions(q, wf);
    // A held job saves the read by id. Otherwise load_job fetches it, and its refusal, if it gives
    // one, is handed on by the next line unchanged.
    Outcome<Job> job = held ? Outcome<Job>(std::move(*held)) : t.load_job(job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    // A tie given by the caller wins, and the metadata is looked at only without one. So with
    // run_id "r1" and node_name "n1" passed in, that node is the one used even if the job's
    // metadata names another.
    std::optional<NodeClaim> claim = tie ? std::move(tie) : workflows::node_claim(*job);
    // A job that claims no node is reported as a success without a value, so the caller sees None
    // and not an exception.
    if (!claim) return std::optional<workflows::RecordedResult>{};
    return t.record_job_result(*job, *claim, succeeded, std::move(error), std::move(result_hash), skip_cascade);
  });
  std::optional<workflows::RecordedResult> result = unwrap_outcome(std::move(outcome));
  // None has two sources here: the job claims no node, or record_job_result recorded nothing for
  // the claim.
  if (!result) return nb::none();
  // The third element is None when record_job_result gives no run state, so a caller tests that
  // element, not the tuple, to learn whether the run has ended.
  return nb::make_tuple(text(result->run_id), text(result->node_name), state_or_none(result->run_state));
}

// The caller must pass an object that is already a list or tuple, because the PySequence_Fast
// macros check nothing themselves. All values are copied into C++ ones, so the store work that
// follows needs no Python object.
std::vector<workflows::NodeResult> node_results_from_py(nb::handle results) {
  std::vector<workflows::NodeResult> out;
  const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(results.ptr()));
  out.reserve(n);
  PyObject** items = PySequence_Fast_ITEMS(results.ptr());
  for (size_t i = 0; i < n; ++i) {
    // `item` owns its sequence for the length of the loop body. The `fields` pointers taken from
    // it are borrowed and are valid only as long as it lives.
    nb::object item = to_sequence(items[i], "results");
    // The size has to be checked before fields[0] to fields[2] are read, since the macro gives a
    // bare pointer without bounds. A pair such as ("a", True) is refused, and so is a tuple of
    // four.
    if (PySequence_Fast_GET_SIZE(item.ptr()) != 3) {
      value_error("results must hold (node_name, succeeded, error) triples");
    }
    PyObject** fields = PySequence_Fast_ITEMS(item.ptr());
    // The conversions raise on a value of the wrong kind, and the name "results" tells the user
    // which argument was at fault.
    out.push_back({to_text(fields[0], "results"), to_flag(fields[1], "results"), to_opt_text(fields[2], "results")});
  }
  return out;
}

// The outcomes of many nodes of one run, as a reconcile pass finds them.
nb::object mark_workflow_node_results(PyQueue& q, string run_id, nb::object results_seq, bool skip_cascade) {
  // The whole list is converted before the store is touched. If the third of three triples is
  // malformed, the call raises and the first two are not recorded either.
  std::vector<workflows::NodeResult> results = node_results_from_py(results_seq);
  const WorkflowStore wf = store(q);
  // The closure captures by reference, which is sound because without_gil runs it to its end
  // before this function goes on.
  auto outcome = without_gil([&] { return transitions(q, wf).record_results(run_id, results, skip_cascade); });
  return state_or_none(unwrap_outcome(std::move(outcome)));
}

// ---- Fan-out and deferred jobs ----------------------------------------------------

nb::object expand_fan_out(PyQueue& q, string run_id, string parent, std::vector<string> child_names,
                          nb::object child_payloads, string task_name, string queue, int32_t max_retries,
                          int64_t timeout_ms, int32_t priority) {
  // The cheap checks come first: the queue name, then the two lengths, then the limit. A refused
  // call has copied no payload and built no store.
  check_queue_name(queue);
  const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(child_payloads.ptr()));
  // The two lists are parallel, so three names with two payloads would leave a child without its
  // payload; the call is refused.
  if (child_names.size() != n) value_error("child_names and child_payloads must have the same length");
  // A count equal to the limit is still allowed; one more is refused. Zero passes too and goes on
  // to the transition as an empty expansion.
  if (n > workflows::kMaxFanOutChildren) {
    value_error(fmt::format("fan-out of {} children exceeds the limit of {}", n, workflows::kMaxFanOutChildren));
  }
  std::vector<string> payloads;
  payloads.reserve(n);
  PyObject** items = PySequence_Fast_ITEMS(child_payloads.ptr());
  // Payloads are read out of Python objects and so must be copied while the lock is held. They are
  // added in index order, which keeps payloads[i] beside child_names[i].
  for (size_t i = 0; i < n; ++i) payloads.push_back(payload_from_py(items[i], "child_payloads"));

  const WorkflowStore wf = store(q);
  // One spec serves all the children; only the names and payloads differ between them. `queue` is
  // moved from here, so its check had to come earlier.
  const NodeJobSpec spec{std::move(task_name), std::move(queue), max_retries, timeout_ms, priority};
  auto outcome =
      without_gil([&] { return transitions(q, wf).expand_fan_out(run_id, parent, child_names, payloads, spec); });
  return str_list(unwrap_outcome(std::move(outcome)));
}

// `recount` is passed through to the transition, which decides how the settled children are
// counted; this function only turns the answer into Python values.
nb::object check_fan_out_completion(PyQueue& q, string run_id, string parent, bool recount) {
  const WorkflowStore wf = store(q);
  auto outcome = without_gil([&] { return transitions(q, wf).check_fan_out_completion(run_id, parent, recount); });
  std::optional<workflows::FanOutFinish> finish = unwrap_outcome(std::move(outcome));
  // An empty value becomes None, which does not tell the caller why there was nothing to finish.
  // Only a caller that gets the tuple should act on the children's outcome.
  if (!finish) return nb::none();
  return nb::make_tuple(nb::bool_(finish->all_succeeded), str_list(finish->child_job_ids));
}

// A setting not given is the queue's default, as for a node job enqueued at
// submission whose step gives none.
nb::object create_deferred_job(PyQueue& q, string run_id, string node_name, string payload, string task_name,
                               string queue, std::optional<int32_t> max_retries, std::optional<int64_t> timeout_ms,
                               std::optional<int32_t> priority) {
  check_queue_name(queue);
  const WorkflowStore wf = store(q);
  // value_or falls back only when the argument is None. An explicit 0 is kept, so max_retries=0
  // yields a spec with 0 retries even when the queue's default is 3.
  const NodeJobSpec spec{std::move(task_name), std::move(queue), max_retries.value_or(q.default_retry()),
                         timeout_ms.value_or(q.default_timeout_ms()), priority.value_or(q.default_priority())};
  auto outcome = without_gil([&] { return transitions(q, wf).create_deferred_job(run_id, node_name, payload, spec); });
  // A refusal is raised by unwrap_outcome, so a returned value is a job id in every case.
  return text(unwrap_outcome(std::move(outcome)));
}

// ---- Single-node state writes ------------------------------------------------------

// Runs a store write that reports only success with the lock released.
nb::object write_node(const PyQueue& q, const auto& work) {
  // `work` is called with the store and must return a Status. It runs without the interpreter
  // lock, so it must neither touch a Python object nor raise a Python error.
  const WorkflowStore wf = store(q);
  Status status = without_gil([&]() -> Status { return work(wf); });
  // A failed Status becomes an exception here, after the lock has been taken back; a successful
  // one leaves nothing to return but None.
  unwrap(std::move(status));
  return nb::none();
}

nb::object set_workflow_node_running(PyQueue& q, string run_id, string node_name) {
  // now_ms() is read inside the closure, after the store has been obtained. A first call that
  // spends time on building the store therefore does not give the node a start time from before
  // that work.
  return write_node(q,
                    [&](const WorkflowStore& wf) { return wf.set_workflow_node_running(run_id, node_name, now_ms()); });
}

nb::object set_workflow_node_fan_out_count(PyQueue& q, string run_id, string node_name, int32_t count) {
  // This write goes straight to the store and not through NodeTransitions, as do the running and
  // failed writes beside it. The caller learns only that the write succeeded.
  return write_node(
      q, [&](const WorkflowStore& wf) { return wf.set_workflow_node_fan_out_count(run_id, node_name, count); });
}

nb::object fail_workflow_node(PyQueue& q, string run_id, string node_name, string error) {
  // The lambda holds the names and the error by reference; they are parameters of this function
  // and outlive the call to write_node.
  return write_node(q, [&](const WorkflowStore& wf) { return wf.fail_workflow_node(run_id, node_name, error); });
}

nb::object set_workflow_node_waiting_approval(PyQueue& q, string run_id, string node_name) {
  const WorkflowStore wf = store(q);
  auto outcome = without_gil([&] { return transitions(q, wf).wait_for_approval(run_id, node_name); });
  // A node that did not move gives False as an ordinary value, while a refusal or store failure
  // raises.
  return nb::bool_(unwrap_outcome(std::move(outcome)));
}

// Once a decision is accepted the tracker moves the run on in the same call.
nb::object resolve_workflow_gate(PyQueue& q, string run_id, string node_name, bool approved,
                                 std::optional<string> error) {
  const WorkflowStore wf = store(q);
  // The flag becomes a named decision, so the transition handles both answers through the same
  // call.
  const auto decision = approved ? workflows::GateDecision::Approve : workflows::GateDecision::Reject;
  // `error` is handed over for either decision, and by reference, so run_id and the other
  // arguments are still whole afterwards.
  auto outcome = without_gil([&] { return transitions(q, wf).decide_gate(run_id, node_name, decision, error); });
  // A refused decision throws here, so the tracker on the next line is reached only after an
  // accepted one.
  unwrap_outcome(std::move(outcome));
  // This has to run with the lock held, since nb::find looks up the Python object that wraps `q`.
  // By now the decision has been made, so an exception from the tracker does not mean that the
  // gate is still undecided.
  advance_after_decision(nb::find(q), run_id);
  return nb::none();
}

nb::object skip_workflow_node(PyQueue& q, string run_id, string node_name) {
  const WorkflowStore wf = store(q);
  // The value of the outcome is dropped; unwrapping it serves only to raise a refusal or error.
  unwrap_outcome(without_gil([&] { return transitions(q, wf).skip(run_id, node_name); }));
  return nb::none();
}

nb::object skip_unstarted_workflow_node(PyQueue& q, string run_id, string node_name) {
  const WorkflowStore wf = store(q);
  auto outcome = without_gil([&] { return transitions(q, wf).skip_unstarted(run_id, node_name); });
  // Here the value matters, unlike in skip_workflow_node: it tells the caller whether this call
  // did the skipping or the node had already moved on.
  return nb::bool_(unwrap_outcome(std::move(outcome)));
}

// ---- The worker's calls ---------------------------------------------------------------

// The queue's workflow store for the worker's own calls, built on first use;
// none (logged as failing `what` for the node) when it cannot be built.
std::optional<WorkflowStore> worker_store(const PyQueue& q, std::string_view what, const NodeClaim& claim) {
  // The worker runs without the interpreter lock and so cannot use store(), which raises Python
  // errors. It shares the same slot, however, so a store that is already kept there is used again.
  std::optional<WorkflowStore> wf = q.workflow_store_slot().get();
  if (wf) return wf;
  auto built = WorkflowStore::open(q.storage(), q.ns(), q.auto_migrate());
  // A failure is logged and not thrown, and nothing is offered to the slot, so the next worker
  // call that finds it empty tries to open the store again.
  if (!built) {
    ORVANE_LOG_WARN(workflows::kNodesLogTarget, "[orvane] {} node '{}' of workflow run {} failed: {}", what,
                    claim.node_name, claim.run_id, built.error().message());
    return std::nullopt;
  }
  // The offer must come before the return, which moves the store out of `built`; the other way
  // round the slot would be offered a moved-from value.
  q.workflow_store_slot().offer(*built);
  return std::optional<WorkflowStore>(std::move(*built));
}

// Both worker questions end here. Without a claim or without a store the verdict is Runs, so
// trouble with the store does not by itself hold a job back. `starting` tells the transition
// whether the job is about to start or is an earlier attempt being recovered.
workflows::NodeJobVerdict judge_node_job(const PyQueue& q, const Job& job, bool starting) {
  std::optional<NodeClaim> claim = workflows::node_claim(job);
  // The claim is read before the store is asked for, so a job that belongs to no workflow costs no
  // store access and does not cause one to be built.
  if (!claim) return workflows::NodeJobVerdict::Runs;
  std::optional<WorkflowStore> wf = worker_store(q, "recording the start of", *claim);
  if (!wf) return workflows::NodeJobVerdict::Runs;
  // `wf` is a local value that lives until the return, which covers the temporary NodeTransitions
  // that refers to it.
  return transitions(q, *wf).judge_node_job(job, *claim, starting);
}

}  // namespace

// Only the verdict Runs gives true; any other one keeps the job from starting. When the store
// cannot be opened the verdict is Runs, so the answer is true.
bool record_node_job_started(const PyQueue& q, const Job& job) {
  return judge_node_job(q, job, true) == workflows::NodeJobVerdict::Runs;
}

// The test is for Withdrawn and not for the absence of Runs. When the store cannot be opened the
// answer is therefore false and the attempt may run again.
bool node_job_withdrawn(const PyQueue& q, const Job& job) {
  return judge_node_job(q, job, false) == workflows::NodeJobVerdict::Withdrawn;
}

// Each params list names the arguments in the order of the C++ parameters that follow `q`. The two
// have to be changed together, or values reach the wrong parameter.
void def_workflow_node_methods(nb::handle cls) {
  using namespace kind;
  // `job` is declared as a plain Object because None is allowed; held_job does the type check that
  // HeldJob stands for in workflow_node_of_job.
  def_method<&mark_workflow_node_result>(
      cls, "mark_workflow_node_result",
      params(arg<Text>("job_id"), arg<Flag>("succeeded"), arg<OptText>("error", kNone),
             arg<Flag>("skip_cascade", false), arg<OptText>("result_hash", kNone), arg<Object>("job", kNone),
             arg<OptText>("run_id", kNone), arg<OptText>("node_name", kNone)),
      "Record the outcome of a workflow node's job and finalize the run when every node has finished.\n\n"
      "The node is the one run_id and node_name name, given together (one without the other is a\n"
      "ValueError), else the one the job's metadata names. A job that is not the node's own (the\n"
      "node holds another job) records nothing and gets None, and a node the run does not have\n"
      "raises WorkflowNodeNotFound. A caller that holds the job (a PyJob) passes it as job, and\n"
      "the job is not read again. A failure, unless skip_cascade is set,\n"
      "skips the run's pending nodes and cancels their jobs (fail-fast). Returns None for a job\n"
      "that is not a workflow node job, else (run_id, node_name, final_state), final_state being\n"
      "\"completed\" or \"failed\" when this call finished the run and None otherwise. A run\n"
      "that ended before (cancelled while this node's job ran, finished by another caller)\n"
      "keeps its state: the node's outcome is recorded and final_state is the run's state. A\n"
      "node that names no job is linked to the job created for it (create_deferred_job).");
  def_method<&workflow_node_of_job>(
      cls, "workflow_node_of_job", params(arg<HeldJob>("job"), arg<Text>("run_id"), arg<Text>("node_name")),
      "The node node_name of run run_id when job (a PyJob) is its own job, else None.\n\n"
      "A job's metadata only claims a node: the job is the node's own when the node holds it, or\n"
      "holds no job yet and the job was made under the node's unique key.");
  def_method<&mark_workflow_node_results>(
      cls, "mark_workflow_node_results",
      params(arg<Text>("run_id"), arg<Sequence>("results"), arg<Flag>("skip_cascade", false)),
      "Record the outcomes of several nodes of one run and finalize the run when every node has finished.\n\n"
      "results holds (node_name, succeeded, error) triples; each is recorded as\n"
      "mark_workflow_node_result records its node's, in list order, then the failures' cascade\n"
      "runs once (unless skip_cascade is set) and the run is finished as the last of those calls\n"
      "would have finished it, its error being the last result's. The run's nodes are read once\n"
      "(twice after a failure) for the whole list. Returns the run's state when every node has\n"
      "finished (a run that ended before keeps its state), else None.");
  def_method<&expand_fan_out>(
      cls, "expand_fan_out",
      params(arg<Text>("run_id"), arg<Text>("parent_node_name"), arg<TextList>("child_names"),
             arg<Sequence>("child_payloads"), arg<Text>("task_name"), arg<Text>("queue"), arg<I32>("max_retries"),
             arg<I64>("timeout_ms"), arg<I32>("priority")),
      "Expand a fan-out node into one child node and one job per child.\n\n"
      "Children are named with the parent's name followed by \"[\"; at most 10000 per expansion.\n"
      "A parent is expanded once. An empty expansion completes the parent at once. Returns the\n"
      "children's job ids in the order of child_names. A run that is no longer pending, running\n"
      "or paused starts no children: ValueError \"workflow run {} is {}: no further nodes start\".");
  def_method<&check_fan_out_completion>(
      cls, "check_fan_out_completion",
      params(arg<Text>("run_id"), arg<Text>("parent_node_name"), arg<Flag>("recount", false)),
      "Finish a fan-out parent once all its children have finished.\n\n"
      "Returns (all_succeeded, child_job_ids) to the one caller that finished the parent, and None\n"
      "while a child is unfinished, while the expansion has not yet written its child count, when\n"
      "there are no children, or when the parent was already finished. The store keeps the number\n"
      "of settled children with each child's write; recount counts it again from the children.");
  // The three optional settings accept None but are declared without a default, unlike `error` in
  // mark_workflow_node_result.
  def_method<&create_deferred_job>(
      cls, "create_deferred_job",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Bytes>("payload"), arg<Text>("task_name"),
             arg<Text>("queue"), arg<OptI32>("max_retries"), arg<OptI64>("timeout_ms"), arg<OptI32>("priority")),
      "Create the job of a node that was submitted without one (deferred or fan-in nodes).\n\n"
      "The node must exist and have no job yet, and the run must be pending, running or paused\n"
      "(else ValueError \"workflow run {} is {}: no further nodes start\"). Returns the new job's\n"
      "id; the node's status is not changed. A job of the node still waiting or running (its\n"
      "link to the node lost) is linked and returned instead of a second one. max_retries,\n"
      "timeout_ms or priority given as None take the queue's default, as at submission.");
  def_method<&set_workflow_node_running>(
      cls, "set_workflow_node_running", params(arg<Text>("run_id"), arg<Text>("node_name")),
      "Transition a workflow node to `Running` with a `started_at` timestamp.\n\n"
      "Used to promote a sub-workflow parent node once the child workflow was compiled and submitted.");
  def_method<&set_workflow_node_fan_out_count>(cls, "set_workflow_node_fan_out_count",
                                               params(arg<Text>("run_id"), arg<Text>("node_name"), arg<I32>("count")),
                                               "Set a node's fan_out_count and transition to Running.");
  def_method<&fail_workflow_node>(
      cls, "fail_workflow_node", params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Text>("error")),
      "Mark a workflow node as `Failed` with an error message.\n\n"
      "Gives a sub-workflow parent a terminal status when compiling or submitting the child fails,\n"
      "so that the outer run can finalize.");
  def_method<&skip_workflow_node>(cls, "skip_workflow_node", params(arg<Text>("run_id"), arg<Text>("node_name")),
                                  "Mark a single workflow node as `Skipped` and cancel its job.\n\n"
                                  "Used for condition-based skip propagation; a failed job cancellation is logged\n"
                                  "and never aborts the skip.");
  def_method<&skip_unstarted_workflow_node>(
      cls, "skip_unstarted_workflow_node", params(arg<Text>("run_id"), arg<Text>("node_name")),
      "Mark a workflow node that has not started as `Skipped` and cancel its job.\n\n"
      "Used by the fail-fast skips of a run: only a pending node, or a gate waiting for\n"
      "approval, moves, in one guarded write, so a node another worker started or settled\n"
      "since the caller read it keeps what it became. A pending node whose job has ended\n"
      "already gets that outcome recorded instead. Returns True when this call skipped the\n"
      "node, False when it had moved on or does not exist; a failed job cancellation is\n"
      "logged and never aborts the skip.");
  def_method<&set_workflow_node_waiting_approval>(
      cls, "set_workflow_node_waiting_approval", params(arg<Text>("run_id"), arg<Text>("node_name")),
      "Transition a workflow node to `WaitingApproval` status.\n\n"
      "Marks an approval gate node that became evaluable. Only a pending\n"
      "node moves, in one guarded write: returns True when it did, False\n"
      "when the node had moved on (a gate decided meanwhile stays decided).");
  def_method<&resolve_workflow_gate>(
      cls, "resolve_workflow_gate",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Flag>("approved"), arg<OptText>("error", kNone)),
      "Approve or reject an approval gate node.\n\n"
      "Approval completes the node; rejection fails it with error, or \"rejected\" when none is given.\n"
      "Only a gate step (its step metadata names a gate) that waits for approval is decided, in one\n"
      "guarded write, so that of two deciders at once exactly one wins. Refused, with the\n"
      "orvane.exceptions class named: a step that is not a gate (NotAGate); a gate that does not\n"
      "wait yet (GateNotWaiting, \"gate 'g' of run R is pending: it can be decided once it waits\n"
      "for approval\"); a gate decided the other way, or skipped (GateAlreadyDecided); a waiting\n"
      "gate of a run that is no longer open (WorkflowRunClosed, \"workflow run {} is {}: no further\n"
      "nodes start\"). The same answer again returns quietly. Once a decision is accepted, the workflow\n"
      "tracker moves the run on in the same call (the next step's job, the run's end).");
}

}  // namespace orvane::py_queue::workflow_ops
