// The Redis workflow hashes read back: the strict decimal numbers with their
// reasons, optional fields present but empty, unknown names read as pending,
// the reply forms of HGETALL, and a record that lacks a required field.
#include "workflows/redis_documents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace orvane::workflows::redis_documents {
namespace {

using storage::RedisValue;

// Each row is parsed at both widths, and an empty optional means that width must refuse the text.
// 2147483648 is one past the int32 maximum, so it passes as i64 and fails as i32, while
// -2147483648 is exactly the int32 minimum and fits both.
TEST(RedisDocuments, NumbersAreStrictDecimalWithinTheirType) {
  const struct {
    std::string_view text;
    std::optional<int64_t> i64;
    std::optional<int32_t> i32;
    std::string_view reason;  // when refused
  } cases[] = {
      {"5", 5, 5, ""},
      {"+5", 5, 5, ""},
      {"-0", 0, 0, ""},
      {"2147483648", 2147483648, std::nullopt, "number too large to fit in target type"},
      {"-2147483648", -2147483648LL, std::numeric_limits<int32_t>::min(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt,
       "number too small to fit in target type"},
      {"9223372036854775808", std::nullopt, std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
      {" 5", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"5 ", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"+-5", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto wide = parse_i64(c.text);
    auto narrow = parse_i32(c.text);
    // The ASSERT leaves the test before a refused result could be dereferenced, so a failing row
    // also ends the rows after it.
    if (c.i64) {
      ASSERT_TRUE(wide) << wide.error().message();
      EXPECT_EQ(*wide, *c.i64);
    } else {
      ASSERT_FALSE(wide);
      EXPECT_EQ(wide.error().message(), fmt::format("serialization error: invalid i64 '{}': {}", c.text, c.reason));
    }
    if (c.i32) {
      ASSERT_TRUE(narrow) << narrow.error().message();
      EXPECT_EQ(*narrow, *c.i32);
    } else {
      ASSERT_FALSE(narrow);
      // Only the prefix is compared here; the full reason is checked on the i64 side, for rows
      // that i64 refuses too.
      EXPECT_TRUE(narrow.error().message().starts_with(fmt::format("serialization error: invalid i32 '{}': ", c.text)))
          << narrow.error().message();
    }
  }
}

RedisValue text(std::string t) { return RedisValue{.kind = RedisValue::Kind::String, .text = std::move(t)}; }

// Builds the flat reply form in which names and values alternate. Nothing here requires an even
// count, which the odd-element case relies on.
RedisValue hash(std::initializer_list<std::string> flat) {
  RedisValue v{.kind = RedisValue::Kind::Array};
  for (const auto& t : flat) v.elements.push_back(text(t));
  return v;
}

TEST(RedisDocuments, AnHgetallReplyBecomesItsFieldsAndOtherRepliesAreRefused) {
  // A default-constructed reply and an empty array both give an empty map, not an error.
  EXPECT_TRUE(hash_reply_to_map(RedisValue{}).value().empty());
  EXPECT_TRUE(hash_reply_to_map(hash({})).value().empty());
  // A field named twice keeps its later value; an odd last element is ignored.
  const FieldMap m = hash_reply_to_map(hash({"a", "1", "b", "2", "a", "3", "odd"})).value();
  // The pairs are (a, 1), (b, 2) and (a, 3), so "a" ends as 3 and "odd" has no value to pair with.
  EXPECT_EQ(m, (FieldMap{{"a", "3"}, {"b", "2"}}));
  auto refused = hash_reply_to_map(RedisValue{.kind = RedisValue::Kind::Integer, .integer = 4});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("serialization error: unexpected HASH reply: "));
  // The byte 0xff cannot occur in UTF-8, and one such field name refuses the whole reply instead
  // of being dropped.
  EXPECT_FALSE(hash_reply_to_map(hash({"\xff", "x"})));
}

TEST(RedisDocuments, ARunHashReadsPresentEmptyFieldsAsValuesAndUnknownStatesAsPending) {
  // The valid baseline that the broken rows below start from. "archived" names no state, and the
  // last two fields must not make the read fail.
  FieldMap run = {{"id", "r"},    {"definition_id", "d"}, {"state", "archived"},    {"created_at", "7"},
                  {"params", ""}, {"started_at", "+5"},   {"namespace", "ignored"}, {"extra", "ignored"}};
  auto r = read_run(run);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->params, "");
  EXPECT_EQ(r->state, WorkflowRunState::Pending);
  EXPECT_EQ(r->started_at, 5);
  EXPECT_EQ(r->completed_at, std::nullopt);

  // Each row changes one field of a fresh copy, so the message can only come from that field. An
  // optional number may be absent, but present and empty it is an error, unlike the empty params
  // above.
  const struct {
    std::string field;
    std::optional<std::string> value;  // none: removed
    std::string want;
  } broken[] = {
      {"created_at", std::nullopt, "serialization error: missing field 'created_at'"},
      {"id", std::nullopt, "serialization error: missing field 'id'"},
      {"started_at", "", "serialization error: invalid i64 '': cannot parse integer from empty string"},
      {"started_at", " 5", "serialization error: invalid i64 ' 5': invalid digit found in string"},
  };
  for (const auto& b : broken) {
    FieldMap m = run;
    if (b.value) {
      m[b.field] = *b.value;
    } else {
      m.erase(b.field);
    }
    auto read = read_run(m);
    ASSERT_FALSE(read) << b.field;
    EXPECT_EQ(read.error().message(), b.want);
  }
  // 0xc3 opens a two-byte UTF-8 sequence that never ends, so the text is malformed. This changes
  // the baseline itself and therefore comes last.
  run["error"] = "\xc3";
  EXPECT_FALSE(read_run(run));
}

TEST(RedisDocuments, EveryRecordWrittenReadsBackAsItWas) {
  WorkflowNode n{.id = "n",
                 .run_id = "r",
                 .node_name = "a:b",
                 .status = WorkflowNodeStatus::CacheHit,
                 .fan_out_count = -3,
                 .compensation_completed_at = std::numeric_limits<int64_t>::min()};
  FieldMap fields;
  for (auto& [k, v] : node_fields(n)) fields[k] = v;
  EXPECT_FALSE(fields.contains("job_id"));  // absent stays absent, never ""
  EXPECT_EQ(read_node(fields).value(), n);

  WorkflowRun r{.id = "r",
                .definition_id = "d",
                .params = "",
                .state = WorkflowRunState::CompensationFailed,
                .created_at = -1,
                .tracestate = "k=v"};
  // Emptied so that a name both records use, such as "id", cannot stand in for one the run's
  // writer left out.
  fields.clear();
  for (auto& [k, v] : run_fields(r, "ns")) fields[k] = v;
  EXPECT_EQ(fields.at("namespace"), "ns");
  EXPECT_EQ(read_run(fields).value(), r);
  // Collects into a map of its own, since `fields` already holds a namespace. Without a scope the
  // field must be missing altogether, not empty.
  EXPECT_FALSE([&] {
    FieldMap unscoped;
    for (auto& [k, v] : run_fields(r, std::nullopt)) unscoped[k] = v;
    return unscoped.contains("namespace");
  }());

  // The dag bytes include a NUL and 0xff, so the round trip fails if they are cut at the NUL or
  // must be valid UTF-8 as they stand.
  WorkflowDefinition d{.id = "d",
                       .name = "flow",
                       .version = std::numeric_limits<int32_t>::min(),
                       .dag_data = {0, 0xff, '{'},
                       .created_at = 3};
  fields.clear();
  for (auto& [k, v] : definition_fields(d, "{}")) fields[k] = v;
  EXPECT_EQ(read_definition(fields).value(), d);
}

}  // namespace
}  // namespace orvane::workflows::redis_documents
