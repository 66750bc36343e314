// Loading a submitted graph: the four refusals in the order they are
// checked, the steps in topological order with their predecessors, and the
// job ids a step's job depends on.
#include "workflows/definition_dag.hpp"

#include <gtest/gtest.h>

#include "graph/dag.hpp"

namespace orvane::workflows {
namespace {

// Copies the characters one for one with no check, so malformed sequences reach the code under
// test unchanged.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Gives the error message, or "ok" when the load succeeds, so that an unexpected success appears
// as a plain text mismatch. It also checks that the failure carries the Serialization code,
// whichever stage refused.
std::string load_error(std::string_view text) {
  auto steps = load_definition_dag(bytes(text));
  if (steps) return "ok";
  EXPECT_EQ(steps.error().code(), ErrorCode::Serialization);
  return steps.error().message();
}

// The index is where the bad sequence starts, and the length covers the bytes that were still a
// valid beginning. In "x\xe2\x82(" the sequence starts at 1 and two bytes fit before the bracket
// breaks it, hence 2 bytes from index 1. Input that ends inside a sequence is called incomplete
// instead and has no length.
TEST(Utf8Error, DescribesTheFirstBadSequence) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f", "incomplete utf-8 byte sequence from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes that can't be printed, which keeps the trace of a failing
    // case readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8_error(bytes(c.text)), c.want);
  }
}

// The positions in the messages can be counted from the inputs. The text before the stray \xc3 is
// nine bytes long, so it sits at index 9, and {"nodes":[]} ends at column 12, where the missing
// field is noticed. In the cycle case a -> b is accepted first, so b -> a is the edge refused.
TEST(LoadDefinitionDag, RefusesAtTheFirstStageThatFails) {
  struct Case {
    const char* what;
    std::string_view text;
    const char* want;
  } cases[] = {
      {"not UTF-8", "\xff",
       "serialization error: workflow DAG is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      // Not UTF-8 wins even over a document that would not read.
      {"not UTF-8 and not a document", "{\"nodes\":\xc3",
       "serialization error: workflow DAG is not valid UTF-8: incomplete utf-8 byte sequence from index 9"},
      {"not a document", R"({"nodes":[]})",
       "serialization error: failed to deserialize workflow DAG: missing field `edges` at line 1 column 12"},
      {"edge to a missing node", R"({"nodes":[{"name":"a"}],"edges":[{"from":"a","to":"x","weight":1.0}]})",
       "serialization error: failed to build DAG: Node not found: x"},
      {"repeated node", R"({"nodes":[{"name":"a"},{"name":"a"}],"edges":[]})",
       "serialization error: failed to build DAG: Duplicate node: a"},
      {"cycle",
       R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1.0},{"from":"b","to":"a","weight":1.0}]})",
       "serialization error: failed to build DAG: Cycle detected: Edge b -> a would create a cycle: a -> b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_error(c.text), c.want);
  }
}

TEST(LoadDefinitionDag, GivesTheStepsInOrderWithTheirPredecessors) {
  graph::Dag dag;
  ASSERT_TRUE(dag.add_node("a"));
  ASSERT_TRUE(dag.add_node("b"));
  ASSERT_TRUE(dag.add_edge("a", "b"));
  // The document comes from the graph's own serializer, so this also checks that the loader reads
  // what Dag writes.
  auto doc = dag.serialize();
  ASSERT_TRUE(doc);
  auto steps = load_definition_dag(bytes(*doc));
  ASSERT_TRUE(steps) << steps.error().message();
  EXPECT_EQ(*steps, (std::vector<OrderedStep>{{"a", {}}, {"b", {"a"}}}));

  auto empty = load_definition_dag(bytes(R"({"nodes":[],"edges":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Predecessors keep the document's edge order, one entry per edge.
  auto repeated = load_definition_dag(bytes(
      R"({"nodes":[{"name":"z"},{"name":"b"},{"name":"a"}],
          "edges":[{"from":"z","to":"a","weight":1},{"from":"b","to":"a","weight":1},{"from":"z","to":"a","weight":1}]})"));
  ASSERT_TRUE(repeated) << repeated.error().message();
  // Both b and z are free to go first, and b comes out ahead although the document lists z before
  // it. Step a follows both and names z twice, once for each of its two edges.
  EXPECT_EQ(*repeated, (std::vector<OrderedStep>{{"b", {}}, {"z", {}}, {"a", {"z", "b", "z"}}}));
}

TEST(CollectPredecessorJobIds, SkipsDeferredAndCacheHitsAndKeepsRepeats) {
  const std::unordered_set<std::string> deferred{"later"};
  const std::unordered_map<std::string, std::string> cache_hits{{"cached", "h1"}};
  const std::unordered_map<std::string, std::string> job_ids{{"a", "job-a"}, {"b", "job-b"}};
  const SubmissionState state{deferred, cache_hits, job_ids};

  // Of the five predecessors, "later" is deferred and "cached" is a cache hit, so neither adds an
  // id. The remaining a, b, a map to three ids in that order, with the repeat kept.
  auto ids = collect_predecessor_job_ids({"s", {"a", "later", "b", "cached", "a"}}, state);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"job-a", "job-b", "job-a"}));

  // When every predecessor is skipped the result is an empty list, not an error.
  auto none = collect_predecessor_job_ids({"s", {"later", "cached"}}, state);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // "ghost" is in none of the three collections, so it counts as an error and not as a skip. The
  // ids known for a and b are not returned as a partial list.
  auto missing = collect_predecessor_job_ids({"s", {"a", "ghost", "b"}}, state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "predecessor 'ghost' of step 's' has no job id");
}

}  // namespace
}  // namespace orvane::workflows
