// Reader and writer of the step-metadata document. The field list below is
// the one declaration of the record's shape: names, order and kinds.
// Thread-safety: pure functions.
#include "workflows/step_metadata.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "core/json/is_utf8.hpp"

namespace orvane::workflows {
namespace {

using TextMember = std::optional<std::string> StepMetadata::*;
using OptI32 = std::optional<int32_t> StepMetadata::*;
using OptI64 = std::optional<int64_t> StepMetadata::*;

// Ties a field's JSON name to the StepMetadata member that holds it. The type of the member
// pointer selects how the field is written and read, so a member of a new type needs another
// variant alternative and a branch of its own in serialize_map().
struct OptionalField {
  std::string_view name;
  std::variant<TextMember, OptI32, OptI64> member;
};

// The optional fields in record order; task_name comes first of all.
const std::array<OptionalField, 13> kOptional = {{
    {"queue", &StepMetadata::queue},
    {"args_template", &StepMetadata::args_template},
    {"kwargs_template", &StepMetadata::kwargs_template},
    {"max_retries", &StepMetadata::max_retries},
    {"timeout_ms", &StepMetadata::timeout_ms},
    {"priority", &StepMetadata::priority},
    {"fan_out", &StepMetadata::fan_out},
    {"fan_in", &StepMetadata::fan_in},
    {"condition", &StepMetadata::condition},
    {"gate", &StepMetadata::gate},
    {"sub_workflow", &StepMetadata::sub_workflow},
    {"compensate", &StepMetadata::compensate},
    {"cache", &StepMetadata::cache},
}};

constexpr std::string_view kRecordName = "struct StepMetadata";

// The names by position in the record: task_name is 0 and kOptional[i] is i + 1, so queue is 1 and
// cache is 13. Built once, on the first call.
const std::array<std::string_view, 14>& field_names() {
  static const std::array<std::string_view, 14> names = [] {
    std::array<std::string_view, 14> n{};
    n[0] = "task_name";
    for (size_t i = 0; i < kOptional.size(); ++i) n[i + 1] = kOptional[i].name;
    return n;
  }();
  return names;
}

std::expected<void, std::string> check_text(std::string_view node, std::string_view field, std::string_view text) {
  if (json::is_utf8(text)) return {};
  return std::unexpected(fmt::format("{} of node {} is not valid UTF-8", field, json::describe(json::Value(node))));
}

}  // namespace

std::expected<std::string, std::string> StepMetadata::serialize_map(const StepMetadataMap& map) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [node, meta] : map) {
    // Checked before the name is used as a key; the message cannot quote a name that is itself
    // invalid text.
    if (!json::is_utf8(node)) return std::unexpected(std::string("a node name is not valid UTF-8"));
    if (auto st = check_text(node, "task_name", meta.task_name); !st) return std::unexpected(st.error());
    w.key(node).begin_object().field("task_name", meta.task_name);
    for (const OptionalField& f : kOptional) {
      if (const auto* text = std::get_if<TextMember>(&f.member)) {
        // The first star reads the member pointer out of the variant, and .* then applies it to
        // this record.
        const auto& v = meta.**text;
        if (!v) continue;
        if (auto st = check_text(node, f.name, *v); !st) return std::unexpected(st.error());
        w.field(f.name, *v);
      } else if (const auto* i32 = std::get_if<OptI32>(&f.member)) {
        // Tests presence, not value: a max_retries of 0 is written, an absent one is left out.
        if (const auto& v = meta.**i32) w.field(f.name, *v);
      } else if (const auto& v = meta.*std::get<OptI64>(f.member)) {
        w.field(f.name, *v);
      }
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

json::Ok StepMetadata::deserialize(const json::Value& value, StepMetadata& out) {
  // Clears whatever the caller's record held, so no value from an earlier use survives the read.
  out = StepMetadata{};
  json::Fields f(value, kRecordName, field_names());
  f.req(0, out.task_name);
  for (size_t i = 0; i < kOptional.size(); ++i) {
    // The index is shifted by one because task_name takes position 0: max_retries, at
    // kOptional[3], is read as field 4. The visit hands the reader a member of its exact type.
    std::visit([&](auto member) { f.dflt(i + 1, out.*member, std::nullopt); }, kOptional[i].member);
  }
  // Failures of the field reads above are reported here, not where they occur.
  return f.finish();
}

std::expected<StepMetadataMap, std::string> StepMetadata::deserialize_map(std::string_view text) {
  auto doc = json::parse_object(text, "a map");
  if (!doc) return std::unexpected(doc.error().text());
  StepMetadataMap map;
  for (const json::Member& m : doc->root().as_object()) {
    StepMetadata meta;
    // One bad record fails the whole document; the records read before it are discarded.
    if (auto st = deserialize(m.value, meta); !st) return std::unexpected(st.error().text());
    // A plain insert would keep the first record of a repeated node name; this replaces it with
    // the later one.
    map.insert_or_assign(m.key, std::move(meta));
  }
  return map;
}

}  // namespace orvane::workflows
