// The directed-graph container under a Dag: nodes and edges in two arrays,
// indexed by unsigned 32-bit numbers that stay valid as the graph grows
// (nothing is ever removed). Each node heads a singly linked list of its
// outgoing edges, newest first; the path search of construction walks a
// node's successors in that order, so the list order is part of the
// contract, not an accident of the layout.
//
// Plain value; not safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::graph {

using NodeIndex = uint32_t;
using EdgeIndex = uint32_t;
// Marks the absence of an index (the end of an edge list).
inline constexpr uint32_t kNoIndex = UINT32_MAX;

// What an edge carries; a weight given by nobody is 1.0.
struct EdgeData {
  std::optional<std::string> label;
  double weight = 1.0;

  friend bool operator==(const EdgeData&, const EdgeData&) = default;
};

class DiGraph {
 public:
  struct Node {
    std::string name;
    EdgeIndex first_out = kNoIndex;  // newest outgoing edge
  };
  struct Edge {
    NodeIndex source = kNoIndex;
    NodeIndex target = kNoIndex;
    EdgeData data;
    EdgeIndex next_out = kNoIndex;  // the source's next older outgoing edge
  };

  // Whether one more node or edge still gets an index (all-ones is reserved).
  bool can_add_node() const { return nodes_.size() < kNoIndex; }
  bool can_add_edge() const { return edges_.size() < kNoIndex; }

  NodeIndex add_node(std::string name);
  // Both ends must be nodes of this graph.
  EdgeIndex add_edge(NodeIndex source, NodeIndex target, EdgeData data);

  size_t node_count() const { return nodes_.size(); }
  size_t edge_count() const { return edges_.size(); }
  const Node& node(NodeIndex i) const { return nodes_[i]; }
  const Edge& edge(EdgeIndex i) const { return edges_[i]; }

  // Calls f(edge index, edge) for each outgoing edge of `n`, newest first.
  template <class F>
  void for_each_out_edge(NodeIndex n, F&& f) const {
    for (EdgeIndex e = nodes_[n].first_out; e != kNoIndex; e = edges_[e].next_out) f(e, edges_[e]);
  }

 private:
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace orvane::graph
