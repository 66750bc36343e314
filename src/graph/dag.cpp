/*
 * Keeps a graph, a name index over it and a cached order in step. A mutation makes its checks
 * first, then changes the graph, and drops the cached order last. The lock covers only the cached
 * order and its generation; the graph, the index and the current generation rely on exclusive
 * access during mutation.
 */
#include "graph/dag.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "graph/construction.hpp"

namespace orvane::graph {

Dag::Dag(Dag&& other) noexcept
    : graph_(std::move(other.graph_)), index_(std::move(other.index_)), generation_(other.generation_) {
  // Only the source's lock is needed, since no other thread can reach an object still under
  // construction.
  runtime::WriterLock lock(other.cache_mutex_);
  cached_order_ = std::move(other.cached_order_);
  cached_generation_ = other.cached_generation_;
}

Dag& Dag::operator=(Dag&& other) noexcept {
  if (this != &other) {
    graph_ = std::move(other.graph_);
    index_ = std::move(other.index_);
    generation_ = other.generation_;
    // The cache passes through locals so that the two objects' locks are never held together and
    // need no order between them.
    std::optional<Order> order;
    uint64_t order_generation = 0;
    {
      runtime::WriterLock lock(other.cache_mutex_);
      order = std::move(other.cached_order_);
      order_generation = other.cached_generation_;
    }
    runtime::WriterLock lock(cache_mutex_);
    cached_order_ = std::move(order);
    cached_generation_ = order_generation;
  }
  return *this;
}

std::optional<NodeIndex> Dag::find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

GraphStatus Dag::add_node(std::string_view name) {
  if (index_.contains(name)) return std::unexpected(GraphError::duplicate_node(std::string(name)));
  if (!graph_.can_add_node())
    return std::unexpected(GraphError::other("the graph holds as many nodes as it can index"));
  const NodeIndex n = graph_.add_node(std::string(name));
  index_.emplace(std::string(name), n);
  invalidate_cache();
  return {};
}

GraphStatus Dag::add_edge(std::string_view from, std::string_view to, std::optional<double> weight,
                          std::optional<std::string> label) {
  const auto source = find(from);
  if (!source) return std::unexpected(GraphError::node_not_found(std::string(from)));
  const auto target = find(to);
  if (!target) return std::unexpected(GraphError::node_not_found(std::string(to)));
  // The new edge closes a cycle exactly when `to` already reaches `from`.
  if (auto path = construction::find_path(*this, *source, *target)) {
    // The search ran from the new edge's target to its source. With a -> b -> c present, adding c
    // -> a lists "a -> b -> c"; an edge from a to itself lists just "a".
    std::string names;
    for (size_t i = 0; i < path->size(); ++i) {
      if (i) names += " -> ";
      names += graph_.node((*path)[i]).name;
    }
    return std::unexpected(
        GraphError::cycle_detected(fmt::format("Edge {} -> {} would create a cycle: {}", from, to, names)));
  }
  if (!graph_.can_add_edge())
    return std::unexpected(GraphError::other("the graph holds as many edges as it can index"));
  graph_.add_edge(*source, *target, EdgeData{std::move(label), weight.value_or(1.0)});
  invalidate_cache();
  return {};
}

bool Dag::order_cached() const {
  runtime::ReaderLock lock(cache_mutex_);
  // generation_ is not guarded by this lock, so this read must not overlap a mutation.
  return cached_order_ && cached_generation_ == generation_;
}

void Dag::invalidate_cache() {
  ++generation_;
  runtime::WriterLock lock(cache_mutex_);
  // The stored generation stays; an empty cache cannot hit anyway.
  cached_order_.reset();
}

}  // namespace orvane::graph
