/*
 * Repeatedly releases the nodes whose incoming edges have all been accounted for, starting from
 * those that have none. The graph is only read, and the counts, queue and result belong to the
 * call.
 */
#include "graph/algorithms/toposort.hpp"

#include <algorithm>
#include <deque>

namespace orvane::graph::algorithms::toposort {

std::expected<std::vector<NodeIndex>, std::string> topological_order(const DiGraph& graph) {
  const size_t n = graph.node_count();
  std::vector<size_t> in_degree(n, 0);
  for (NodeIndex v = 0; v < n; ++v)
    graph.for_each_out_edge(v, [&](EdgeIndex, const DiGraph::Edge& e) { ++in_degree[e.target]; });

  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values with a proper prefix first: the bytewise order wanted.
  const auto by_name = [&](NodeIndex a, NodeIndex b) { return graph.node(a).name < graph.node(b).name; };

  std::vector<NodeIndex> ready;
  for (NodeIndex v = 0; v < n; ++v)
    if (in_degree[v] == 0) ready.push_back(v);
  // Nodes with equal names, which a bare DiGraph permits, stay in index order here.
  std::stable_sort(ready.begin(), ready.end(), by_name);
  std::deque<NodeIndex> queue(ready.begin(), ready.end());

  std::vector<NodeIndex> order;
  order.reserve(n);
  std::vector<NodeIndex> successors;
  while (!queue.empty()) {
    const NodeIndex v = queue.front();
    queue.pop_front();
    order.push_back(v);
    successors.clear();
    graph.for_each_out_edge(v, [&](EdgeIndex, const DiGraph::Edge& e) { successors.push_back(e.target); });
    std::stable_sort(successors.begin(), successors.end(), by_name);
    // If a has two edges to b, b's count starts at 2 and b is listed twice, so only the second
    // step queues it.
    for (NodeIndex s : successors)
      if (--in_degree[s] == 0) queue.push_back(s);
  }
  // Nodes on a cycle or downstream of one never reach zero and are missing from the order.
  if (order.size() < n) return std::unexpected(std::string(kCycleText));
  return order;
}

}  // namespace orvane::graph::algorithms::toposort
