// What a node's name says of its place in a fan-out: a child of parent `p`
// is named "p[i]" (i in decimal digits), as the tracker names them.
// Thread-safety: pure functions over plain values.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::workflows {

// The parent's name when `node_name` is a fan-out child's ("p[12]" gives
// "p"; "p[1][2]" gives "p[1]"), none otherwise.
inline std::optional<std::string_view> fan_out_parent_name(std::string_view node_name) {
  if (node_name.size() < 4 || node_name.back() != ']') return std::nullopt;
  size_t i = node_name.size() - 1;
  while (i > 0 && node_name[i - 1] >= '0' && node_name[i - 1] <= '9') --i;
  if (i == node_name.size() - 1 || i < 2 || node_name[i - 1] != '[') return std::nullopt;
  return node_name.substr(0, i - 1);
}

}  // namespace orvane::workflows
