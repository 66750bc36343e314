// Named locks: taking, extending by the holder only, releasing, reading and
// sweeping, with the lease moved by raw statements instead of waiting.
#include <atomic>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class LocksTest : public StorageTest {
 protected:
  // The default of 0 lies before any current clock reading, so the lock counts as expired at once.
  // The row itself stays, still naming its owner, until it is released, swept or taken over.
  void expire(const std::string& name, int64_t at = 0) const { backend().expire_lock(name, at); }
};

TEST_P(LocksTest, OnlyTheHolderExtendsAndTheAcquiredTimeStays) {
  // Read before the acquire, so it is a lower bound for the stored acquired_at.
  const int64_t before = now_ms();
  ASSERT_TRUE(*st().acquire_lock(std::nullopt, "l", "a", 1000));
  // One `*` opens the call's result and leaves an optional row, empty when there is no such lock;
  // a second `*` reaches the row itself.
  auto held = *st().get_lock_info(std::nullopt, "l");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->owner_id, "a");
  EXPECT_GE(held->acquired_at, before);
  // Exact equality holds only if both times come from one clock reading.
  EXPECT_EQ(held->expires_at, held->acquired_at + 1000);

  EXPECT_FALSE(*st().extend_lock(std::nullopt, "l", "b", 60000));
  // Comparing the whole row catches a refused extend that still touched the expiry or the owner.
  EXPECT_EQ(**st().get_lock_info(std::nullopt, "l"), *held) << "another owner's extend changed the row";
  EXPECT_FALSE(*st().extend_lock(std::nullopt, "none", "a", 60000));
  EXPECT_FALSE(*st().get_lock_info(std::nullopt, "none")) << "an extend of a missing lock created one";

  EXPECT_TRUE(*st().extend_lock(std::nullopt, "l", "a", 60000));
  auto extended = **st().get_lock_info(std::nullopt, "l");
  EXPECT_EQ(extended.acquired_at, held->acquired_at);
  // The new lease counts from the moment of the extend, which is not before the acquire: taken at
  // 5000 and extended at 5003, it ends at 65003, past the bound of 65000.
  EXPECT_GE(extended.expires_at, held->acquired_at + 60000);
}

TEST_P(LocksTest, AnExpiredButUnsweptLockIsShownAndItsOwnerCanExtendIt) {
  ASSERT_TRUE(*st().acquire_lock(std::nullopt, "l", "a", 60000));
  // A value other than the default, so reading 7 back shows the stored expiry is returned as it is
  // and expired rows are not filtered out.
  expire("l", 7);
  auto row = *st().get_lock_info(std::nullopt, "l");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->expires_at, 7);
  EXPECT_EQ(row->owner_id, "a");
  EXPECT_TRUE(*st().extend_lock(std::nullopt, "l", "a", 60000));
  // With the expiry still at 7, "b" would take the lock over; the refusal shows that the extend
  // moved it past the present.
  EXPECT_FALSE(*st().acquire_lock(std::nullopt, "l", "b", 60000)) << "the extended lock is live again";
}

TEST_P(LocksTest, ATakeOverOfAnExpiredLockShowsTheNewOwnerAndTime) {
  ASSERT_TRUE(*st().acquire_lock(std::nullopt, "l", "a", 60000));
  expire("l");
  const int64_t before = now_ms();
  ASSERT_TRUE(*st().acquire_lock(std::nullopt, "l", "b", 5000));
  auto row = **st().get_lock_info(std::nullopt, "l");
  EXPECT_EQ(row.lock_name, "l");
  EXPECT_EQ(row.owner_id, "b");
  EXPECT_GE(row.acquired_at, before);
  // The second lease is 5000 instead of 60000, so a takeover that kept the first lease's length
  // would fail here.
  EXPECT_EQ(row.expires_at, row.acquired_at + 5000);
  EXPECT_FALSE(*st().extend_lock(std::nullopt, "l", "a", 60000)) << "the former owner still extends";
}

TEST_P(LocksTest, OnlyTheHolderReleasesAndOnlyOnce) {
  ASSERT_TRUE(*st().acquire_lock(std::nullopt, "l", "a", 60000));
  EXPECT_FALSE(*st().release_lock(std::nullopt, "l", "b"));
  EXPECT_TRUE(*st().get_lock_info(std::nullopt, "l"));
  EXPECT_TRUE(*st().release_lock(std::nullopt, "l", "a"));
  // The first release removed the row, so a repeat by the same owner answers false, just as for a
  // name that was never locked.
  EXPECT_FALSE(*st().release_lock(std::nullopt, "l", "a"));
  EXPECT_FALSE(*st().get_lock_info(std::nullopt, "l"));
  EXPECT_FALSE(*st().release_lock(std::nullopt, "never", "a"));
  EXPECT_TRUE(*st().acquire_lock(std::nullopt, "l", "b", 60000)) << "a released lock is free";
}

