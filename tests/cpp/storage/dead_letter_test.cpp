// Dead letters and the other endings: a dead-letter move, a cancel and an
// expiry at claim time each end in the archive, and the counts follow.
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class EndingTest : public StorageTest {};

TEST_P(EndingTest, DeadLetterCancelAndExpiryEndInTheArchive) {
  Job dead = enqueue("q");
  Job cancelled = enqueue("q");
  Job pending = enqueue("other");
  // Only queue "q" is claimed, so two of the three jobs are now held by a worker while the one in
  // "other" stays unclaimed for the cancel_job step below.
  ASSERT_EQ(claim_all("q").size(), 2u);

  // The job as its worker holds it once claimed (Running).
  auto dl =
      st().move_to_dead_letter(*st().get_job(dead.id, std::nullopt).value(), "final failure", std::nullopt, false);
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(records(Family::DeadLetters, dead.id), 1);
  EXPECT_EQ(archived(dead.id, "status"), "4");
  EXPECT_EQ(archived(dead.id, "error"), "final failure");
  EXPECT_EQ(records(Family::Live, dead.id), 0);

  // This job is already claimed, yet the cancel still takes it straight to the archive. The call
  // gives no reason, and the archived error reads "cancelled by request".
  ASSERT_TRUE(st().mark_cancelled(cancelled.id, std::nullopt, std::nullopt));
  EXPECT_EQ(archived(cancelled.id, "status"), "5");
  EXPECT_EQ(archived(cancelled.id, "error"), "cancelled by request");
  EXPECT_TRUE(st().mark_cancelled(cancelled.id, std::nullopt, std::nullopt)) << "already archived: nothing to do";

  auto c = st().cancel_job(pending.id, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->first);
  EXPECT_EQ(archived(pending.id, "status"), "5");

  // Expired at claim time: in the expired list, archived, never claimed.
  NewJob nj = job("exp");
  // The job fell due 100 ms ago and expired 50 ms ago, so the claim finds it both ready to run and
  // too late. Were it scheduled in the future, the claim might pass it over without looking at its
  // expiry.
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
  // The last two numbers are the dead and cancelled totals. One job was dead-lettered; three ended
  // with status 5: the marked one, the one cancelled while pending and the expired one, because an
  // expiry is archived as a cancel.
  EXPECT_EQ(*stats, (QueueStats{0, 0, 0, 0, 1, 3}));
  auto by_queue = st().stats_all_queues(std::nullopt);
  ASSERT_TRUE(by_queue);
  // Queues "q", "other" and "exp" are all listed although none of them has a live job left, so the
  // archive feeds this count too.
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
    // The job was not claimed first. The move accepts it because the record passed in, fresh from
    // enqueue, still matches the stored job.
    ASSERT_TRUE(st().move_to_dead_letter(j, "final failure", std::nullopt, false));
    ASSERT_EQ(records(Family::DeadLetters, j.id), 1);
    EXPECT_EQ(backend().dead_letter_field(j.id, "topic"), c.topic) << c.notes.value_or("no notes");
    EXPECT_EQ(backend().dead_letter_field(j.id, "subscription_name"), c.subscription) << c.notes.value_or("no notes");
  }
}

TEST_P(EndingTest, AFailedJobMovesToOneDeadLetterAndTheArchiveAtOneInstant) {
  NewJob nj = job("mail", "send");
  nj.metadata = R"({"k":1})";
  Job j = enqueue(nj);
  ASSERT_EQ(claim_all("mail").size(), 1u);
  // Read before the move, so that failed_at has a lower bound that does not depend on how long the
  // move takes.
  const int64_t before = now_ms();
  auto running = st().get_job(j.id, std::nullopt);
  ASSERT_TRUE(running && *running);
  auto deps = st().move_to_dead_letter(**running, "boom", std::nullopt, false);
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_TRUE(deps->empty());
  ASSERT_EQ(records(Family::DeadLetters), 1);
  EXPECT_EQ(backend().dead_letter_field(j.id, "error"), "boom");
  // With no metadata passed to the move, the dead letter takes the job's own metadata and
  // job_metadata stays NULL. The shed test below shows the other arrangement.
  EXPECT_EQ(backend().dead_letter_field(j.id, "metadata"), R"({"k":1})");
  EXPECT_EQ(backend().dead_letter_field(j.id, "job_metadata"), "NULL");
  EXPECT_EQ(backend().dead_letter_field(j.id, "shed"), "0");
  const std::string failed_at = backend().dead_letter_field(j.id, "failed_at");
  EXPECT_GE(std::stoll(failed_at), before);
  EXPECT_EQ(archived(j.id, "status"), "4");
  EXPECT_EQ(archived(j.id, "completed_at"), failed_at) << "one instant for both";
  auto listed = st().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].origin_job_id, j.id) << "a first failure is its own origin";
  EXPECT_EQ((*listed)[0].dlq_retry_count, 0);
}

