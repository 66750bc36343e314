/*
 * Appends nodes and edges to two arrays and links each edge into its source's list by index.
 */
#include "graph/digraph.hpp"

#include <cassert>

namespace orvane::graph {

NodeIndex DiGraph::add_node(std::string name) {
  assert(can_add_node());
  nodes_.push_back(Node{std::move(name), kNoIndex});
  return static_cast<NodeIndex>(nodes_.size() - 1);
}

EdgeIndex DiGraph::add_edge(NodeIndex source, NodeIndex target, EdgeData data) {
  assert(can_add_edge() && source < nodes_.size() && target < nodes_.size());
  const auto index = static_cast<EdgeIndex>(edges_.size());
  edges_.push_back(Edge{source, target, std::move(data), nodes_[source].first_out});
  // The head moves only after the new edge has stored the old one, or older edges would be lost.
  nodes_[source].first_out = index;
  return index;
}

}  // namespace orvane::graph
