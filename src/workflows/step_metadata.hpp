// The step-metadata document of a workflow definition: one JSON object that
// maps each node name to the settings of the job that runs the step and the
// hints the Python workflow tracker keeps with the definition.
//
// Read leniently (members in any order, unknown members skipped, null and
// absent optional members alike, a record also as an array in field order, a
// node name given twice: the later record wins) and written strictly
// (compact, fields in declaration order, absent ones left out). The stores
// always write the writer's output, never the caller's text.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/json.hpp"

namespace orvane::workflows {

struct StepMetadata;
using StepMetadataMap = std::unordered_map<std::string, StepMetadata>;

struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::optional<int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;

  bool operator==(const StepMetadata&) const = default;

  // The compact document of `map`, keys in the map's own order. Refuses text
  // that is not UTF-8 (it could not be read back as written) with a message
  // naming the node.
  static std::expected<std::string, std::string> serialize_map(const StepMetadataMap& map);
  // The map of a document, or the reader's text ("<message> at line L
  // column C").
  static std::expected<StepMetadataMap, std::string> deserialize_map(std::string_view text);
  // One record from its object or array form.
  static json::Ok deserialize(const json::Value& value, StepMetadata& out);
};

}  // namespace orvane::workflows
