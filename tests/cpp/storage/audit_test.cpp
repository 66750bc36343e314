// The dashboard audit trail: batches appended whole or not at all, a batch
// stored twice adding nothing, and the prune of one namespace by cutoff and
// access in batches.
#include <fmt/format.h>

#include <atomic>

#include "core/storage/job_id.hpp"
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class AuditTest : public StorageTest {};

AuditRecord record(std::string ns, int64_t at, std::string access = "write",
                   std::optional<std::string> target = std::nullopt) {
  AuditRecord r;
  r.id = new_job_id();
  r.namespace_ = std::move(ns);
  r.at_ms = at;
  r.principal_kind = "user";
  r.token_id = "ann";
  r.principal = "ann";
  r.operation = "dashboard POST /api/queues/{queue}/pause";
  if (target) {
    r.target_kind = "queue";
    r.target = std::move(target);
  }
  r.outcome = "OK";
  r.access = std::move(access);
  return r;
}

int64_t rows_of(const StorageTest& t, std::string_view ns) {
  return t.count(fmt::format("SELECT COUNT(*) FROM audit_log WHERE namespace = '{}'", ns));
}

TEST_P(AuditTest, ABatchIsStoredFieldForFieldAndAgainAddsNothing) {
  ASSERT_TRUE(st().append_audit({}));
  AuditRecord quoted = record("default", 5, "write", std::string("it's 100% 'q'"));
  quoted.principal = "'); DROP TABLE audit_log; --";
  const std::vector<AuditRecord> batch = {record("default", 4), quoted};
  ASSERT_TRUE(st().append_audit(batch));
  auto stored = rows(
      "SELECT id, namespace, at_ms, token_id, principal, operation, target_kind, target, outcome, principal_kind, "
      "access FROM audit_log ORDER BY at_ms");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (std::vector<std::string>{batch[0].id, "default", "4", "ann", "ann",
                                                 "dashboard POST /api/queues/{queue}/pause", "NULL", "NULL", "OK",
                                                 "user", "write"}))
      << "a record without a target stores nulls";
  EXPECT_EQ(stored[1][4], quoted.principal);
  EXPECT_EQ(stored[1][6], "queue");
  EXPECT_EQ(stored[1][7], "it's 100% 'q'");

  auto again = st().append_audit(batch);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 2);
}

TEST_P(AuditTest, ABatchWhoseThirdInsertFailsLeavesNoneOfItStored) {
  std::atomic<int> inserts{0};
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (unquoted(sql).starts_with("INSERT INTO audit_log") && inserts.fetch_add(1) == 2) return Fault::Io;
    return std::nullopt;
  });
  auto out =
      st().append_audit({record("default", 1), record("default", 2), record("default", 3), record("default", 4)});
  clear_faults();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Database) << out.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_TRUE(st().append_audit({record("default", 1)})) << "the next batch is stored normally";
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

TEST_P(AuditTest, ThePruneTakesOneNamespaceBeforeTheCutoffAndOnlyTheAccessAsked) {
  std::vector<AuditRecord> batch;
  for (int i = 0; i < 1203; ++i) batch.push_back(record("ops", 100 + (i % 3)));  // at 100..102, below the cutoff
  batch.push_back(record("ops", 200));                                           // at the cutoff: stays
  batch.push_back(record("other", 0));                                           // another namespace: stays
  batch.push_back(record("ops", 50, "read"));
  batch.push_back(record("ops", 300, "read"));
  ASSERT_TRUE(st().append_audit(batch));

  auto reads = st().purge_audit("ops", 200, std::string_view("read"));
  ASSERT_TRUE(reads) << reads.error().message();
  EXPECT_EQ(*reads, 1u) << "only the old read row";
  EXPECT_EQ(rows_of(*this, "ops"), 1203 + 2);

  auto all = st().purge_audit("ops", 200, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, 1203u) << "over several batches of 500";
  EXPECT_EQ(rows("SELECT at_ms FROM audit_log WHERE namespace = 'ops' ORDER BY at_ms"),
            (std::vector<std::vector<std::string>>{{"200"}, {"300"}}));
  EXPECT_EQ(rows_of(*this, "other"), 1);
  EXPECT_EQ(*st().purge_audit("ops", 200, std::nullopt), 0u) << "nothing left to take is no error";
}

ORVANE_STORAGE_SUITE(AuditTest);

}  // namespace
}  // namespace orvane::storage::testing