TEST_P(EndingTest, AShedJobKeepsItsOwnMetadataBesideTheMarker) {
  NewJob nj = job();
  // These two keys carry the history of a job that was dead-lettered before: two earlier retries,
  // and "first" as the job it all began with.
  nj.metadata = R"({"__dlq_retry_count":2,"__origin_job_id":"first"})";
  Job j = enqueue(nj);
  ASSERT_TRUE(st().move_to_dead_letter(j, "codel: shed", std::string(R"({"codel":true})"), true));
  // The marker passed to the move takes the metadata column, so the job's own text goes to
  // job_metadata. The archive keeps the job's own text and does not see the marker.
  EXPECT_EQ(backend().dead_letter_field(j.id, "metadata"), R"({"codel":true})");
  EXPECT_EQ(backend().dead_letter_field(j.id, "job_metadata"), *nj.metadata);
  EXPECT_EQ(backend().dead_letter_field(j.id, "shed"), "1");
  auto listed = st().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(listed && listed->size() == 1);
  // The count of 2 and the origin "first" come from the job's own metadata. Reading them from the
  // marker would lose both, since it holds neither key.
  EXPECT_EQ((*listed)[0].dlq_retry_count, 2);
  EXPECT_EQ((*listed)[0].origin_job_id, "first");
  EXPECT_EQ(archived(j.id, "metadata"), *nj.metadata);
}

// Regression: a move judged on a record the job has since left (it
// completed, or was retried into a new attempt) wrote a dead letter and
// archived the job as Dead; it writes nothing, and the caller that judged
// the job as it now is moves it.
TEST_P(EndingTest, AMoveOfAJobThatLeftTheStateTheCallerJudgedWritesNothing) {
  auto [j, epoch] = dispatched("w1");
  // A copy taken before the retry. It keeps the old status and retry count while the stored job
  // moves on to status 0 and retry_count 1, which makes the move below stale.
  const Job as_running = *st().get_job(j.id, std::nullopt).value();
  ASSERT_TRUE(st().schedule_retry(j.id, now_ms() + 60'000, std::nullopt));
  auto late = st().move_to_dead_letter(as_running, "late failure", std::nullopt, false, std::nullopt,
                                       FailedAttempt{0, "late failure", std::nullopt});
  // A stale move is a success with an empty list, just as a real move of a job without dependents
  // is. The result alone cannot tell them apart, so the tables are checked.
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->empty());
  EXPECT_EQ(records(Family::DeadLetters), 0);
  EXPECT_EQ(records(Family::Errors, j.id), 0) << "the attempt's error goes with the move";
  EXPECT_EQ(live(j.id, "status"), "0");
  EXPECT_EQ(live(j.id, "retry_count"), "1");
  // The caller that judged the Pending job sheds it.
  const Job as_pending = *st().get_job(j.id, std::nullopt).value();
  ASSERT_TRUE(st().move_to_dead_letter(as_pending, "shed", std::string(R"({"shed":"rate_limit"})"), true));
  EXPECT_EQ(records(Family::DeadLetters), 1);
  EXPECT_EQ(records(Family::Live), 0);

  Job done = enqueue("done-q");
  ASSERT_EQ(claim_all("done-q").size(), 1u);
  const Job done_running = *st().get_job(done.id, std::nullopt).value();
  ASSERT_TRUE(st().complete_job(done.id, std::nullopt, std::nullopt));
  auto gone = st().move_to_dead_letter(done_running, "boom", std::nullopt, false);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->empty());
  // The one dead letter is still that of the job shed above. The completed job added none and
  // keeps its archived status 2.
  EXPECT_EQ(records(Family::DeadLetters), 1);
  EXPECT_EQ(archived(done.id, "status"), "2");
}

// Regression: two racing moves of one job each wrote a dead letter.
TEST_P(EndingTest, OfTwoRacingMovesOfOneJobExactlyOneWrites) {
  // Repeated because a single round may happen to run the two moves one after the other. Each
  // round ends with its job archived, so the next claim again finds exactly one job.
  for (int round = 0; round < 20; ++round) {
    Job j = enqueue();
    ASSERT_EQ(claim_all().size(), 1u);
    const Job running = *st().get_job(j.id, std::nullopt).value();
    // Both threads pass the same snapshot, so each move is valid when judged alone. Both must
    // report success, the loser included, although it writes nothing.
    std::thread a([&] { ASSERT_TRUE(st().move_to_dead_letter(running, "a", std::nullopt, false)); });
    std::thread b([&] { ASSERT_TRUE(st().move_to_dead_letter(running, "b", std::nullopt, false)); });
    a.join();
    b.join();
    // Dead letters pile up over the rounds: one after round 0, twenty after round 19. A double
    // write in any round puts the count one too high.
    ASSERT_EQ(records(Family::DeadLetters), round + 1) << "round " << round;
    // The error text "a" or "b" shows which move wrote a record. Different texts would mean that
    // one move wrote the dead letter and the other the archive.
    EXPECT_EQ(archived(j.id, "error"), backend().dead_letter_field(j.id, "error"))
        << "round " << round << ": the archive and the dead letter are one move's";
  }
}

ORVANE_STORAGE_SUITE(EndingTest);

}  // namespace
}  // namespace orvane::storage::testing
