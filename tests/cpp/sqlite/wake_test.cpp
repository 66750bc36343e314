// The facade's wake-ups after SQLite enqueues, and the wake handle's buffer.
#include <mutex>
#include <tuple>

#include "fixture.hpp"

namespace orvane::testing {
namespace {

using Wake = std::tuple<std::optional<std::string>, std::string, int64_t>;

// The fixture keeps a log of the wakes the handle reports, each as a (namespace, queue, time)
// tuple in arrival order. The observer goes in after the base set-up and before the test body, so
// a test reads just the wakes its own enqueues caused.
class FacadeTest : public SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    sq().wake_handle().set_observer([this](const std::optional<std::string>& ns, const std::string& q, int64_t at) {
      std::lock_guard lock(mutex_);
      wakes_.emplace_back(ns, q, at);
    });
  }
  std::vector<Wake> wakes() {
    // The copy is made under the lock, so a test can inspect it while the observer may still
    // append.
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  std::mutex mutex_;
  std::vector<Wake> wakes_;
};

TEST_F(FacadeTest, ADueJobWakesAtOnceAndAFutureOneIsBuffered) {
  ASSERT_TRUE(st().enqueue({job()}));
  auto [times, due] = sq().wake_handle().drain();
  EXPECT_TRUE(due);
  EXPECT_TRUE(times.empty());
  // A zero timeout only polls. The permit left by the enqueue is still here after drain(), so
  // draining does not use it up.
  EXPECT_TRUE(sq().wake_handle().wait(std::chrono::milliseconds(0)));

  NewJob later = job();
  later.scheduled_at = now_ms() + 3600 * 1000;
  ASSERT_TRUE(st().enqueue({later}));
  auto [times2, due2] = sq().wake_handle().drain();
  // The first drain emptied the buffer, so only the run time one hour ahead is left, and a
  // buffered time turns the due flag off.
  ASSERT_EQ(times2.size(), 1u);
  EXPECT_EQ(times2[0], later.scheduled_at);
  EXPECT_FALSE(due2);
}

TEST_F(FacadeTest, ABatchWakesOncePerDueQueueInOrderThenPerFutureTime) {
  int64_t future = now_ms() + 60000;
  std::vector<NewJob> in = {job("b"), job("a"), job("a"), job("a")};
  NewJob f1 = job("a"), f2 = job("a");
  f1.scheduled_at = f2.scheduled_at = future;
  in.push_back(f1);
  in.push_back(f2);
  ASSERT_TRUE(st().enqueue_batch(in));
  auto w = wakes();
  // Six jobs give three wakes. The three due "a" jobs share one, "a" comes before "b" although "b"
  // was enqueued first, and the two jobs with the same future time share the last.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(std::get<1>(w[0]), "a");
  EXPECT_EQ(std::get<1>(w[1]), "b");
  EXPECT_EQ(std::get<1>(w[2]), "a");
  EXPECT_EQ(std::get<2>(w[2]), future);
}

TEST_F(FacadeTest, AUniqueEnqueueThatFindsAHolderStillWakes) {
  NewJob in = job();
  in.unique_key = "k";
  ASSERT_TRUE(st().enqueue_unique({in}));
  auto again = st().enqueue_unique({in});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->front().second);
  // The second call inserts nothing and hands back the holder, yet it adds a wake of its own.
  EXPECT_EQ(wakes().size(), 2u);
}

TEST_F(FacadeTest, AFailedEnqueueWakesNobody) {
  NewJob in = job();
  in.depends_on = {"missing"};
  EXPECT_FALSE(st().enqueue({in}));
  EXPECT_FALSE(st().enqueue_batch({in}));
  EXPECT_TRUE(wakes().empty());
}

TEST(WakeHandleTest, TheBufferKeepsAtMost1024TimesAndOnePermit) {
  storage::sqlite::SqliteWakeHandle h;
  // With now at 0 the times 1000 to 2099 are future ones, so each goes to the buffer, 76 more than
  // it holds.
  for (int i = 0; i < 1100; ++i) h.notify_or_defer(std::nullopt, "q", 1000 + i, 0);
  EXPECT_TRUE(h.wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(h.wait(std::chrono::milliseconds(0)));
  auto [times, due] = h.drain();
  EXPECT_EQ(times.size(), 1024u);
  EXPECT_FALSE(due);
  // An empty buffer reports due, so a drain without times still tells the caller to look for work.
  auto [none, due_when_empty] = h.drain();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(due_when_empty);
}

}  // namespace
}  // namespace orvane::testing
