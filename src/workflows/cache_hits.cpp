/*
 * Decides whether each cache hit named in a submission may stand in for running its step. A hit's
 * text is parsed, its key compared with the step's metadata, its job read, and the job's workflow
 * tie followed to the node that should have recorded the hit. The checks run in that order because
 * each relies on what the one before established, and those needing no store read come first. A
 * failed read, a refusal with its reason and an accepted hit stay distinct all the way up to
 * check_cache_hits.
 */
#include "workflows/cache_hits.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/records/job.hpp"
#include "core/records/workflow_tie.hpp"

namespace orvane::workflows {

namespace {

// What the hit's text claims. Both values come from the submitter and count for nothing until
// why_not has matched them against the stored records.
struct CachedResult {
  std::string key;
  std::string job_id;
};

// Yields none for text that is not JSON, is not an object, or lacks either member as a string. So
// {"cache":"k1","job":"j1"} gives k1 and j1, while {"cache":"k1","job":7} gives none.
std::optional<CachedResult> read_hash(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  const json::Value* key = doc->root().find("cache");
  const json::Value* job = doc->root().find("job");
  if (key == nullptr || !key->is_string() || job == nullptr || !job->is_string()) return std::nullopt;
  return CachedResult{key->as_string(), job->as_string()};
}

SubmitError refused(std::string text) { return SubmitError::invalid(std::move(text)); }

// Why the hit `hash` of `step` is no such result, or none when it is one.
SubmitResult<std::optional<std::string>> why_not(const storage::Storage& storage, const WorkflowStore& store,
                                                 const WorkflowSubmission& request, const std::string& step,
                                                 const std::string& hash) {
  using Reason = std::optional<std::string>;
  const auto hit = read_hash(hash);
  if (!hit) return Reason(fmt::format("cache hit of step '{}' is not a result a step recorded", step));
  const auto meta = request.step_metadata.find(step);
  // An empty cache optional also compares unequal to the key, so a step without a cache key is
  // refused here too. Past this point meta is known to be a valid entry, which the task name check
  // below relies on.
  if (meta == request.step_metadata.end() || meta->second.cache != hit->key) {
    const std::string own = meta == request.step_metadata.end() || !meta->second.cache
                                ? std::string("the step has no cache key")
                                : fmt::format("the step's cache key is '{}'", *meta->second.cache);
    return Reason(fmt::format("cache hit of step '{}' was recorded under key '{}'; {}", step, hit->key, own));
  }
  // One shared answer for a job that is absent, unfinished, without a result, or not matched by
  // the node it is tied to.
  const auto not_found = [&] {
    return Reason(
        fmt::format("cache hit of step '{}' names job {}, which is not the completed job of a step '{}' "
                    "under key '{}' in this namespace",
                    step, hit->job_id, step, hit->key));
  };
  // The outer result tells whether the read worked, the inner optional whether this namespace has
  // such a job.
  auto job = storage.get_job(hit->job_id, request.namespace_);
  if (!job) return std::unexpected(SubmitError::core(std::move(job.error())));
  if (!*job || (*job)->status != JobStatus::Complete || !(*job)->result) return not_found();
  if ((*job)->task_name != meta->second.task_name)
    return Reason(fmt::format("cache hit of step '{}' names job {} of task '{}'; the step runs task '{}'", step,
                              hit->job_id, (*job)->task_name, meta->second.task_name));
  const auto tie = storage::workflow_tie(**job);
  if (!tie || tie->node_name != step) return not_found();
  // The node is read within the store's scope: a run of another namespace
  // reads as none.
  auto node = store.get_workflow_node(tie->run_id, step);
  if (!node) return std::unexpected(SubmitError::core(std::move(node.error())));
  // The recorded text must equal the hit exactly, not just parse to the same values: an extra
  // space inside the JSON passes read_hash but is refused here.
  if (!*node || (*node)->job_id != hit->job_id || (*node)->status != WorkflowNodeStatus::Completed ||
      (*node)->result_hash != hash)
    return not_found();
  return Reason();
}

}  // namespace

SubmitResult<void> check_cache_hits(const storage::Storage& storage, const WorkflowStore& store,
                                    const WorkflowSubmission& request, std::span<const OrderedStep> steps) {
  for (const auto& step : steps) {
    const auto hit = request.cache_hit_nodes.find(step.name);
    if (hit == request.cache_hit_nodes.end()) continue;
    auto reason = why_not(storage, store, request, step.name, hit->second);
    if (!reason) return std::unexpected(std::move(reason.error()));
    // An empty reason means the hit was accepted, and the loop goes on to the next step.
    if (*reason) return std::unexpected(refused(std::move(**reason)));
  }
  return {};
}

}  // namespace orvane::workflows
