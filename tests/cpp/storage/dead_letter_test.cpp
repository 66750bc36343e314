// Dead letters and the other endings: a dead-letter move, a cancel and an
// expiry at claim time each end in the archive, and the counts follow.
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class EndingTest : public StorageTest {};

TEST_P(EndingTest, DeadLetterCancelAndExpiryEndInTheArchive) {
  Job dead = enqueue("q");
  Job cancelled = enqueue("q");
  Job pending = enqueue("other");
  ASSERT_EQ(claim_all("q").size(), 2u);

  // The job as its worker holds it once claimed (Running).
  auto dl =
      st().move_to_dead_letter(*st().get_job(dead.id, std::nullopt).value(), "final failure", std::nullopt, false);
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(records(Family::DeadLetters, dead.id), 1);
  EXPECT_EQ(archived(dead.id, "status"), "4");
  EXPECT_EQ(archived(dead.id, "error"), "final failure");
  EXPECT_EQ(records(Family::Live, dead.id), 0);

  ASSERT_TRUE(st().mark_cancelled(cancelled.id, std::nullopt));
  EXPECT_EQ(archived(cancelled.id, "status"), "5");
  EXPECT_EQ(archived(cancelled.id, "error"), "cancelled by request");
  EXPECT_TRUE(st().mark_cancelled(cancelled.id, std::nullopt)) << "already archived: nothing to do";

  auto c = st().cancel_job(pending.id, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->first);
  EXPECT_EQ(archived(pending.id, "status"), "5");

  // Expired at claim time: in the expired list, archived, never claimed.
  NewJob nj = job("exp");
  nj.scheduled_at = now_ms() - 100;
  nj.expires_at = now_ms() - 50;
  auto expiring = std::optional<Job>(enqueue(nj));
  auto outcome = st().claim_batch({"exp"}, now_ms(), std::nullopt, 10, {});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->claimed.empty());
  ASSERT_EQ(outcome->expired.size(), 1u);
  EXPECT_EQ(archived(expiring->id, "error"), "expired before execution");
  EXPECT_EQ(archived(expiring->id, "status"), "5");

  auto stats = st().stats(std::nullopt);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (QueueStats{0, 0, 0, 0, 1, 3}));
  auto by_queue = st().stats_all_queues(std::nullopt);
  ASSERT_TRUE(by_queue);
  EXPECT_EQ(by_queue->size(), 3u);
  EXPECT_EQ(by_queue->at("q").dead, 1);
}

TEST_P(EndingTest, ADeadLetterTakesItsTopicFromTheJobsNotesNeverItsMetadata) {
  struct Case {
    std::optional<std::string> notes, metadata;
    std::string topic, subscription;
  } cases[] = {
      {R"({"topic":"t","subscription":"s"})", R"({"topic":"m","subscription":"n"})", "t", "s"},
      {std::nullopt, R"({"topic":"m","subscription":"n"})", "NULL", "NULL"},
  };
  for (const Case& c : cases) {
    NewJob nj = job("q");
    nj.notes = c.notes;
    nj.metadata = c.metadata;
    Job j = enqueue(nj);
    ASSERT_TRUE(st().move_to_dead_letter(j, "final failure", std::nullopt, false));
    ASSERT_EQ(records(Family::DeadLetters, j.id), 1);
    EXPECT_EQ(backend().dead_letter_field(j.id, "topic"), c.topic) << c.notes.value_or("no notes");
    EXPECT_EQ(backend().dead_letter_field(j.id, "subscription_name"), c.subscription) << c.notes.value_or("no notes");
  }
}

ORVANE_STORAGE_SUITE(EndingTest);

}  // namespace
}  // namespace orvane::storage::testing
