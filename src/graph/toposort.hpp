// The cached topological order of a Dag. Safe to call from several threads
// on one Dag at once (shared access only); see graph/dag.hpp for the cache.
#pragma once

#include "graph/dag.hpp"

namespace orvane::graph {

// The nodes in topological order (algorithms::toposort::topological_order:
// Kahn's method over a first-in first-out queue, ties among nodes released
// together broken by name, bytewise). A hit copies the cached order; a miss
// computes it and caches it with the current generation. Fails with
// CycleDetected carrying "Graph contains a cycle", caching nothing.
GraphResult<Order> toposort(const Dag& dag);

}  // namespace orvane::graph
