// The new job row and the reserved keys of notes and metadata.
#include "core/records/new_job_row.hpp"

#include <gtest/gtest.h>

namespace orvane::storage {
namespace {

// A pair is found only when the text is a JSON object with strings under both keys; half a pair
// counts as none. Notes are free text, so plain or empty ones are no error.
TEST(TopicSubscription, BothStringsOrNothing) {
  struct Case {
    std::optional<std::string> notes;
    bool found;
  } cases[] = {
      {R"({"topic":"orders","subscription":"billing","x":1})", true},
      {R"({"topic":"orders"})", false},
      {R"({"topic":"orders","subscription":7})", false},
      {R"({"topic":null,"subscription":"s"})", false},
      {R"(["topic","subscription"])", false},
      {"plain text notes", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes.value_or("<none>"));
    // Despite the function's name, what it is given here is the job's notes.
    auto got = metadata_topic_subscription(c.notes);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(got->first, "orders");
      EXPECT_EQ(got->second, "billing");
    }
  }
}

TEST(NewJobRowColumns, BorrowsTheJobAndWritesCancelAsZero) {
  Job j = Job::create(NewJob{.queue = "q", .task_name = "t", .payload = {9}, .priority = 3});
  j.cancel_requested = true;  // a stale flag never reaches a new row
  j.notes = R"({"topic":"orders","subscription":"billing"})";
  const auto topic = metadata_topic_subscription(j.notes);
  const NewJobRow row = new_job_row(j, topic);
  // Equal pointers show that the row views the job's own string, so the job must outlive the row
  // and keep its id unchanged meanwhile.
  EXPECT_EQ(row.id.data(), j.id.data()) << "borrowed, not copied";
  EXPECT_EQ(row.queue, "q");
  EXPECT_EQ(row.status, 0);
  EXPECT_EQ(row.priority, 3);
  EXPECT_EQ(row.payload.size(), 1u);
  EXPECT_EQ(row.cancel_requested, 0);
  EXPECT_EQ(row.topic, "orders");
  EXPECT_EQ(row.subscription_name, "billing");
  EXPECT_EQ(row.unique_key, std::nullopt);

  j.notes = R"({"topic":"orders"})";
  // A topic without its subscription leaves both columns empty.
  const NewJobRow bare = new_job_row(j, metadata_topic_subscription(j.notes));
  EXPECT_EQ(bare.topic, std::nullopt);
  EXPECT_EQ(bare.subscription_name, std::nullopt);

  // Any number other than 0 reads as true, negative ones included.
  EXPECT_TRUE(flag_from_column(2));
  EXPECT_TRUE(flag_from_column(-1));
  EXPECT_FALSE(flag_from_column(0));
}

// A non-empty preferred id replaces what is there; otherwise a non-empty string already present
// stays; otherwise the fallback is written. An empty preferred id counts as none, which is why
// "kept" survives it, and an empty or numeric present value gives way to "fb".
TEST(StampOrigin, PreferredThenPresentThenFallback) {
  struct Case {
    const char* metadata;
    std::optional<std::string> preferred;
    const char* want;
  } cases[] = {
      {R"({"__origin_job_id":"kept","a":1})", std::nullopt, R"({"__origin_job_id":"kept","a":1})"},
      {R"({"__origin_job_id":"kept"})", "", R"({"__origin_job_id":"kept"})"},
      {R"({"__origin_job_id":"kept"})", "pref", R"({"__origin_job_id":"pref"})"},
      {R"({"__origin_job_id":""})", std::nullopt, R"({"__origin_job_id":"fb"})"},
      {R"({"__origin_job_id":5})", "", R"({"__origin_job_id":"fb"})"},
      {R"({"a":1})", std::nullopt, R"({"a":1,"__origin_job_id":"fb"})"},
      {"{}", "pref", R"({"__origin_job_id":"pref"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    auto doc = json::parse_object(c.metadata);
    ASSERT_TRUE(doc);
    json::Value v = std::move(*doc).take();
    stamp_origin_job_id(v, c.preferred, "fb");
    // Comparing the text also checks key order: a newly added key goes after the existing ones.
    EXPECT_EQ(v.dump(), c.want);
  }
}

}  // namespace
}  // namespace orvane::storage
