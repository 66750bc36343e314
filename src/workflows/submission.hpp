// Workflow submission: one request becomes a registered definition (reused
// per name and version), a run, one node row per step and, for every step
// that is neither deferred nor a cache hit, an enqueued job that depends on
// its predecessors' jobs, so the ordinary scheduler runs the steps in order.
//
// Before anything is written the request is checked: it covers its graph,
// and every step it names as a cache hit is a result that a step of the same
// name and key completed in the queue's namespace (cache_hits.hpp).
//
// Order of the writes, and why. The definition and the run come first. Then
// every node row is written in one transaction, before any job exists, with
// its job_id empty; only then are the step jobs enqueued through the quota
// gate, in topological order, each job id recorded on its row as it comes.
// A job therefore never runs for a node row that does not exist. When an
// enqueue or a record fails, the jobs this submission already enqueued are
// cancelled (a job a worker claimed in the meantime can no longer be) and
// the run is marked failed with the error. A job that a dropping quota
// sheds counts as such a failure: its step would never run.
//
//   run: pending --every job enqueued and recorded--> running
//        pending --node creation failed--> failed (error, completed_at)
//
// A sub-workflow's run (parent run and step given) belongs to its parent
// step from the moment it is stored: a failed node creation leaves it
// pending with what was written, and a second submission under the same
// step is given that run, finishing its node creation when it is still
// pending, so a step's child is stored once however often its start is
// tried again.
//
// Thread-safety: runs on the caller's thread, one submission of the process
// at a time (submission_turn.hpp); each store call and each enqueue is atomic
// on its own. Call with no other lock held: the turn may be waited for as
// long as another submission's statements wait on the server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/trace_context.hpp"
#include "core/storage/storage.hpp"
#include "workflows/definition_dag.hpp"
#include "workflows/step_metadata.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::workflows {

inline constexpr std::string_view kSubmissionLogTarget = "orvane_core::workflows::submission";

struct WorkflowSubmission {
  std::string name;
  int32_t version = 1;
  std::vector<uint8_t> dag_bytes;  // the graph document, stored unchanged
  StepMetadataMap step_metadata;
  std::unordered_map<std::string, std::vector<uint8_t>> node_payloads;
  std::string queue_default;  // the queue of steps whose metadata names none
  std::optional<std::string> params_json;
  std::unordered_set<std::string> deferred_node_names;           // a node row, no job
  std::unordered_map<std::string, std::string> cache_hit_nodes;  // step -> result hash
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::optional<std::string> namespace_;  // of every node job
  std::optional<std::string> enqueued_by;
  std::optional<TraceContext> trace_context;
  std::optional<int64_t> result_ttl_ms;
  int64_t default_timeout_ms = 0;
  int32_t default_priority = 0;
  int32_t default_max_retries = 0;
};

struct SubmittedRun {
  std::string run_id;
  std::string definition_id;
};

// A request that does not fit its graph or the stored definition (Invalid,
// raised to Python as ValueError), or a core error of a store, the quota
// gate, the graph loader or the step-metadata reader (Core, RuntimeError).
class SubmitError {
 public:
  enum class Kind : uint8_t { Invalid, Core };

  static SubmitError invalid(std::string text) { return SubmitError(std::move(text)); }
  static SubmitError core(CoreError error) { return SubmitError(std::move(error)); }

  Kind kind() const { return core_ ? Kind::Core : Kind::Invalid; }
  // The core error of a Core failure; nullptr for an Invalid one.
  const CoreError* core_error() const { return core_ ? &*core_ : nullptr; }
  // The invalid request's text, or the core error's own text.
  std::string message() const { return core_ ? core_->message() : text_; }

 private:
  explicit SubmitError(std::string text) : text_(std::move(text)) {}
  explicit SubmitError(CoreError error) : core_(std::move(error)) {}

  std::string text_;
  std::optional<CoreError> core_;
};

template <class T>
using SubmitResult = std::expected<T, SubmitError>;

// Submits `request` (see the file comment for the order of its writes).
// `storage` serves only the node jobs; `store` is the queue's workflow store.
SubmitResult<SubmittedRun> submit_workflow(const storage::Storage& storage, const WorkflowStore& store,
                                           WorkflowSubmission request);

// The unique key of the job of node `node_name` made after the node's row
// (a deferred step's, a fan-out child's, a resumed submission's): one
// waiting or running job per node, however many callers create it.
std::string node_job_unique_key(std::string_view run_id, std::string_view node_name);

// The step-metadata document of a submission, or "invalid step_metadata:
// invalid JSON: {}" (CoreError::Other) with the reader's text.
Result<StepMetadataMap> parse_step_metadata(std::string_view text);

// The run's trace context: the submitted one; else, for a sub-workflow, its
// parent run's (within the store's scope), none when that run is missing or
// carries no valid traceparent. Only a failing read is an error.
Result<std::optional<TraceContext>> check_parent_run(const WorkflowStore& store,
                                                     const std::optional<TraceContext>& trace_context,
                                                     const std::optional<std::string>& parent_run_id);

// Writes the node rows of run `run_id` and enqueues its step jobs (`steps`
// in topological order; `now` is the submission's clock reading, the
// scheduled time of every job and the completion time of cache hits). On a
// failure after some jobs were enqueued, those jobs are cancelled first.
SubmitResult<void> create_run_nodes(const storage::Storage& storage, const WorkflowStore& store,
                                    const WorkflowSubmission& request, std::string_view run_id,
                                    std::span<const OrderedStep> steps, int64_t now);

// A node job's metadata: {"workflow_node_name":..,"workflow_run_id":..},
// compact, then the trace context's members when there is one.
std::string node_job_metadata(std::string_view run_id, std::string_view step_name,
                              const std::optional<TraceContext>& trace_context);

}  // namespace orvane::workflows
