/*
 * Replays a node and edge list into a new Dag, and searches a Dag breadth first for a path.
 * Dag::add_edge itself calls that search, so each edge replayed here is checked against the edges
 * before it.
 */
#include "graph/construction.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace orvane::graph::construction {

GraphResult<Dag> build_dag(SerializableGraph graph) {
  Dag dag;
  for (auto& node : graph.nodes) {
    if (auto st = dag.add_node(node.name); !st) return std::unexpected(std::move(st.error()));
  }
  // Edges come second because add_edge looks both names up among the nodes already added.
  for (auto& edge : graph.edges) {
    if (auto st = dag.add_edge(edge.from, edge.to, edge.weight, std::move(edge.label)); !st)
      return std::unexpected(std::move(st.error()));
  }
  return dag;
}

std::optional<std::vector<NodeIndex>> find_path(const Dag& dag, NodeIndex goal, NodeIndex start) {
  if (start == goal) return std::vector<NodeIndex>{start};
  const DiGraph& g = dag.graph();
  // Each reached node maps to the node it was reached from; the start is
  // visited but has no entry.
  std::unordered_map<NodeIndex, NodeIndex> reached_from;
  std::vector<bool> visited(g.node_count(), false);
  visited[start] = true;
  std::deque<NodeIndex> queue{start};
  while (!queue.empty()) {
    const NodeIndex cur = queue.front();
    queue.pop_front();
    std::optional<std::vector<NodeIndex>> found;
    g.for_each_out_edge(cur, [&](EdgeIndex, const DiGraph::Edge& e) {
      // for_each_out_edge cannot be stopped early, so the calls left after a hit do nothing.
      if (found) return;
      // The goal test comes before the visited test.
      if (e.target == goal) {
        std::vector<NodeIndex> path{goal, cur};
        // With edges 0 to 1 and 1 to 2, start 0 and goal 2, the path begins as 2, 1, gains 0 and
        // is reversed.
        for (NodeIndex n = cur; n != start;) {
          n = reached_from.at(n);
          path.push_back(n);
        }
        std::reverse(path.begin(), path.end());
        found = std::move(path);
        return;
      }
      if (visited[e.target]) return;
      // Marking on queueing, not on removal, queues a node once and keeps its first predecessor.
      visited[e.target] = true;
      reached_from.emplace(e.target, cur);
      queue.push_back(e.target);
    });
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace orvane::graph::construction
