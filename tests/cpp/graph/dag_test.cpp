// Building a Dag node by node: the four error kinds with their texts, the
// cycle refusal with its path, repeated edges, and building from the
// serialisable form.
#include "graph/dag.hpp"

#include <gtest/gtest.h>

#include "graph/construction.hpp"
#include "graph/toposort.hpp"

namespace orvane::graph {
namespace {

// These tests build a Dag one node and one edge at a time and check what each refused step reports
// and what it leaves untouched. Most start from `make`, which adds the nodes before the edges,
// because an edge is refused while either end is unknown. Where the order matters they run
// `toposort` and compare the result, through `names` when only the sequence of names counts. The
// last two tests give `construction::build_dag` a whole SerializableGraph and expect the same
// errors, raised in list order.
std::vector<std::string> names(const Order& order) {
  std::vector<std::string> out;
  for (const auto& e : order) out.push_back(e.name);
  return out;
}

using Edges = std::vector<std::pair<std::string, std::string>>;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
// void. A refused step is recorded as a failure, and the dag built so far is still returned.
Dag make(const std::vector<std::string>& nodes, const Edges& edges) {
  Dag dag;
  for (const auto& n : nodes) EXPECT_TRUE(dag.add_node(n)) << n;
  for (const auto& [from, to] : edges) EXPECT_TRUE(dag.add_edge(from, to)) << from << " -> " << to;
  return dag;
}

TEST(GraphError, EachKindDisplaysItsText) {
  EXPECT_EQ(GraphError::cycle_detected("m").text(), "Cycle detected: m");
  EXPECT_EQ(GraphError::node_not_found("x").text(), "Node not found: x");
  EXPECT_EQ(GraphError::duplicate_node("a").text(), "Duplicate node: a");
  EXPECT_EQ(GraphError::other("JSON serialization failed: w").text(), "Graph error: JSON serialization failed: w");
}

TEST(Dag, ARepeatedNameIsRefusedAndChangesNothing) {
  Dag dag = make({"a"}, {});
  // Taken after `make`, so the later comparison covers only the refused call.
  const auto generation = dag.generation();
  auto st = dag.add_node("a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), GraphError::duplicate_node("a"));
  EXPECT_EQ(dag.graph().node_count(), 1u);
  EXPECT_EQ(dag.generation(), generation);
}

TEST(Dag, AnEdgeToAMissingNodeNamesTheSourceFirst) {
  Dag dag;
  // Both ends are missing here, so the text shows which one is looked up first. Further down, y ->
  // x fails on y although x exists by then.
  auto st = dag.add_edge("x", "y");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Node not found: x");

  ASSERT_TRUE(dag.add_node("x"));
  st = dag.add_edge("x", "y");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Node not found: y");
  st = dag.add_edge("y", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Node not found: y");
  EXPECT_EQ(dag.graph().edge_count(), 0u);
}

// The reported path runs from the target of the refused edge back to its source. With a -> b -> c
// in place, closing c -> a reports a -> b -> c, and a self loop reports just a. All four nodes
// exist in each case, so a refusal can't come from an unknown name.
TEST(Dag, AnEdgeThatWouldCloseACycleIsRefusedWithItsPath) {
  struct Case {
    const char* what;
    Edges edges;
    std::pair<std::string, std::string> closing;
    const char* want;
  } cases[] = {
      {"self loop", {}, {"a", "a"}, "Cycle detected: Edge a -> a would create a cycle: a"},
      {"chain", {{"a", "b"}, {"b", "c"}}, {"c", "a"}, "Cycle detected: Edge c -> a would create a cycle: a -> b -> c"},
      {"two edges", {{"a", "b"}}, {"b", "a"}, "Cycle detected: Edge b -> a would create a cycle: a -> b"},
      // The newest of a's edges (to c) is walked first, so of two equally
      // short paths the one through c is found.
      {"newest edge first",
       {{"a", "b"}, {"b", "d"}, {"a", "c"}, {"c", "d"}},
       {"d", "a"},
       "Cycle detected: Edge d -> a would create a cycle: a -> c -> d"},
      {"newest edge first, other order",
       {{"a", "c"}, {"c", "d"}, {"a", "b"}, {"b", "d"}},
       {"d", "a"},
       "Cycle detected: Edge d -> a would create a cycle: a -> b -> d"},
      // The fewest edges win over the order of the walk.
      {"shortest path",
       {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"a", "d"}},
       {"d", "a"},
       "Cycle detected: Edge d -> a would create a cycle: a -> d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dag dag = make({"a", "b", "c", "d"}, c.edges);
    const auto generation = dag.generation();
    // Sorting before the refused edge gives the dag an order to keep. The `order_cached` check at
    // the end expects that order to survive the refusal.
    auto before = toposort(dag);
    ASSERT_TRUE(before);
    auto st = dag.add_edge(c.closing.first, c.closing.second);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), GraphError::Kind::CycleDetected);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(dag.graph().edge_count(), c.edges.size());
    EXPECT_EQ(dag.generation(), generation);
    EXPECT_TRUE(dag.order_cached());
  }
}

TEST(Dag, ARepeatedEdgeIsAFurtherEdgeAndOrdersAsOne) {
  Dag once = make({"a", "b", "c"}, {{"b", "a"}, {"c", "a"}});
  Dag twice = make({"a", "b", "c"}, {{"b", "a"}, {"b", "a"}, {"c", "a"}});
  EXPECT_EQ(twice.graph().edge_count(), 3u);
  auto o1 = toposort(once);
  auto o2 = toposort(twice);
  ASSERT_TRUE(o1 && o2);
  EXPECT_EQ(names(*o1), (std::vector<std::string>{"b", "c", "a"}));
  // Compares whole entries, not only their names, so the second b -> a must leave no trace in the
  // order.
  EXPECT_EQ(*o1, *o2);
}

TEST(Dag, AnEdgeKeepsItsWeightAndLabelAndDefaultsTheWeight) {
  Dag dag = make({"a", "b", "c"}, {});
  ASSERT_TRUE(dag.add_edge("a", "b"));
  // The arguments are weight, then label, while EdgeData lists the label first, so 0.25 and "then"
  // swap places in the expected value.
  ASSERT_TRUE(dag.add_edge("b", "c", 0.25, "then"));
  EXPECT_EQ(dag.graph().edge(0).data, (EdgeData{std::nullopt, 1.0}));
  EXPECT_EQ(dag.graph().edge(1).data, (EdgeData{"then", 0.25}));
}

TEST(BuildDag, NodesKeepTheirListIndexAndEdgesTheirOwnData) {
  SerializableGraph g;
  // The names are deliberately not in alphabetical order: z, a and m must get indices 0, 1 and 2,
  // which a sorted build would not give.
  g.nodes = {{"z", json::Value(5)}, {"a", std::nullopt}, {"m", std::nullopt}};
  g.edges = {{"z", "m", 0.0, "l"}, {"a", "m", -3.5, std::nullopt}};
  auto dag = construction::build_dag(g);
  ASSERT_TRUE(dag) << dag.error().text();
  for (NodeIndex i = 0; i < 3; ++i) EXPECT_EQ(dag->graph().node(i).name, g.nodes[i].name);
  EXPECT_EQ(dag->find("m"), NodeIndex{2});
  // The weight is taken as it stands; the 1.0 default plays no part.
  EXPECT_EQ(dag->graph().edge(0).data, (EdgeData{"l", 0.0}));
  EXPECT_EQ(dag->graph().edge(1).data, (EdgeData{std::nullopt, -3.5}));
}

// Several cases carry a second fault that must not be reported. The repeated node comes with an
// edge between unknown nodes, yet the duplicate wins, so the nodes are added before the edges. In
// the cycle case b -> a is refused before x -> y is reached.
TEST(BuildDag, StopsAtTheFirstRefusal) {
  struct Case {
    const char* what;
    SerializableGraph graph;
    const char* want;
  } cases[] = {
      {"edge between unknown nodes", {{{"a"}}, {{"p", "q", 1.0, {}}, {"a", "x", 1.0, {}}}}, "Node not found: p"},
      {"unknown target", {{{"a"}}, {{"a", "x", 1.0, {}}}}, "Node not found: x"},
      {"repeated node", {{{"a"}, {"b"}, {"a"}}, {{"p", "q", 1.0, {}}}}, "Duplicate node: a"},
      {"cycle",
       {{{"a"}, {"b"}}, {{"a", "b", 1.0, {}}, {"b", "a", 1.0, {}}, {"x", "y", 1.0, {}}}},
       "Cycle detected: Edge b -> a would create a cycle: a -> b"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dag = construction::build_dag(c.graph);
    ASSERT_FALSE(dag);
    EXPECT_EQ(dag.error().text(), c.want);
  }
}

}  // namespace
}  // namespace orvane::graph
