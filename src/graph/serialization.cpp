#include "graph/serialization.hpp"

#include <fmt/format.h>

#include <array>

#include "core/json/is_utf8.hpp"
#include "graph/dag.hpp"

namespace orvane::graph {

namespace {

// ---------------------------------------------------------------------------
// Writer

class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object() {
    out_.push_back('{');
    ++level_;
    first_ = true;
  }
  void end_object() { close('}'); }
  void begin_array() {
    out_.push_back('[');
    ++level_;
    first_ = true;
  }
  void end_array() { close(']'); }
  void empty_array() { out_ += "[]"; }

  // Starts a member line: the separator of the previous line, the indent,
  // the key and ": ".
  void key(std::string_view k) {
    element();
    json::append_string(out_, k);
    out_ += ": ";
  }
  // Starts an array element line.
  void element() {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('\n');
    indent();
  }

  void string(std::string_view s) { json::append_string(out_, s); }
  void number(double d) { out_ += serialization::format_double(d); }

  void value(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::Null:
        out_ += "null";
        return;
      case json::Kind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        return;
      case json::Kind::Int:
        fmt::format_to(std::back_inserter(out_), "{}", v.as_int());
        return;
      case json::Kind::UInt:
        fmt::format_to(std::back_inserter(out_), "{}", v.as_uint());
        return;
      case json::Kind::Float:
        number(v.as_double());
        return;
      case json::Kind::String:
        string(v.as_string());
        return;
      case json::Kind::Array:
        if (v.as_array().empty()) return empty_array();
        begin_array();
        for (const auto& e : v.as_array()) {
          element();
          value(e);
        }
        return end_array();
      case json::Kind::Object:
        if (v.as_object().empty()) {
          out_ += "{}";
          return;
        }
        begin_object();
        for (const auto& m : v.as_object()) {
          key(m.key);
          value(m.value);
        }
        return end_object();
    }
  }

 private:
  void close(char c) {
    --level_;
    out_.push_back('\n');
    indent();
    out_.push_back(c);
    first_ = false;
  }
  void indent() { out_.append(2 * level_, ' '); }

  std::string& out_;
  size_t level_ = 0;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// Reader

// Levels of nesting a document may use, its outermost value being the first.
constexpr int kMaxNesting = 127;
// The level of a payload that is an array or object: graph, nodes, node.
constexpr int kPayloadLevel = 4;

constexpr std::array<std::string_view, 2> kGraphFields = {"nodes", "edges"};
constexpr std::array<std::string_view, 2> kNodeFields = {"name", "payload"};
constexpr std::array<std::string_view, 4> kEdgeFields = {"from", "to", "weight", "label"};

// The first array or object, in document order, that stands deeper than
// kMaxNesting when `v` stands at `level`.
const json::Value* too_deep(const json::Value& v, int level) {
  if (v.is_array()) {
    if (level > kMaxNesting) return &v;
    for (const auto& e : v.as_array())
      if (const auto* d = too_deep(e, level + 1)) return d;
  } else if (v.is_object()) {
    if (level > kMaxNesting) return &v;
    for (const auto& m : v.as_object())
      if (const auto* d = too_deep(m.value, level + 1)) return d;
  }
  return nullptr;
}

json::Ok read_payload(const json::Value& v, json::Value& out) {
  if (const auto* deep = too_deep(v, kPayloadLevel))
    return std::unexpected(json::error_at(*deep, "recursion limit exceeded"));
  out = v;
  return {};
}

json::Ok read_node(const json::Value& v, SerializableNode& out) {
  json::Fields f(v, "struct SerializableNode", kNodeFields);
  f.req(0, out.name);
  f.opt(1, out.payload, read_payload);
  return f.finish();
}

json::Ok read_edge(const json::Value& v, SerializableEdge& out) {
  json::Fields f(v, "struct SerializableEdge", kEdgeFields);
  f.req(0, out.from);
  f.req(1, out.to);
  f.req(2, out.weight);
  f.opt(3, out.label);
  return f.finish();
}

template <class T, class F>
json::Ok read_list(const json::Value& v, std::vector<T>& out, F&& read_one) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    T item;
    if (auto st = read_one(e, item); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace

json::Expected<SerializableGraph> SerializableGraph::deserialize(std::string_view text) {
  // The parser may nest as deep as it can: the depth that counts is that
  // of the members read, checked below; a skipped member is not read.
  auto doc =
      json::parse(text, json::ParseOptions{.max_depth = json::kMaxParseDepth, .out_of_range = "number out of range"});
  if (!doc) return std::unexpected(std::move(doc.error()));
  SerializableGraph graph;
  json::Fields f(doc->root(), "struct SerializableGraph", kGraphFields);
  f.req(0, graph.nodes, [](const json::Value& v, auto& out) { return read_list(v, out, read_node); });
  f.req(1, graph.edges, [](const json::Value& v, auto& out) { return read_list(v, out, read_edge); });
  if (auto st = f.finish(); !st) return std::unexpected(std::move(st.error()));
  return graph;
}

namespace serialization {

std::string format_double(double d) {
  // The core's shortest round-trip text, with the exponent as a JSON reader
  // of any make writes it back: "1e+21" as "1e21", "1e-07" as "1e-7".
  const std::string s = json::format_double(d);
  const size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  std::string out = s.substr(0, e + 1);
  size_t i = e + 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out.push_back('-');
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;  // keeps the last digit
  out.append(s, i, std::string::npos);
  return out;
}

void write_graph_json(const SerializableGraph& graph, std::string& out) {
  PrettyWriter w(out);
  w.begin_object();
  w.key("nodes");
  if (graph.nodes.empty()) {
    w.empty_array();
  } else {
    w.begin_array();
    for (const auto& node : graph.nodes) {
      w.element();
      w.begin_object();
      w.key("name");
      w.string(node.name);
      if (node.payload) {
        w.key("payload");
        w.value(*node.payload);
      }
      w.end_object();
    }
    w.end_array();
  }
  w.key("edges");
  if (graph.edges.empty()) {
    w.empty_array();
  } else {
    w.begin_array();
    for (const auto& edge : graph.edges) {
      w.element();
      w.begin_object();
      w.key("from");
      w.string(edge.from);
      w.key("to");
      w.string(edge.to);
      w.key("weight");
      w.number(edge.weight);
      if (edge.label) {
        w.key("label");
        w.string(*edge.label);
      }
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace serialization

GraphResult<std::string> Dag::serialize() const {
  SerializableGraph doc;
  doc.nodes.reserve(graph_.node_count());
  for (NodeIndex i = 0; i < graph_.node_count(); ++i) {
    const auto& name = graph_.node(i).name;
    // The writer would put U+FFFD for such bytes, and the document would
    // name a node this graph does not hold.
    if (!json::is_utf8(name))
      return std::unexpected(GraphError::other("JSON serialization failed: node name is not valid UTF-8"));
    doc.nodes.push_back(SerializableNode{name, std::nullopt});
  }
  doc.edges.reserve(graph_.edge_count());
  for (EdgeIndex i = 0; i < graph_.edge_count(); ++i) {
    const auto& e = graph_.edge(i);
    if (e.data.label && !json::is_utf8(*e.data.label))
      return std::unexpected(GraphError::other("JSON serialization failed: edge label is not valid UTF-8"));
    doc.edges.push_back(
        SerializableEdge{graph_.node(e.source).name, graph_.node(e.target).name, e.data.weight, e.data.label});
  }
  std::string out;
  out.reserve(128);
  serialization::write_graph_json(doc, out);
  return out;
}

}  // namespace orvane::graph
