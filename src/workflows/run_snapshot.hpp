// A run read together with its nodes, as they stood while the run held the
// state it is read with.
//
// The run and its nodes are two reads, and a writer may move the run between
// them. A saga's compensation sets its run compensating and only then ties
// its nodes to their compensation jobs: a run read as failed beside nodes
// read a moment later as compensating looks like a failed run with nothing
// left to undo, one that has ended, although its compensation has just
// begun. So the run is read again after its nodes, and the pair is given
// once the run's state held over the node read. A run moves through a few
// states in its life, so that takes a round or two; a run that a caller
// keeps pausing and resuming is given after kSnapshotRounds with the nodes
// read before its last read.
//
// Thread-safety: as the store's reads; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "workflows/records.hpp"

namespace orvane::workflows {

struct RunSnapshot {
  WorkflowRun run;
  std::vector<WorkflowNode> nodes;
};

inline constexpr int kSnapshotRounds = 8;

// The run with its nodes; none when no such run is stored (or it was removed
// meanwhile). `Store` reads as the store contract does (a WorkflowStore).
template <class Store>
Result<std::optional<RunSnapshot>> read_run_snapshot(const Store& store, std::string_view run_id) {
  auto before = store.get_workflow_run(run_id);
  ORVANE_TRY(before);
  for (int round = 1; *before; ++round) {
    auto nodes = store.get_workflow_nodes(run_id);
    ORVANE_TRY(nodes);
    auto after = store.get_workflow_run(run_id);
    ORVANE_TRY(after);
    if (!*after) break;
    if ((*after)->state == (*before)->state || round == kSnapshotRounds)
      return RunSnapshot{std::move(**after), std::move(*nodes)};
    before = std::move(after);
  }
  return std::nullopt;
}

}  // namespace orvane::workflows
