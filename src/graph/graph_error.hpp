// The DAG library's one error: a kind plus the text it carries. Plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvane::graph {

class GraphError {
 public:
  // Kind numbers index the pattern table in graph_error.cpp: keep the order.
  enum class Kind : uint8_t { CycleDetected, NodeNotFound, DuplicateNode, Other };

  static GraphError cycle_detected(std::string message) { return {Kind::CycleDetected, std::move(message)}; }
  static GraphError node_not_found(std::string name) { return {Kind::NodeNotFound, std::move(name)}; }
  static GraphError duplicate_node(std::string name) { return {Kind::DuplicateNode, std::move(name)}; }
  // Raised only when a graph cannot be written as its document.
  static GraphError other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The carried text: a message or a node name.
  const std::string& detail() const { return detail_; }
  // The display text, e.g. "Node not found: x".
  std::string text() const;

  friend bool operator==(const GraphError&, const GraphError&) = default;

 private:
  GraphError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// The display pattern of a kind, "{}" standing for the carried text.
std::string_view error_pattern(GraphError::Kind kind);

template <class T>
using GraphResult = std::expected<T, GraphError>;
using GraphStatus = std::expected<void, GraphError>;

}  // namespace orvane::graph