TEST_P(LocksTest, TheSweepRemovesLocksExpiredAtOrBeforeItsTime) {
  EXPECT_EQ(*st().reap_expired_locks(now_ms()), 0u);
  for (const char* name : {"at", "after", "before"}) ASSERT_TRUE(*st().acquire_lock(std::nullopt, name, "o", 60000));
  expire("at", 1000);
  expire("after", 1001);
  expire("before", 999);
  // The cutoff is the argument, not the clock: 999 and 1000 go, while 1001 stays although it too
  // is long past in real time.
  EXPECT_EQ(*st().reap_expired_locks(1000), 2u);
  EXPECT_FALSE(*st().get_lock_info(std::nullopt, "at"));
  EXPECT_FALSE(*st().get_lock_info(std::nullopt, "before"));
  EXPECT_TRUE(*st().get_lock_info(std::nullopt, "after"));
}

TEST_P(LocksTest, ALockExpiringNowIsFree) {
  ASSERT_TRUE(*st().acquire_lock(std::nullopt, "l", "a", 60000));
  // The lease ends no later than the acquire's own clock reading.
  expire("l", now_ms());
  // If both clock readings fall in the same millisecond, the expiry equals now, so equality has to
  // count as expired.
  EXPECT_TRUE(*st().acquire_lock(std::nullopt, "l", "b", 60000));
}

// Takers on two handles race for one free lock: exactly one holds it.
TEST_P(LocksTest, RacingTakersFromTwoConnectionsHaveOneHolder) {
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  const Storage* handles[] = {&st(), &*other};
  for (int round = 0; round < 10; ++round) {
    const std::string name = "l" + std::to_string(round);
    if (round % 2 == 1) {  // odd rounds race over an expired row
      // Even rounds race to create a missing row, odd rounds to replace an expired one. The store
      // must pick a single winner in both cases.
      ASSERT_TRUE(*st().acquire_lock(std::nullopt, name, "old", 60000));
      expire(name);
    }
    std::atomic<int> wins{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      // `i` is copied because the loop changes it while the threads run. The rest is captured by
      // reference, which holds because the threads are joined before the round's variables go
      // away.
      threads.emplace_back([&, i] {
        auto r = handles[i % 2]->acquire_lock(std::nullopt, name, "o" + std::to_string(i), 60000);
        if (!r)
          ++errors;
        else if (*r)
          ++wins;
      });
    }
    for (auto& t : threads) t.join();
    // A loser must get a plain false; an error from contention between the two handles would fail
    // here even with one winner.
    EXPECT_EQ(errors.load(), 0) << round;
    EXPECT_EQ(wins.load(), 1) << round;
  }
}

// Regression: lock names ignored the namespace, so a queue of namespace "b"
// read and released the lock that namespace "a" held.
// The election of every namespace's workers: its holder extends it, anyone
// else is refused while it is held.
TEST_P(LocksTest, TheElectionLockIsExtendedByItsHolderAndRefusedToAnother) {
  EXPECT_TRUE(*st().acquire_or_extend_lock("orvane:retention", "s1", 300000));
  // The first call took the free lock; this one finds "s1" already holding it and must answer true
  // as well.
  EXPECT_TRUE(*st().acquire_or_extend_lock("orvane:retention", "s1", 300000));
  EXPECT_FALSE(*st().acquire_or_extend_lock("orvane:retention", "s2", 300000));
}

TEST_P(LocksTest, ALockOfOneNamespaceIsInvisibleToAnotherAndStoredApartWithoutOne) {
  const std::optional<std::string> a = "a", b = "b";
  ASSERT_TRUE(*st().acquire_lock(a, "l", "owner-a", 60000));
  EXPECT_FALSE(*st().get_lock_info(b, "l"));
  // The owner id is the real holder's, so only the difference in namespace can make this release
  // and the extend below fail.
  EXPECT_FALSE(*st().release_lock(b, "l", "owner-a"));
  EXPECT_FALSE(*st().extend_lock(b, "l", "owner-a", 60000));
  EXPECT_TRUE(*st().acquire_lock(b, "l", "owner-b", 60000)) << "b's lock of that name is its own";
  EXPECT_TRUE(*st().acquire_lock(std::nullopt, "l", "plain", 60000)) << "a store-wide lock of that name is another";

  auto mine = *st().get_lock_info(a, "l");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->lock_name, "l");
  EXPECT_EQ(mine->owner_id, "owner-a");
  // Without a namespace the name is used as given, so the stored form of a's lock can be read
  // directly. Changing how namespaced names are stored breaks this expectation.
  auto as_stored = *st().get_lock_info(std::nullopt, "ns:1:a:l");
  ASSERT_TRUE(as_stored) << "without a namespace a's lock is seen under its stored name";
  EXPECT_EQ(as_stored->owner_id, "owner-a");

  EXPECT_TRUE(*st().release_lock(a, "l", "owner-a"));
  // Releasing a's lock must leave the two others named "l" with their own owners.
  EXPECT_EQ((*st().get_lock_info(b, "l"))->owner_id, "owner-b");
  EXPECT_EQ((*st().get_lock_info(std::nullopt, "l"))->owner_id, "plain");
}

ORVANE_STORAGE_SUITE(LocksTest);

}  // namespace
}  // namespace orvane::storage::testing
