// The cached order of a Dag: looked up under the cache's read lock, computed
// outside any lock on a miss and stored under the write lock. Two threads
// that miss at once both compute; the orders are equal and the later store
// wins.
#include "graph/algorithms/toposort.hpp"

#include <mutex>
#include <shared_mutex>

#include "graph/toposort.hpp"

namespace orvane::graph {

GraphResult<Order> toposort(const Dag& dag) {
  {
    runtime::ReaderLock lock(dag.cache_mutex_);
    if (dag.cached_order_ && dag.cached_generation_ == dag.generation_) return *dag.cached_order_;
  }
  auto indices = algorithms::toposort::topological_order(dag.graph_);
  if (!indices) return std::unexpected(GraphError::cycle_detected(std::move(indices.error())));
  Order order;
  order.reserve(indices->size());
  for (NodeIndex i : *indices) order.push_back(OrderEntry{dag.graph_.node(i).name, i});
  runtime::WriterLock lock(dag.cache_mutex_);
  dag.cached_generation_ = dag.generation_;
  dag.cached_order_ = order;
  return order;
}

}  // namespace orvane::graph
