// The graph document: the JSON form of a workflow graph that definitions
// keep as dag_data, written strictly and read leniently.
//
// Written: one pretty-printed object {"nodes": [...], "edges": [...]}, two
// spaces per level, members in declaration order, absent optional members
// left out, no line feed after the final brace. A definition is matched
// against a later submission by its bytes, so the same graph must always
// come out as the same bytes.
//
// Read: each record as an object (members in any order, unknown members
// skipped, a member given twice refused, a missing required one refused,
// null for an optional one read as none) or as an array of its members in
// declaration order; at most 127 levels of nesting counting only what is
// read (a skipped member's inside is not counted).
//
// Pure functions on caller-owned values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace orvane::graph {

struct SerializableNode {
  std::string name;
  std::optional<json::Value> payload;  // null and absent both read as none

  friend bool operator==(const SerializableNode&, const SerializableNode&) = default;
};

struct SerializableEdge {
  std::string from;
  std::string to;
  double weight = 1.0;
  std::optional<std::string> label;

  friend bool operator==(const SerializableEdge&, const SerializableEdge&) = default;
};

struct SerializableGraph {
  std::vector<SerializableNode> nodes;
  std::vector<SerializableEdge> edges;

  // Reads a document from text already known to be UTF-8. The error's
  // text() is the reader's message and its position.
  static json::Expected<SerializableGraph> deserialize(std::string_view text);

  friend bool operator==(const SerializableGraph&, const SerializableGraph&) = default;
};

namespace serialization {

// Appends the document of `graph` to `out`. A finite weight is written in
// the shortest form that reads back as the same double, always with a
// fraction or an exponent (1.0, 0.5, 1e21); a weight that is not finite is
// written null, which does not read back.
void write_graph_json(const SerializableGraph& graph, std::string& out);

// The text the writer gives a double (weights and payload numbers alike).
std::string format_double(double d);

}  // namespace serialization

}  // namespace orvane::graph
