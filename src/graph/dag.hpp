// A directed acyclic graph of uniquely named nodes. Every mutation keeps it
// acyclic: a repeated name and an edge that would close a cycle are refused
// (the cycle's path spelled out), and a refusal leaves the graph as it was.
// Nothing is ever removed. The topological order (graph::toposort) is cached
// per generation:
//
//   generation g, cache empty --toposort--> generation g, cache holds order(g)
//   any state --add_node/add_edge (invalidate_cache)--> generation g+1, cache empty
//
// A hit needs the cached generation to equal the current one.
//
// Thread safety: mutations need exclusive access. graph::toposort
// (graph/toposort.hpp) needs only
// shared access: any number of threads may order one Dag at once, the cache
// being guarded by its own reader-writer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/shared_mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "graph/digraph.hpp"
#include "graph/graph_error.hpp"

namespace orvane::graph {

// One entry of a topological order.
struct OrderEntry {
  std::string name;
  NodeIndex index = kNoIndex;

  friend bool operator==(const OrderEntry&, const OrderEntry&) = default;
};
using Order = std::vector<OrderEntry>;

class Dag;
GraphResult<Order> toposort(const Dag& dag);

class Dag {
 public:
  Dag() = default;
  // Moving needs exclusive access to `other`, as any mutation does; the
  // cache travels with the graph.
  Dag(Dag&& other) noexcept;
  Dag& operator=(Dag&& other) noexcept;
  Dag(const Dag&) = delete;
  Dag& operator=(const Dag&) = delete;

  // Fails with DuplicateNode when the name is taken.
  GraphStatus add_node(std::string_view name);
  // Fails with NodeNotFound (`from` looked up first) or with CycleDetected
  // when `to` already reaches `from` (an edge from a node to itself
  // included). A second edge between the same two nodes is a further edge.
  GraphStatus add_edge(std::string_view from, std::string_view to, std::optional<double> weight = std::nullopt,
                       std::optional<std::string> label = std::nullopt);

  const DiGraph& graph() const { return graph_; }
  std::optional<NodeIndex> find(std::string_view name) const;
  uint64_t generation() const { return generation_; }

  // The graph document of this Dag (nodes and edges in the order added, no
  // payloads), as submission reads it back. Fails with GraphError::Other
  // when a name or label is not UTF-8, which no document could carry.
  GraphResult<std::string> serialize() const;

  // The step every mutation ends with: the generation grows, the cached
  // order is dropped.
  void invalidate_cache();

  // Whether graph::toposort would answer from the cache now.
  bool order_cached() const;

 private:
  friend GraphResult<Order> toposort(const Dag& dag);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  DiGraph graph_;
  std::unordered_map<std::string, NodeIndex, NameHash, std::equal_to<>> index_;
  uint64_t generation_ = 0;

  mutable runtime::SharedMutex cache_mutex_;
  mutable std::optional<Order> cached_order_ GUARDED_BY(cache_mutex_);
  mutable uint64_t cached_generation_ GUARDED_BY(cache_mutex_) = 0;
};

}  // namespace orvane::graph
