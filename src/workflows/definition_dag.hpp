// A submitted definition graph turned into the steps of a run: the graph
// document checked and loaded into its topological order (each step with its
// predecessors), and the job ids a step's job depends on.
//
// Thread-safety: pure functions on values the caller owns.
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

namespace orvane::workflows {

// One step of a loaded definition: its node name and the source of every
// edge that ends at it, in the document's edge order (a predecessor joined
// by two edges is listed twice).
struct OrderedStep {
  std::string name;
  std::vector<std::string> predecessors;

  friend bool operator==(const OrderedStep&, const OrderedStep&) = default;
};

// The steps of `dag_data` in topological order, or CoreError::Serialization
// with the first stage that refused it: "workflow DAG is not valid UTF-8:
// {}", "failed to deserialize workflow DAG: {}", "failed to build DAG: {}",
// "topological sort failed: {}". Writes nothing anywhere.
Result<std::vector<OrderedStep>> load_definition_dag(std::span<const uint8_t> dag_data);

// The first bad UTF-8 sequence of `bytes`, described as "invalid utf-8
// sequence of {n} bytes from index {i}" or, when the text ends inside a
// sequence, "incomplete utf-8 byte sequence from index {i}"; none when all
// of it is UTF-8.
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes);

// What a submission knows while it creates its step jobs: the steps that get
// no job now (deferred, and cache hits with their result hash) and the job
// enqueued so far for each step.
struct SubmissionState {
  const std::unordered_set<std::string>& deferred;
  const std::unordered_map<std::string, std::string>& cache_hits;
  const std::unordered_map<std::string, std::string>& job_ids;
};

// What one predecessor of `step` adds to its job's dependencies: nothing
// (a deferred or cache-hit predecessor), the predecessor's job id, or the
// failure "predecessor '{}' of step '{}' has no job id".
std::expected<std::optional<std::string>, std::string> predecessor_job_id(std::string_view predecessor,
                                                                          const OrderedStep& step,
                                                                          const SubmissionState& state);

// The job ids `step`'s job depends on, in predecessor order (a predecessor
// joined twice gives its id twice), or the first failure of
// predecessor_job_id.
std::expected<std::vector<std::string>, std::string> collect_predecessor_job_ids(const OrderedStep& step,
                                                                                 const SubmissionState& state);

}  // namespace orvane::workflows
