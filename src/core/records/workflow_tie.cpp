/*
 * Writes a job's workflow membership into its metadata and reads it back through the same key
 * constants. Reading is tolerant: only the run id is required, and the other members are dropped
 * when they are not strings.
 */
#include "core/records/workflow_tie.hpp"

#include "core/json/json.hpp"

namespace orvane::storage {

namespace {

constexpr std::string_view kRunKey = "workflow_run_id";
constexpr std::string_view kNodeKey = "workflow_node_name";

}  // namespace

std::string workflow_tie_metadata(std::string_view run_id, std::string_view node_name) {
  std::string text;
  json::Writer w(text);
  // The order of these calls gives the promised byte order, "workflow_node_name" before
  // "workflow_run_id".
  w.begin_object().field(kNodeKey, node_name).field(kRunKey, run_id).end_object();
  return text;
}

std::optional<WorkflowTie> workflow_tie(const Job& job) {
  if (!job.metadata) return std::nullopt;
  return workflow_tie(*job.metadata);
}

std::optional<WorkflowTie> workflow_tie(std::string_view metadata) {
  // Most jobs are no workflow's: their metadata is not parsed.
  if (metadata.find(kRunKey) == std::string_view::npos) return std::nullopt;
  // The substring test above can also hit inside a value or a nested object, so only the parsed
  // top-level member decides.
  auto doc = json::parse(metadata);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  const json::Value* run = doc->root().find(kRunKey);
  if (run == nullptr || !run->is_string()) return std::nullopt;
  WorkflowTie tie{run->as_string(), std::nullopt, std::nullopt};
  if (const json::Value* node = doc->root().find(kNodeKey); node != nullptr && node->is_string()) {
    tie.node_name = node->as_string();
  }
  if (const json::Value* undone = doc->root().find(kCompensatesKey); undone != nullptr && undone->is_string()) {
    tie.compensates = undone->as_string();
  }
  return tie;
}

}  // namespace orvane::storage
