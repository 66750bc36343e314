// Building a Dag from its serialisable form, and the path search behind the
// cycle refusal. Pure functions on values the caller owns.
#pragma once

#include <optional>
#include <vector>

#include "graph/dag.hpp"
#include "graph/serialization.hpp"

namespace orvane::graph::construction {

// A Dag with the nodes of `graph` in list order (node i of the list gets
// index i; payloads are dropped), then its edges in list order with their
// own label and weight, each through the rules of Dag::add_edge. The first
// refusal is the result and the partial graph is dropped.
GraphResult<Dag> build_dag(SerializableGraph graph);

// A path from `start` to `goal`, both included, or none: breadth first,
// walking each node's outgoing edges newest first, so the path has the
// fewest edges and, among those, is the first met in that order.
std::optional<std::vector<NodeIndex>> find_path(const Dag& dag, NodeIndex goal, NodeIndex start);

}  // namespace orvane::graph::construction
