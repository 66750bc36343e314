// The topological order of a graph's nodes, computed afresh (graph::toposort
// caches it). Pure function; no locks.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "graph/digraph.hpp"

namespace orvane::graph::algorithms::toposort {

inline constexpr std::string_view kCycleText = "Graph contains a cycle";

// Kahn's method with a first-in first-out queue. Every node counts one per
// incoming edge (a repeated edge counts twice); the nodes that count none
// are queued sorted by name; then the front node is taken, its successors
// (one entry per outgoing edge) are sorted by name and each loses one,
// joining the back of the queue at zero. Names compare bytewise, so a node
// released late waits behind those already queued even when its name is
// smaller. Fails with kCycleText when some node never gets to zero.
std::expected<std::vector<NodeIndex>, std::string> topological_order(const DiGraph& graph);

}  // namespace orvane::graph::algorithms::toposort
