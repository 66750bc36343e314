/*
 * Turns the bytes of a submitted graph document into ordered steps, and works out which jobs a
 * step's job must wait for. Loading checks the encoding, parses, builds the graph and sorts it,
 * stopping at the first stage that fails. Predecessor lists are taken from the document's edges
 * and joined to the sorted names at the end. The dependency functions then read those lists
 * against the caller's record of jobs created so far, which works only if steps are handled in
 * topological order.
 */
#include "workflows/definition_dag.hpp"

#include <fmt/format.h>

#include "graph/construction.hpp"
#include "graph/serialization.hpp"
#include "graph/toposort.hpp"

namespace orvane::workflows {

// Walks forward with i at the start of a sequence. The bytes 61 E2 82 give "incomplete utf-8 byte
// sequence from index 1"; with 41 added, the third byte of the sequence is wrong and the result is
// "invalid utf-8 sequence of 2 bytes from index 1".
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const auto invalid = [](size_t len, size_t at) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
  };
  const auto incomplete = [](size_t at) { return fmt::format("incomplete utf-8 byte sequence from index {}", at); };
  const auto continuation = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < n) {
    const uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    // They end in the last branch, as do stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // A smaller second byte after E0 would be an overlong form of a character that fits in two
      // bytes; the bound after F0 does the same for three.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return invalid(1, i);
    }
    // Each byte is judged as it comes: a bad one ends the sequence there,
    // the end of the text ends it incomplete.
    if (i + 1 >= n) return incomplete(i);
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return invalid(1, i);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      if (!continuation(bytes[i + k])) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

Result<std::vector<OrderedStep>> load_definition_dag(std::span<const uint8_t> dag_data) {
  if (auto bad = utf8_error(dag_data))
    return fail(CoreError::serialization(fmt::format("workflow DAG is not valid UTF-8: {}", *bad)));
  // A view of the caller's bytes, not a copy, so they must stay in place while the document is
  // parsed.
  const std::string_view text(reinterpret_cast<const char*>(dag_data.data()), dag_data.size());
  auto doc = graph::SerializableGraph::deserialize(text);
  if (!doc)
    return fail(CoreError::serialization(fmt::format("failed to deserialize workflow DAG: {}", doc.error().text())));

  // One list per node name, built before the graph takes the document.
  std::unordered_map<std::string, std::vector<std::string>> predecessors;
  predecessors.reserve(doc->nodes.size());
  // Gives each node a list even when no edge ends at it. Edges a to c and b to c leave a and b
  // with empty lists and c with [a, b].
  for (const auto& node : doc->nodes) predecessors.try_emplace(node.name);
  for (const auto& edge : doc->edges) predecessors[edge.to].push_back(edge.from);

  auto dag = graph::construction::build_dag(std::move(*doc));
  if (!dag) return fail(CoreError::serialization(fmt::format("failed to build DAG: {}", dag.error().text())));
  auto order = graph::toposort(*dag);
  if (!order) return fail(CoreError::serialization(fmt::format("topological sort failed: {}", order.error().text())));

  std::vector<OrderedStep> steps;
  steps.reserve(order->size());
  for (auto& entry : *order) {
    OrderedStep step{std::move(entry.name), {}};
    // The lookup uses step.name because entry.name has just been moved from.
    if (auto it = predecessors.find(step.name); it != predecessors.end()) step.predecessors = std::move(it->second);
    steps.push_back(std::move(step));
  }
  return steps;
}

// Deferred and cached steps are tested before the job map, since having no job is expected for
// them. For other predecessors a missing id is an error, so a dependency is not dropped silently.
std::expected<std::optional<std::string>, std::string> predecessor_job_id(std::string_view predecessor,
                                                                          const OrderedStep& step,
                                                                          const SubmissionState& state) {
  const std::string name(predecessor);
  if (state.deferred.contains(name) || state.cache_hits.contains(name)) return std::nullopt;
  if (auto it = state.job_ids.find(name); it != state.job_ids.end()) return it->second;
  return std::unexpected(fmt::format("predecessor '{}' of step '{}' has no job id", predecessor, step.name));
}

std::expected<std::vector<std::string>, std::string> collect_predecessor_job_ids(const OrderedStep& step,
                                                                                 const SubmissionState& state) {
  std::vector<std::string> ids;
  ids.reserve(step.predecessors.size());
  for (const auto& p : step.predecessors) {
    auto id = predecessor_job_id(p, step, state);
    if (!id) return std::unexpected(std::move(id.error()));
    // Skipped predecessors leave no gap: with a on job j1, b deferred and c on job j3, the result
    // is [j1, j3]. Positions therefore need not match those in step.predecessors.
    if (*id) ids.push_back(std::move(**id));
  }
  return ids;
}

}  // namespace orvane::workflows
