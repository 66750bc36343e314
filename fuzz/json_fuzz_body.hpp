// One fuzz iteration over the JSON module, shared by the libFuzzer target and
// the corpus regression test. Returns null when every invariant held, else a
// description of the one that broke. Stateless.
//
// The invariants: what the reader takes, the writer writes in a form the
// reader takes back unchanged; the reader and the frame-header reader (two
// implementations of one grammar) accept the same texts; any bytes written as
// a string read back as a string, the same bytes whenever they were UTF-8.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/worker/json_tree_internal.hpp"

namespace orvane::json::fuzzing {

inline bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (const size_t n = utf8_sequence(s, i); n != 0) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

// The header reader reads a number past the double range as infinity, where
// this reader refuses it; the readers are not expected to agree there.
inline bool has_infinite_number(const wire::detail::JsonValue& v) {
  using K = wire::detail::JsonValue::Kind;
  if (v.kind == K::Float) return !std::isfinite(v.f);
  for (const auto& e : v.items)
    if (has_infinite_number(e)) return true;
  for (const auto& m : v.members)
    if (has_infinite_number(m.second)) return true;
  return false;
}

inline const char* check_round_trip(const Value& root) {
  const std::string once = root.dump();
  auto again = parse(once);
  if (!again) return "a written document is refused by the reader";
  if (!(again->root() == root)) return "a document does not survive writing and reading";
  if (again->root().dump() != once) return "writing a document read back changes its text";
  return nullptr;
}

inline const char* check_same_grammar(std::string_view data, const Expected<Document>& doc) {
  wire::detail::JsonValue tree;
  std::string error;
  const bool header_ok = wire::detail::parse_json(data, tree, error);
  if (doc.has_value() == header_ok) return nullptr;
  // The nesting caps differ by one level (the header object counts as one).
  if (!header_ok && error.starts_with("recursion limit exceeded")) return nullptr;
  if (!doc && doc.error().message == "recursion limit exceeded") return nullptr;
  if (header_ok && has_infinite_number(tree)) return nullptr;
  return header_ok ? "the header reader takes a text the JSON reader refuses"
                   : "the JSON reader takes a text the header reader refuses";
}

inline const char* check_written_string(std::string_view data) {
  std::string text;
  append_string(text, data);
  auto back = parse(text);
  if (!back || !back->root().is_string()) return "a written string does not read back as a string";
  if (is_utf8(data) && back->root().as_string() != data) return "a UTF-8 string reads back changed";
  if (!is_utf8(back->root().as_string())) return "a written string reads back as other than UTF-8";
  return nullptr;
}

inline const char* fuzz_one(std::string_view data) {
  auto doc = parse(data);
  if (doc) {
    if (auto e = check_round_trip(doc->root())) return e;
  }
  if (auto e = check_same_grammar(data, doc)) return e;
  return check_written_string(data);
}

}  // namespace orvane::json::fuzzing
