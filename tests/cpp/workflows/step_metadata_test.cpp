// The step-metadata document: the strict writer, the lenient reader and the
// refusals with their texts.
#include "workflows/step_metadata.hpp"

#include <gtest/gtest.h>

namespace orvane::workflows {
namespace {

// A refused text records a failure and gives an empty map, so a following at() throws instead of
// reading the value of a failed result.
StepMetadataMap read(std::string_view text) {
  auto map = StepMetadata::deserialize_map(text);
  EXPECT_TRUE(map) << text << ": " << map.error();
  return map ? *map : StepMetadataMap{};
}

// The opposite of read: a text that is accepted records a failure and gives an empty string, which
// then matches no expected message.
std::string refusal(std::string_view text) {
  auto map = StepMetadata::deserialize_map(text);
  EXPECT_FALSE(map) << text << " was read";
  return map ? "" : map.error();
}

std::string write(const StepMetadataMap& map) {
  auto text = StepMetadata::serialize_map(map);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : "";
}

TEST(StepMetadataDocument, WritesCompactlyInFieldOrderLeavingAbsentFieldsOut) {
  EXPECT_EQ(write({}), "{}");
  EXPECT_EQ(write({{"a", StepMetadata{.task_name = "x"}}}), R"({"a":{"task_name":"x"}})");
  // Initialised by position with all fourteen fields, so reordering the struct's fields shifts
  // these values and changes the JSON below. INT64_MAX checks that the timeout is written as a
  // full integer, without rounding.
  StepMetadata all{"t",       "q",      "args", "kwargs", -1,    INT64_MAX, -2,
                   "fan_out", "fan_in", "cond", "gate",   "sub", "comp",    "cache"};
  EXPECT_EQ(write({{"n", all}}),
            R"({"n":{"task_name":"t","queue":"q","args_template":"args","kwargs_template":"kwargs",)"
            R"("max_retries":-1,"timeout_ms":9223372036854775807,"priority":-2,"fan_out":"fan_out",)"
            R"("fan_in":"fan_in","condition":"cond","gate":"gate","sub_workflow":"sub","compensate":"comp",)"
            R"("cache":"cache"}})");
  // Reading the text back compares the whole record, so a field that is written but not read fails
  // here.
  EXPECT_EQ(read(write({{"n", all}})).at("n"), all);
}

TEST(StepMetadataDocument, EscapesQuotesBackslashesAndControlsAndKeepsOtherTextAsIs) {
  const std::string odd = "q\"b\\t\tc\x01/\x7f\xc3\xa9";
  StepMetadataMap map{{odd, StepMetadata{.task_name = odd}}};
  const std::string text = write(map);
  EXPECT_EQ(text, "{\"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\":{\"task_name\":\"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\"}}");
  EXPECT_EQ(read(text), map);
}

TEST(StepMetadataDocument, ReadsLeniently) {
  // null is absent, and the key is not written back.
  auto m = read(R"({"a":{"task_name":"t","queue":null}})");
  EXPECT_EQ(m.at("a").queue, std::nullopt);
  EXPECT_EQ(write(m), R"({"a":{"task_name":"t"}})");
  // An unknown key is skipped and lost on the next write.
  EXPECT_EQ(write(read(R"({"a":{"retries":3,"task_name":"t"}})")), R"({"a":{"task_name":"t"}})");
  // A node given twice: the later record wins.
  EXPECT_EQ(read(R"({"a":{"task_name":"t1"},"a":{"task_name":"t2"}})").at("a").task_name, "t2");
  // The array form, in field order; missing later elements are absent.
  auto arr = read(R"( {"a":["t","q"]} )");
  EXPECT_EQ(arr.at("a"), (StepMetadata{.task_name = "t", .queue = "q"}));
  // The largest 64-bit value must come back exactly; a detour through a double would round it up
  // to 2 to the power 63, which no longer fits.
  EXPECT_EQ(read(R"({"a":{"task_name":"t","max_retries":-1,"timeout_ms":9223372036854775807}})").at("a").timeout_ms,
            INT64_MAX);
}

TEST(StepMetadataDocument, RefusesWithTheReadersTexts) {
  // A field given twice within one step is refused, although a node given twice is not. 2147483648
  // is one more than a 32-bit signed integer holds. A null is accepted for optional fields but not
  // for task_name, which every step must have.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":{"task_name":"t","queue":"x","queue":"y"}})", "duplicate field `queue`"},
      {R"({"a":{"queue":"q"}})", "missing field `task_name`"},
      {R"({"a":{"task_name":null}})", "invalid type: null, expected a string"},
      {R"({"a":{"task_name":"t","max_retries":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"a":{"task_name":"t","max_retries":1.5}})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"a":{"task_name":"t","queue":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"a":[]})", "invalid length 0, expected struct StepMetadata with 14 elements"},
      {R"({"a":"x"})", "invalid type: string \"x\", expected struct StepMetadata"},
      {"[]", "invalid type: sequence, expected a map"},
      {R"("x")", "invalid type: string \"x\", expected a map"},
      {"{} x", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    const std::string got = refusal(text);
    EXPECT_TRUE(got.starts_with(message)) << text << " -> " << got;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
  // Fifteen elements are more than the record has.
  EXPECT_FALSE(StepMetadata::deserialize_map(
      R"({"a":["t",null,null,null,null,null,null,null,null,null,null,null,null,null,null]})"));
}

TEST(StepMetadataDocument, WritingRefusesTextThatCouldNotBeReadBack) {
  // The byte 0xff never occurs in valid UTF-8. The writer refuses it rather than replacing it, and
  // its message names both the field and the node so the bad value can be found.
  auto text = StepMetadata::serialize_map({{"a", StepMetadata{.task_name = "t", .queue = std::string("\xff")}}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "queue of node string \"a\" is not valid UTF-8");
}

}  // namespace
}  // namespace orvane::workflows
