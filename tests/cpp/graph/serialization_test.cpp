// The graph document: the writer's exact bytes, round trips through the
// reader and construction, the reader's lenient cases and its refusals, and
// the nesting limit counted over what is read.
#include "graph/serialization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph/construction.hpp"
#include "graph/dag.hpp"

namespace orvane::graph {
namespace {

// The tests pin the JSON form of a graph from both sides: `Dag::serialize` and `write_graph_json`
// must produce exact text, and `SerializableGraph::deserialize` must accept or refuse given text
// with an exact message and position. The round trip joins the two, going from a Dag to bytes, to
// a SerializableGraph, through `build_dag` to a second Dag, and back to the same bytes. The reader
// tests work on literal documents and go through `read_error` when only the message matters. The
// last tests build deeply nested payloads to find the exact level at which reading stops.
std::string serialize(const Dag& dag) {
  auto bytes = dag.serialize();
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes ? *bytes : std::string();
}

// Success becomes the text "ok", so one string comparison covers both outcomes and a wrong result
// prints the reader's message.
std::string read_error(std::string_view text) {
  auto g = SerializableGraph::deserialize(text);
  if (g) return "ok";
  return g.error().text();
}

// Fixes the layout: two spaces for each level, nodes in the order they were added, and no newline
// after the last brace. A missing payload or label leaves its member out altogether, while the
// weight is written even when it was defaulted, as 1.0.
TEST(GraphWriter, ABuilderGraphIsSeventeenExactLines) {
  Dag dag;
  ASSERT_TRUE(dag.add_node("extract"));
  ASSERT_TRUE(dag.add_node("load"));
  ASSERT_TRUE(dag.add_edge("extract", "load"));
  EXPECT_EQ(serialize(dag),
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"extract\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"load\"\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"extract\",\n"
            "      \"to\": \"load\",\n"
            "      \"weight\": 1.0\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(GraphWriter, AnEmptyGraphIsFourLines) {
  // An empty array stays on one line as [], which is why the whole document has four lines. The
  // members are written even when empty, because the reader refuses a document that lacks either
  // of them.
  EXPECT_EQ(serialize(Dag()), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
  auto g = SerializableGraph::deserialize(serialize(Dag()));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, SerializableGraph{});
}

// Writes a SerializableGraph directly, without a Dag, since `add_node` is only given names in
// these tests and payloads are needed here. The object keeps its members in the order they were
// pushed, k before e. An empty array payload is still written as [], unlike an absent one, and the
// two UTF-8 bytes of the second name go out as they are, not as an escape.
TEST(GraphWriter, LabelsPayloadsAndEscapesFollowTheLayout) {
  SerializableGraph g;
  json::Object obj;
  obj.push_back({"k", json::Value(json::Array{json::Value(1), json::Value(nullptr)}), {}});
  obj.push_back({"e", json::Value::object(), {}});
  g.nodes = {{"a\"b\\c\n", json::Value(std::move(obj))}, {"\xc3\xa9", json::Value::array()}};
  g.edges = {{"a\"b\\c\n", "\xc3\xa9", 0.5, "why"}};
  std::string out;
  serialization::write_graph_json(g, out);
  EXPECT_EQ(out,
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"a\\\"b\\\\c\\n\",\n"
            "      \"payload\": {\n"
            "        \"k\": [\n"
            "          1,\n"
            "          null\n"
            "        ],\n"
            "        \"e\": {}\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"\xc3\xa9\",\n"
            "      \"payload\": []\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"a\\\"b\\\\c\\n\",\n"
            "      \"to\": \"\xc3\xa9\",\n"
            "      \"weight\": 0.5,\n"
            "      \"label\": \"why\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A whole number keeps a fraction, so 3 is written as 3.0, unless the exponent form is used, as in
// 1e21, which has no plus sign. JSON has no NaN or infinity, so both become null.
TEST(GraphWriter, WeightsTakeTheShortestFormWithAFractionOrExponent) {
  struct Case {
    double weight;
    const char* want;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {3.0, "3.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(serialization::format_double(c.weight), c.want);
    // Non-finite weights can't make the trip back: they are written as null, and the reader
    // refuses a null weight.
    if (!std::isfinite(c.weight)) continue;
    // The edge names a and b although the node list is empty. Reading doesn't check the ends of an
    // edge; `build_dag` does that later.
    auto back = SerializableGraph::deserialize(std::string(R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":)") +
                                               c.want + "}]}");
    ASSERT_TRUE(back) << back.error().text();
    // Exact equality is intended: the shortest form must still parse to the very same double, so
    // 0.1 has to come back as 0.1 with no tolerance.
    EXPECT_EQ(back->edges[0].weight, c.weight);
  }
}

// A Dag written, read back, built and written again gives the same bytes:
// a definition is matched against a later submission by its bytes.
TEST(GraphDocument, RoundTripsThroughReaderAndConstruction) {
  // The diamond lists its nodes from d to a, against the direction of its edges, so the document
  // must follow insertion order and not a sorted one. Its second c -> d must survive as an edge of
  // its own. In the labels case the empty label "" must stay distinct from no label at all, and
  // three parallel x -> y edges keep their own weights.
  struct Case {
    const char* what;
    std::vector<std::string> nodes;
    std::vector<SerializableEdge> edges;
  } cases[] = {
      {"empty", {}, {}},
      {"single", {"only"}, {}},
      {"chain", {"a", "b", "c"}, {{"a", "b", 1.0, {}}, {"b", "c", 1.0, {}}}},
      {"diamond with repeated edge",
       {"d", "c", "b", "a"},
       {{"a", "b", 1.0, {}}, {"a", "c", 1.0, {}}, {"b", "d", 1.0, {}}, {"c", "d", 1.0, {}}, {"c", "d", 1.0, {}}}},
      {"labels and weights", {"x", "y"}, {{"x", "y", 0.25, "l"}, {"x", "y", 1e21, ""}, {"x", "y", -7.0, {}}}},
      {"escaped and non-ASCII names", {"tab\there", "quote\"", "\xe2\x82\xac", "\x01"}, {{"\x01", "quote\"", 1.0, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dag dag;
    for (const auto& n : c.nodes) ASSERT_TRUE(dag.add_node(n));
    for (const auto& e : c.edges) ASSERT_TRUE(dag.add_edge(e.from, e.to, e.weight, e.label));
    const std::string bytes = serialize(dag);

    auto doc = SerializableGraph::deserialize(bytes);
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_EQ(doc->nodes.size(), c.nodes.size());
    // The expected node has no payload, because `add_node` was given only a name.
    for (size_t i = 0; i < c.nodes.size(); ++i) EXPECT_EQ(doc->nodes[i], (SerializableNode{c.nodes[i], std::nullopt}));
    EXPECT_EQ(doc->edges, c.edges);

    // The document is moved from here, so the checks on its nodes and edges have to come before
    // this line.
    auto rebuilt = construction::build_dag(std::move(*doc));
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    EXPECT_EQ(serialize(*rebuilt), bytes);
  }
}

// A Dag takes any bytes as a name or label, and the refusal comes only when it is serialized.
// Replacing the bad byte instead would change the name, and two different names could end up the
// same in the document.
TEST(GraphWriter, ANameThatIsNotUtf8IsRefusedRatherThanRenamed) {
  Dag dag;
  ASSERT_TRUE(dag.add_node("ok"));
  ASSERT_TRUE(dag.add_node("bad\xff"));
  auto bytes = dag.serialize();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "Graph error: JSON serialization failed: node name is not valid UTF-8");

  Dag labelled;
  ASSERT_TRUE(labelled.add_node("a"));
  ASSERT_TRUE(labelled.add_node("b"));
  // The weight is passed as nullopt only to reach the label after it. The bytes C0 80 are an
  // overlong encoding of U+0000, which UTF-8 forbids, so a check that looks only at lead and
  // continuation bits would wrongly let them through.
  ASSERT_TRUE(labelled.add_edge("a", "b", std::nullopt, "\xc0\x80"));
  EXPECT_EQ(labelled.serialize().error().text(),
            "Graph error: JSON serialization failed: edge label is not valid UTF-8");
}

TEST(GraphReader, AcceptsTheLenientForms) {
  // The shared expected graph: the differing texts that name it must all read as this one value,
  // with absent payloads and an absent label.
  const SerializableGraph ab{{{"a"}, {"b"}}, {{"a", "b", 1.0, {}}}};
  // Member names match by exact case, so "Nodes" and "NAME" are skipped as unknown and don't clash
  // with the real members. In the array forms position replaces the name: a node is name then
  // payload, an edge is from, to, weight, label, and null fills an absent place. Arrays and
  // objects may be mixed within one list.
  struct Case {
    const char* what;
    std::string_view text;
    SerializableGraph want;
  } cases[] = {
      {"members in any order", R"({"edges":[{"weight":1,"to":"b","from":"a"}],"nodes":[{"name":"a"},{"name":"b"}]})",
       ab},
      {"unknown members skipped at every level",
       R"({"Nodes":5,"nodes":[{"name":"a","NAME":"x","extra":{"deep":[1,2]}},{"name":"b"}],
           "edges":[{"from":"a","to":"b","weight":1.0,"colour":"red"}],"version":[]})",
       ab},
      {"null label and payload read as absent",
       R"({"nodes":[{"name":"a","payload":null},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1,"label":null}]})",
       ab},
      {"array forms", R"([[["a",null],{"name":"b"}],[["a","b",1,null]]])", ab},
      {"blanks after the document",
       "{\"nodes\":[{\"name\":\"a\"},{\"name\":\"b\"}],"
       "\"edges\":[{\"from\":\"a\",\"to\":\"b\",\"weight\":1}]} \t\r\n ",
       ab},
      {"an integer weight reads as a double",
       R"({"nodes":[],"edges":[{"from":"p","to":"q","weight":3}]})",
       {{}, {{"p", "q", 3.0, {}}}}},
      {"payload of any kind, label kept",
       R"({"nodes":[{"name":"s","payload":"text"},{"name":"t","payload":[1,{"k":true}]}],
           "edges":[{"from":"s","to":"t","weight":-0.5,"label":"why"}]})",
       {{{"s", json::Value("text")},
         {"t", json::Value(json::Array{json::Value(1), json::Value(json::Object{{"k", json::Value(true), {}}})})}},
        {{"s", "t", -0.5, "why"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = SerializableGraph::deserialize(c.text);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(*g, c.want);
  }
}

// Columns count from 1. A wrong value is reported at its first character, a repeated member at the
// start of its second key, and a missing member at the closing brace of its record. In
// {"nodes":[]} the brace is the 12th character, hence column 12 for the missing edges. An array
// that is too short points at its closing bracket, one that is too long at the first extra
// element, and a cut document one past its end.
TEST(GraphReader, RefusesWithTheReadersMessageAndPosition) {
  struct Case {
    const char* what;
    std::string_view text;
    const char* want;
  } cases[] = {
      {"no nodes", R"({"Nodes":[],"edges":[]})", "missing field `nodes` at line 1 column 23"},
      {"no edges", R"({"nodes":[]})", "missing field `edges` at line 1 column 12"},
      {"edge without weight", R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})",
       "missing field `weight` at line 1 column 42"},
      {"null weight", R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":null}]})",
       "invalid type: null, expected f64 at line 1 column 52"},
      {"string weight", R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":"1"}]})",
       "invalid type: string \"1\", expected f64 at line 1 column 52"},
      {"weight beyond the double range", R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":1e400}]})",
       "number out of range at line 1 column 52"},
      {"repeated member", R"({"nodes":[{"name":"a","name":"b"}],"edges":[]})",
       "duplicate field `name` at line 1 column 23"},
      {"repeated top member", R"({"nodes":[],"edges":[],"nodes":[]})", "duplicate field `nodes` at line 1 column 24"},
      {"nodes not an array", R"({"nodes":{},"edges":[]})",
       "invalid type: map, expected a sequence at line 1 column 10"},
      {"name not a string", R"({"nodes":[{"name":5}],"edges":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"label not a string", R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":1,"label":true}]})",
       "invalid type: boolean `true`, expected a string at line 1 column 62"},
      {"graph not a record", R"("graph")",
       "invalid type: string \"graph\", expected struct SerializableGraph at line 1 column 1"},
      {"node not a record", R"({"nodes":["n"],"edges":[]})",
       "invalid type: string \"n\", expected struct SerializableNode at line 1 column 11"},
      {"short node array", R"({"nodes":[["a"]],"edges":[]})",
       "invalid length 1, expected struct SerializableNode with 2 elements at line 1 column 15"},
      {"short graph array", R"([[]])",
       "invalid length 1, expected struct SerializableGraph with 2 elements at line 1 column 4"},
      {"short edge array", R"({"nodes":[],"edges":[["a","b",1]]})",
       "invalid length 3, expected struct SerializableEdge with 4 elements at line 1 column 32"},
      {"long edge array", R"({"nodes":[],"edges":[["a","b",1,null,0]]})", "trailing characters at line 1 column 38"},
      {"text after the document", R"({"nodes":[],"edges":[]} x)", "trailing characters at line 1 column 25"},
      {"cut document", R"({"nodes":[)", "EOF while parsing an object at line 1 column 11"},
      // The earliest error in the text wins over a member missing later.
      {"value error before missing member", R"({"nodes":[{"name":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_error(c.text), c.want);
  }
}

// Nests `levels` arrays: "[[...]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A document whose first node's payload brings the deepest level to `deepest`
// (graph 1, nodes 2, node 3, payload from 4 on).
std::string with_payload_reaching(int deepest, bool array_form) {
  // Three levels are open before the payload starts in either form, so the payload supplies the
  // rest: for 127 it is 124 nested arrays, filling levels 4 to 127.
  const std::string payload = nested(deepest - 3);
  if (array_form) return "[[[\"a\"," + payload + "]],[]]";
  return R"({"nodes":[{"name":"a","payload":)" + payload + R"(}],"edges":[]})";
}

// Level 127 is the last one accepted and 128 the first refused. Both forms are tried because
// objects and arrays must count alike.
TEST(GraphReader, RefusesTheHundredAndTwentyEighthLevelOfWhatItReads) {
  for (bool array_form : {false, true}) {
    SCOPED_TRACE(array_form ? "array form" : "object form");
    EXPECT_EQ(read_error(with_payload_reaching(127, array_form)), "ok");
    const std::string deep = with_payload_reaching(128, array_form);
    const auto error = read_error(deep);
    // The position is that of the 128th opening bracket.
    const size_t at = deep.find(std::string(125, '[')) + 124;
    // The payload for level 128 is 125 brackets long, and its last one opens that level. The
    // search finds the payload and not the opening of the array form, whose three brackets are
    // followed by a quote. There the payload starts at offset 7, so `at` is 131 and the column
    // 132; in the object form it starts at 32, giving column 157.
    EXPECT_EQ(error, "recursion limit exceeded at line 1 column " + std::to_string(at + 1));
  }
}

// Both unknown members nest far beyond the limit, one inside a node and one at the top level, and
// the document is still read. The limit applies to what is kept, so the same depth inside a
// payload would be refused.
TEST(GraphReader, ASkippedMemberIsNotCountedTowardsTheNestingLimit) {
  const std::string skipped =
      R"({"nodes":[{"name":"a","extra":)" + nested(300) + R"(}],"edges":[],"more":)" + nested(500) + "}";
  auto g = SerializableGraph::deserialize(skipped);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->nodes, (std::vector<SerializableNode>{{"a", std::nullopt}}));
}

}  // namespace
}  // namespace orvane::graph
