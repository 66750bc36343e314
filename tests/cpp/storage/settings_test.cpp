// The settings store: reads, upserts, listing, deletes and the two
// compare-and-set forms, with races between two handles on one store.
#include <atomic>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// Checks the key-value settings of a storage handle, first one call at a time and then with
// threads racing on two handles. Answers come wrapped in a result, so a refused compare-and-set is
// a successful call that holds false, and the tests keep that apart from a call that failed. After
// a write, the tests read the key back or count the stored records, so a wrong return value and a
// wrong row both show. The closing tests cover a contract floor kept under a settings key and job
// counts per namespace.
class SettingsTest : public StorageTest {};

TEST_P(SettingsTest, ASettingIsReadWrittenListedAndDeleted) {
  EXPECT_EQ(*st().get_setting("k"), std::nullopt);
  EXPECT_TRUE(st().list_settings()->empty());
  ASSERT_TRUE(st().set_setting("k", "one"));
  ASSERT_TRUE(st().set_setting("k", "two"));
  ASSERT_TRUE(st().set_setting("empty", ""));
  EXPECT_EQ(*st().get_setting("k"), "two");
  EXPECT_EQ(*st().get_setting("empty"), "") << "an empty value is a value";
  EXPECT_EQ(records(Family::Settings, "k"), 1);
  EXPECT_EQ(*st().list_settings(), (std::map<std::string, std::string>{{"empty", ""}, {"k", "two"}}));
  // Delete reports whether a row was there, so the same call answers true once and false when
  // repeated.
  EXPECT_TRUE(*st().delete_setting("k"));
  EXPECT_FALSE(*st().delete_setting("k"));
  EXPECT_EQ(*st().get_setting("k"), std::nullopt);
}

TEST_P(SettingsTest, KeysAndValuesAreBoundNotSpliced) {
  // The quotes, percent sign and newline would break or alter a statement built by joining text,
  // and the value closes a string literal early.
  const std::string key = "it's 100% \"quoted\"\n";
  const std::string value = "'); DROP TABLE dashboard_settings; --";
  ASSERT_TRUE(st().set_setting(key, value));
  EXPECT_EQ(*st().get_setting(key), value);
  // Here the stored value also travels as the expectation, a third place where text could be
  // spliced.
  EXPECT_TRUE(*st().set_setting_if(key, value, "next"));
  EXPECT_EQ(*st().get_setting(key), "next");
}

TEST_P(SettingsTest, CompareAndSetWritesOnlyWhenTheStoredStateMatches) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    // No value means the key must be unset, while "" means empty text must be stored; the last
    // four cases keep the two apart.
    std::optional<std::string> expected;
    bool written;
  } cases[] = {
      {"absence expected, key unset", std::nullopt, std::nullopt, true},
      {"absence expected, key set to the new value", "new", std::nullopt, false},
      {"value expected, key unset", std::nullopt, "old", false},
      {"value expected, another value stored", "other", "old", false},
      {"value expected and stored", "old", "old", true},
      {"empty text expected, key unset", std::nullopt, "", false},
      {"empty text expected and stored", "", "", true},
      {"empty text expected, another value stored", "old", "", false},
      {"absence expected, empty text stored", "", std::nullopt, false},
  };
  // Where the store keeps write times, a refused write must not move them.
  const bool timed = backend().has(Capability::SettingWriteTimes);
  for (const Case& c : cases) {
    // Without a new store, the "new" written by the first case would still be there when a later
    // case expects the key unset.
    fresh_store();
    if (c.stored) {
      ASSERT_TRUE(st().set_setting("k", *c.stored));
      // 5 is a marker no real write would leave, so reading it back proves the refused call did
      // not touch the row.
      if (timed) exec("UPDATE dashboard_settings SET updated_at = 5");
    }
    auto wrote = st().set_setting_if("k", c.expected, "new");
    ASSERT_TRUE(wrote) << c.name << ": " << wrote.error().message();
    EXPECT_EQ(*wrote, c.written) << c.name;
    // For a refused write on an unset key this compares with no value, so the refusal must not
    // have created the key.
    EXPECT_EQ(*st().get_setting("k"), c.written ? std::optional<std::string>("new") : c.stored) << c.name;
    if (timed && !c.written && c.stored) {
      EXPECT_EQ(text("SELECT updated_at FROM dashboard_settings"), "5") << c.name << ": a lost write moved the time";
    }
    EXPECT_LE(records(Family::Settings), 1) << c.name;
  }
}

// Writers on two handles (connections of their own) race with one
// expectation: exactly one wins each round and its value is the one stored.
TEST_P(SettingsTest, RacingCompareAndSetsFromTwoConnectionsHaveOneWinner) {
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  const Storage* handles[] = {&st(), &*other};
  constexpr int kWriters = 8;
  for (int round = 0; round < 10; ++round) {
    const std::string key = "k" + std::to_string(round);
    // Even rounds race on creating the key, odd ones on replacing "seed".
    std::optional<std::string> expected;
    if (round % 2 == 1) {
      ASSERT_TRUE(st().set_setting(key, "seed"));
      expected = "seed";
    }
    std::atomic<int> wins{0};
    std::atomic<int> errors{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        // Four writers share each handle, so they race within one handle as well as across both.
        // Their values differ from each other and from "seed", so once one has won, no later
        // expectation can match.
        auto r = handles[i % 2]->set_setting_if(key, expected, "w" + std::to_string(i));
        if (!r) {
          ++errors;
        } else if (*r) {
          ++wins;
          winner = i;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0) << round;
    // This must stop the test before the next check, since winner names the stored value only when
    // exactly one thread set it.
    ASSERT_EQ(wins.load(), 1) << round;
    EXPECT_EQ(*st().get_setting(key), "w" + std::to_string(winner.load())) << round;
  }
}

TEST_P(SettingsTest, TheContractCheckReadsTheStoredFloor) {
  EXPECT_TRUE(st().check_contract());
  ASSERT_TRUE(st().set_setting("contract:min_sdk", "999999"));
  auto checked = st().check_contract();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), ErrorCode::ContractTooOld);
}

TEST_P(SettingsTest, TheNamespaceJobCountCountsOneStatusOfOneNamespace) {
  for (int i = 0; i < 3; ++i) enqueue("q", {}, "acme");
  enqueue("q");
  enqueue("q", {}, "other");
  // The three claimed jobs move to status 1 and the two added afterwards stay at 0, hence 3 and 2
  // below. The jobs without a namespace and of "other" also wait in this queue; counting them
  // would give 4 instead of 2.
  ASSERT_EQ(claim_all("q", "acme").size(), 3u);
  enqueue("q", {}, "acme");
  enqueue("q", {}, "acme");
  EXPECT_EQ(*st().count_namespace_jobs(std::string("acme"), 0), 2);
  EXPECT_EQ(*st().count_namespace_jobs(std::string("acme"), 1), 3);
  EXPECT_EQ(*st().count_namespace_jobs(std::string("nobody"), 0), 0);
}

ORVANE_STORAGE_SUITE(SettingsTest);

}  // namespace
}  // namespace orvane::storage::testing
