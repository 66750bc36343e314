// The topological order: Kahn's method with a first-in first-out queue and
// name tie-breaks among nodes released together, the cycle failure of the
// order itself, and the cache that holds an order until the graph changes.
#include "graph/toposort.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "graph/algorithms/toposort.hpp"

namespace orvane::graph {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

Dag make_graph(const Names& nodes, const Edges& edges) {
  Dag dag;
  for (const auto& n : nodes) EXPECT_TRUE(dag.add_node(n)) << n;
  for (const auto& [from, to] : edges) EXPECT_TRUE(dag.add_edge(from, to)) << from << " -> " << to;
  return dag;
}

Names order_names(const Order& order) {
  Names out;
  for (const auto& e : order) out.push_back(e.name);
  return out;
}

TEST(Toposort, OrdersByReleaseThenByName) {
  struct Case {
    const char* what;
    Names nodes;
    Edges edges;
    Names want;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"no edges: by name", {"c", "a", "b"}, {}, {"a", "b", "c"}},
      // z is released by a before c is released by b: a late ready node
      // waits behind the queued ones even with a smaller name.
      {"late ready node waits behind queued ones",
       {"a", "b", "c", "z"},
       {{"a", "z"}, {"b", "c"}},
       {"a", "b", "z", "c"}},
      {"released first, taken first", {"a", "b", "c", "d"}, {{"a", "c"}, {"b", "c"}, {"a", "d"}}, {"a", "b", "d", "c"}},
      {"released together: by name",
       {"root", "y", "x", "w"},
       {{"root", "y"}, {"root", "w"}, {"root", "x"}},
       {"root", "w", "x", "y"}},
      {"upper case before lower case", {"b", "B", "a"}, {}, {"B", "a", "b"}},
      {"a prefix first", {"ab", "a"}, {}, {"a", "ab"}},
      // Bytes compare unsigned: é (0xC3 0xA9) sorts after every ASCII name.
      {"bytes unsigned", {"\xc3\xa9", "z", "A"}, {}, {"A", "z", "\xc3\xa9"}},
      {"diamond", {"d", "c", "b", "a"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, {"a", "b", "c", "d"}},
      {"repeated edge counts twice", {"a", "b", "c"}, {{"a", "c"}, {"a", "c"}, {"b", "c"}}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dag dag = make_graph(c.nodes, c.edges);
    auto order = toposort(dag);
    ASSERT_TRUE(order) << order.error().text();
    EXPECT_EQ(order_names(*order), c.want);
    for (const auto& e : *order) EXPECT_EQ(dag.graph().node(e.index).name, e.name);
  }
}

TEST(Toposort, TheOrderIgnoresInsertionOrder) {
  Dag forward = make_graph({"a", "b", "c", "d", "e"}, {{"a", "c"}, {"b", "c"}, {"c", "e"}, {"a", "d"}});
  Dag backward = make_graph({"e", "d", "c", "b", "a"}, {{"a", "d"}, {"c", "e"}, {"b", "c"}, {"a", "c"}});
  auto f = toposort(forward);
  auto b = toposort(backward);
  ASSERT_TRUE(f && b);
  EXPECT_EQ(order_names(*f), order_names(*b));
  EXPECT_EQ(order_names(*f), (Names{"a", "b", "d", "c", "e"}));
}

// A Dag never holds a cycle; the order's own check is kept for any graph, so
// it is driven on the container directly.
TEST(TopologicalOrder, AGraphWithACycleFailsHoweverLargeItsAcyclicPart) {
  DiGraph g;
  const auto first = g.add_node("n0");
  NodeIndex prev = first;
  for (int i = 1; i < 200; ++i) {
    const NodeIndex n = g.add_node("n" + std::to_string(i));
    g.add_edge(prev, n, {});
    prev = n;
  }
  const auto x = g.add_node("x");
  const auto y = g.add_node("y");
  g.add_edge(x, y, {});
  g.add_edge(y, x, {});
  auto order = algorithms::toposort::topological_order(g);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error(), "Graph contains a cycle");

  DiGraph loop;
  const auto a = loop.add_node("a");
  loop.add_edge(a, a, {});
  EXPECT_EQ(algorithms::toposort::topological_order(loop).error(), "Graph contains a cycle");
}

TEST(Toposort, TheOrderIsCachedUntilTheGraphChanges) {
  Dag dag = make_graph({"b", "a"}, {{"b", "a"}});
  EXPECT_FALSE(dag.order_cached());
  auto first = toposort(dag);
  ASSERT_TRUE(first);
  EXPECT_TRUE(dag.order_cached());
  auto second = toposort(dag);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  ASSERT_TRUE(dag.add_node("c"));
  EXPECT_FALSE(dag.order_cached());
  auto third = toposort(dag);
  ASSERT_TRUE(third);
  EXPECT_EQ(order_names(*third), (Names{"b", "c", "a"}));

  ASSERT_TRUE(dag.add_edge("c", "a"));
  EXPECT_FALSE(dag.order_cached());
  EXPECT_EQ(order_names(*toposort(dag)), (Names{"b", "c", "a"}));
  EXPECT_TRUE(dag.order_cached());

  // A refused mutation changes nothing, the cache included.
  EXPECT_FALSE(dag.add_edge("a", "b"));
  EXPECT_FALSE(dag.add_node("a"));
  EXPECT_TRUE(dag.order_cached());
}

TEST(Toposort, ManyThreadsOrderOneDagAlike) {
  Dag dag = make_graph({"a", "b", "c", "d", "z"}, {{"a", "z"}, {"b", "c"}, {"c", "d"}});
  std::vector<Order> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto order = toposort(dag);
        ASSERT_TRUE(order);
        seen[t] = std::move(*order);
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& order : seen) EXPECT_EQ(order_names(order), (Names{"a", "b", "z", "c", "d"}));
}

}  // namespace
}  // namespace orvane::graph
