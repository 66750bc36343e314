#include "workflows/submission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "core/log/log.hpp"
#include "core/quota/admission.hpp"
#include "core/quota/quota_gate.hpp"
#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/workflow_tie.hpp"
#include "workflows/cache_hits.hpp"
#include "workflows/errors.hpp"
#include "workflows/submission_turn.hpp"

namespace orvane::workflows {

namespace {

SubmitError core_error(CoreError e) { return SubmitError::core(std::move(e)); }

// Submission's own check that the request covers the graph: a step that
// gets a job needs its metadata and its payload. Nothing is written yet.
SubmitResult<void> check_coverage(const WorkflowSubmission& request, std::span<const OrderedStep> steps) {
  for (const auto& step : steps) {
    if (request.cache_hit_nodes.contains(step.name) || request.deferred_node_names.contains(step.name)) continue;
    if (!request.step_metadata.contains(step.name))
      return std::unexpected(SubmitError::invalid(fmt::format("step '{}' missing from step_metadata", step.name)));
    if (!request.node_payloads.contains(step.name))
      return std::unexpected(SubmitError::invalid(fmt::format("step '{}' missing from node_payloads", step.name)));
  }
  return {};
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) { return std::ranges::equal(a, b); }

WorkflowNode empty_node(std::string_view run_id, const std::string& name) {
  WorkflowNode node;
  node.id = new_job_id();
  node.run_id = std::string(run_id);
  node.node_name = name;
  node.status = WorkflowNodeStatus::Pending;
  return node;
}

NewJob step_job(const WorkflowSubmission& request, std::string_view run_id, const std::string& name,
                const StepMetadata& meta, const std::vector<uint8_t>& payload, std::vector<std::string> depends_on,
                int64_t now) {
  NewJob job;
  job.queue = meta.queue.value_or(request.queue_default);
  job.task_name = meta.task_name;
  job.payload = payload;
  job.priority = meta.priority.value_or(request.default_priority);
  job.max_retries = meta.max_retries.value_or(request.default_max_retries);
  job.timeout_ms = meta.timeout_ms.value_or(request.default_timeout_ms);
  job.scheduled_at = now;
  job.result_ttl_ms = request.result_ttl_ms;
  job.metadata = node_job_metadata(run_id, name, request.trace_context);
  job.namespace_ = request.namespace_;
  job.enqueued_by = request.enqueued_by;
  job.depends_on = std::move(depends_on);
  return job;
}

// Takes back the jobs a failed submission enqueued, newest first, so each is
// cancelled itself rather than through its predecessor's cascade. A job
// already claimed by a worker is no longer pending and stays; its node row
// exists all the same.
void cancel_enqueued(const storage::Storage& storage, const std::vector<std::string>& job_ids,
                     const std::optional<std::string>& ns, std::string_view run_id) {
  for (auto it = job_ids.rbegin(); it != job_ids.rend(); ++it) {
    auto cancelled = storage.cancel_job(*it, ns);
    if (!cancelled)
      ORVANE_LOG_WARN(kSubmissionLogTarget, "[orvane] cancelling job {} of failed workflow run {} failed: {}", *it,
                      run_id, cancelled.error().message());
  }
}

bool is_child(const WorkflowSubmission& request) {
  return request.parent_run_id.has_value() && request.parent_node_name.has_value();
}

// A child's step jobs carry their nodes' unique keys, so that a start
// finished later ties a job enqueued before its link was written instead of
// enqueuing the step a second time.
Result<Job> enqueue_step_job(const storage::Storage& storage, const WorkflowSubmission& request,
                             std::string_view run_id, const std::string& step, NewJob job) {
  if (!is_child(request)) return quota_gate::enqueue(storage, std::move(job));
  job.unique_key = node_job_unique_key(run_id, step);
  auto held = quota_gate::enqueue_unique(storage, std::move(job));
  ORVANE_TRY(held);
  return std::move(held->first);
}

// A quota that drops what exceeds it dead-letters the job rather than
// refusing it. The step would never run and the run never finish, so the
// submission fails as it does on a refusal.
SubmitError shed_step(const std::string& step, const Job& shed) {
  return core_error(
      CoreError::other(fmt::format("step '{}' was shed by its namespace quota: {}", step, shed.error.value_or(""))));
}

// A run of its own: every step's job is named before it exists, so the node
// rows go in holding their jobs' ids and the jobs after them. An outcome then
// always finds its node linked (a step that ran before a later link was
// written was not its node's job), where a write and a link per step made a
// ten-step chain wait twenty commits on PostgreSQL before its first step
// could end. In a namespace with a quota each step's job passes the gate on
// its own, in order: a step the quota refuses or sheds ends the submission,
// the jobs already stored are cancelled, and the later nodes keep ids no job
// was stored under.
SubmitResult<void> create_linked_run_nodes(const storage::Storage& storage, const WorkflowStore& store,
                                           const WorkflowSubmission& request, std::string_view run_id,
                                           std::vector<WorkflowNode>& rows, std::span<const OrderedStep* const> regular,
                                           int64_t now) {
  std::unordered_map<std::string, std::string> job_ids;
  const SubmissionState state{request.deferred_node_names, request.cache_hit_nodes, job_ids};
  std::vector<NewJob> jobs;
  jobs.reserve(regular.size());
  for (const OrderedStep* step : regular) {
    auto depends_on = collect_predecessor_job_ids(*step, state);
    if (!depends_on) return std::unexpected(SubmitError::invalid(std::move(depends_on.error())));
    NewJob job = step_job(request, run_id, step->name, request.step_metadata.at(step->name),
                          request.node_payloads.at(step->name), std::move(*depends_on), now);
    job.id = new_job_id();
    job_ids.emplace(step->name, *job.id);
    jobs.push_back(std::move(job));
  }
  for (WorkflowNode& node : rows) {
    if (auto id = job_ids.find(node.node_name); id != job_ids.end()) node.job_id = id->second;
  }
  if (!rows.empty()) {
    if (auto st = store.insert_workflow_nodes(rows); !st) return std::unexpected(core_error(std::move(st.error())));
  }
  // Without a quota there is nothing to admit or shed step by step: the
  // run's jobs go in as one write (one commit where a step each made a
  // ten-step chain wait ten on PostgreSQL), all of them or none.
  if (jobs.empty()) return {};
  auto quota = quota::load_namespace_quota(storage.quota_cache(), storage, request.namespace_);
  if (!quota) return std::unexpected(core_error(std::move(quota.error())));
  if (!*quota) {
    auto stored = quota_gate::enqueue_batch(storage, std::move(jobs));
    if (!stored) return std::unexpected(core_error(std::move(stored.error())));
    return {};
  }
  std::vector<std::string> enqueued;
  const auto give_up = [&](SubmitError e) -> SubmitResult<void> {
    cancel_enqueued(storage, enqueued, request.namespace_, run_id);
    return std::unexpected(std::move(e));
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto stored = quota_gate::enqueue(storage, std::move(jobs[i]));
    if (!stored) return give_up(core_error(std::move(stored.error())));
    if (stored->status == JobStatus::Dead) return give_up(shed_step(regular[i]->name, *stored));
    enqueued.push_back(stored->id);
  }
  return {};
}

// The child run stored under the request's parent step, the first one when
// (against the tracker's lock) there are several; none for a run that is
// not a sub-workflow's.
Result<std::optional<WorkflowRun>> stored_child(const WorkflowStore& store, const WorkflowSubmission& request) {
  if (!is_child(request)) return std::optional<WorkflowRun>{};
  auto runs = store.get_child_workflow_runs(*request.parent_run_id);
  ORVANE_TRY(runs);
  std::optional<WorkflowRun> first;
  for (auto& run : *runs) {
    if (run.parent_node_name != request.parent_node_name) continue;
    if (!first || std::tie(run.created_at, run.id) < std::tie(first->created_at, first->id)) first = std::move(run);
  }
  return first;
}

// Finishes the node creation of a child run whose submission stopped part
// way (its starter killed, its store cut off): the rows are one
// transaction, so they are all there or none is; a step with no job yet
// gets it now, tied to its node in the job's own write under the node's
// unique key, so that a second resumer finds it tied rather than doubles it.
SubmitResult<void> resume_run_nodes(const storage::Storage& storage, const WorkflowStore& store,
                                    const WorkflowSubmission& request, std::string_view run_id,
                                    std::span<const OrderedStep> steps, int64_t now) {
  auto stored = store.get_workflow_nodes(run_id);
  if (!stored) return std::unexpected(core_error(std::move(stored.error())));
  if (stored->empty()) return create_run_nodes(storage, store, request, run_id, steps, now);
  std::unordered_map<std::string, std::string> job_ids;
  const SubmissionState state{request.deferred_node_names, request.cache_hit_nodes, job_ids};
  for (const auto& step : steps) {
    if (request.cache_hit_nodes.contains(step.name) || request.deferred_node_names.contains(step.name)) continue;
    auto node = std::ranges::find(*stored, step.name, &WorkflowNode::node_name);
    if (node == stored->end())
      return std::unexpected(
          SubmitError::invalid(fmt::format("step '{}' of workflow run {} has no node", step.name, run_id)));
    if (node->job_id) {
      job_ids.emplace(step.name, *node->job_id);
      continue;
    }
    auto depends_on = collect_predecessor_job_ids(step, state);
    if (!depends_on) return std::unexpected(SubmitError::invalid(std::move(depends_on.error())));
    NewJob job = step_job(request, run_id, step.name, request.step_metadata.at(step.name),
                          request.node_payloads.at(step.name), std::move(*depends_on), now);
    job.unique_key = node_job_unique_key(run_id, step.name);
    auto tie = store.create_node_job(run_id, step.name, std::move(job));
    if (!tie) return std::unexpected(core_error(std::move(tie.error())));
    job_ids.emplace(step.name, tie->job_id);
  }
  return {};
}

}  // namespace

std::string node_job_unique_key(std::string_view run_id, std::string_view node_name) {
  return fmt::format("workflow-node:{}:{}", run_id, node_name);
}

std::string node_job_metadata(std::string_view run_id, std::string_view step_name,
                              const std::optional<TraceContext>& trace_context) {
  std::string text = storage::workflow_tie_metadata(run_id, step_name);
  if (!trace_context) return text;
  return trace::inject(text, *trace_context);
}

Result<StepMetadataMap> parse_step_metadata(std::string_view text) {
  auto map = StepMetadata::deserialize_map(text);
  if (!map) return fail(WorkflowError::invalid_step_metadata("invalid JSON: " + map.error()).into_core());
  return std::move(*map);
}

Result<std::optional<TraceContext>> check_parent_run(const WorkflowStore& store,
                                                     const std::optional<TraceContext>& trace_context,
                                                     const std::optional<std::string>& parent_run_id) {
  if (trace_context) return trace_context;
  if (!parent_run_id) return std::optional<TraceContext>{};
  auto parent = store.get_workflow_run(*parent_run_id);
  ORVANE_TRY(parent);
  if (!*parent) return std::optional<TraceContext>{};
  return TraceContext::make((*parent)->traceparent, (*parent)->tracestate);
}

SubmitResult<void> create_run_nodes(const storage::Storage& storage, const WorkflowStore& store,
                                    const WorkflowSubmission& request, std::string_view run_id,
                                    std::span<const OrderedStep> steps, int64_t now) {
  ORVANE_TRY(check_coverage(request, steps));

  // Every row first, in one transaction and before any job exists.
  std::vector<WorkflowNode> rows;
  rows.reserve(steps.size());
  std::vector<const OrderedStep*> regular;
  for (const auto& step : steps) {
    WorkflowNode node = empty_node(run_id, step.name);
    if (auto hit = request.cache_hit_nodes.find(step.name); hit != request.cache_hit_nodes.end()) {
      node.status = WorkflowNodeStatus::CacheHit;
      node.result_hash = hit->second;
      node.completed_at = now;
    } else if (!request.deferred_node_names.contains(step.name)) {
      regular.push_back(&step);
    }
    rows.push_back(std::move(node));
  }
  if (!is_child(request)) return create_linked_run_nodes(storage, store, request, run_id, rows, regular, now);
  if (!rows.empty()) {
    if (auto st = store.insert_workflow_nodes(rows); !st) return std::unexpected(core_error(std::move(st.error())));
  }

  // A child run is its parent step's: what was written stays, for the
  // tracker to finish (a second submission under the step) or cancel.
  std::unordered_map<std::string, std::string> job_ids;
  const SubmissionState state{request.deferred_node_names, request.cache_hit_nodes, job_ids};
  for (const OrderedStep* step : regular) {
    auto depends_on = collect_predecessor_job_ids(*step, state);
    if (!depends_on) return std::unexpected(SubmitError::invalid(std::move(depends_on.error())));
    NewJob job = step_job(request, run_id, step->name, request.step_metadata.at(step->name),
                          request.node_payloads.at(step->name), std::move(*depends_on), now);
    auto stored = enqueue_step_job(storage, request, run_id, step->name, std::move(job));
    if (!stored) return std::unexpected(core_error(std::move(stored.error())));
    if (stored->status == JobStatus::Dead) return std::unexpected(shed_step(step->name, *stored));
    job_ids.emplace(step->name, stored->id);
    if (auto st = store.set_workflow_node_job(run_id, step->name, stored->id); !st)
      return std::unexpected(core_error(std::move(st.error())));
  }
  return {};
}

SubmitResult<SubmittedRun> submit_workflow(const storage::Storage& storage, const WorkflowStore& store,
                                           WorkflowSubmission request) {
  const SubmissionTurn::Hold turn;
  auto steps = load_definition_dag(request.dag_bytes);
  if (!steps) return std::unexpected(core_error(std::move(steps.error())));
  ORVANE_TRY(check_coverage(request, *steps));
  ORVANE_TRY(check_cache_hits(storage, store, request, *steps));

  auto existing = store.get_workflow_definition_by_name(request.name, request.version);
  if (!existing) return std::unexpected(core_error(std::move(existing.error())));
  std::string definition_id;
  if (*existing) {
    const WorkflowDefinition& found = **existing;
    if (!same_bytes(found.dag_data, request.dag_bytes) || found.step_metadata != request.step_metadata)
      return std::unexpected(SubmitError::invalid(
          fmt::format("workflow '{}' version {} already exists with a different graph; submit under a new version "
                      "instead of reusing this one",
                      request.name, request.version)));
    definition_id = found.id;
  } else {
    WorkflowDefinition definition;
    definition.id = new_job_id();
    definition.name = request.name;
    definition.version = request.version;
    definition.dag_data = request.dag_bytes;
    definition.step_metadata = request.step_metadata;
    definition.created_at = now_ms();
    if (auto st = store.insert_workflow_definition(definition); !st)
      return std::unexpected(core_error(std::move(st.error())));
    definition_id = definition.id;
  }

  auto trace_context = check_parent_run(store, request.trace_context, request.parent_run_id);
  if (!trace_context) return std::unexpected(core_error(std::move(trace_context.error())));
  request.trace_context = std::move(*trace_context);

  // A step starts one child: a second submission under it is given the
  // child stored there, whose start it finishes when that was cut off.
  auto child = stored_child(store, request);
  if (!child) return std::unexpected(core_error(std::move(child.error())));
  if (*child) {
    WorkflowRun& found = **child;
    if (found.state == WorkflowRunState::Pending) {
      ORVANE_TRY(resume_run_nodes(storage, store, request, found.id, *steps, now_ms()));
      if (auto st = store.set_workflow_run_state(found.id, WorkflowRunState::Running, std::nullopt); !st)
        return std::unexpected(core_error(std::move(st.error())));
    }
    return SubmittedRun{std::move(found.id), std::move(found.definition_id)};
  }

  const int64_t now = now_ms();
  WorkflowRun run;
  run.id = new_job_id();
  run.definition_id = definition_id;
  run.params = request.params_json;
  run.state = WorkflowRunState::Pending;
  run.started_at = now;
  run.parent_run_id = request.parent_run_id;
  run.parent_node_name = request.parent_node_name;
  run.created_at = now;
  if (request.trace_context) {
    run.traceparent = request.trace_context->traceparent;
    run.tracestate = request.trace_context->tracestate;
  }
  if (auto st = store.insert_workflow_run(run); !st) return std::unexpected(core_error(std::move(st.error())));

  if (auto created = create_run_nodes(storage, store, request, run.id, *steps, now); !created) {
    // What marks the run failed may fail too; the caller gets the first
    // error. A child stays pending, its parent step's to finish or cancel.
    if (!is_child(request))
      (void)store.set_workflow_run_state(run.id, WorkflowRunState::Failed, created.error().message(), now_ms());
    return std::unexpected(std::move(created.error()));
  }
  if (auto st = store.set_workflow_run_state(run.id, WorkflowRunState::Running, std::nullopt); !st)
    return std::unexpected(core_error(std::move(st.error())));
  return SubmittedRun{run.id, definition_id};
}

}  // namespace orvane::workflows
