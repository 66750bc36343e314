// The dashboard audit trail: batches appended whole or not at all, a batch
// stored twice adding nothing, and the prune of one namespace by cutoff and
// access in batches.
#include <fmt/format.h>

#include <atomic>

#include "core/records/job_id.hpp"
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// The cases write through st() and read back through backend().audit_records(), which returns rows
// by time and then id, so an expectation by index depends on the at_ms values a case picks.
class AuditTest : public StorageTest {};

// Each call draws a new id, so two records built from equal arguments are still two rows; only
// passing the same record again makes a duplicate. Target and target_kind are set together or both
// stay null.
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
  int64_t n = 0;
  for (const AuditRecord& r : t.backend().audit_records()) n += r.namespace_ == ns;
  return n;
}

int64_t all_rows(const StorageTest& t) { return static_cast<int64_t>(t.backend().audit_records().size()); }

TEST_P(AuditTest, ABatchIsStoredFieldForFieldAndAgainAddsNothing) {
  // An empty batch succeeds and adds no row, which the count of 2 below confirms.
  ASSERT_TRUE(st().append_audit({}));
  // Time 5 against the other record's 4 puts this one at stored[1]. Its quotes, percent sign and
  // SQL text must come back unchanged.
  AuditRecord quoted = record("default", 5, "write", std::string("it's 100% 'q'"));
  quoted.principal = "'); DROP TABLE audit_log; --";
  const std::vector<AuditRecord> batch = {record("default", 4), quoted};
  ASSERT_TRUE(st().append_audit(batch));
  const std::vector<AuditRecord> stored = backend().audit_records();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], batch[0]) << "a record without a target stores nulls";
  EXPECT_EQ(stored[0].target_kind, std::nullopt);
  EXPECT_EQ(stored[1], quoted);
  EXPECT_EQ(stored[1].target, std::optional<std::string>("it's 100% 'q'"));

  // The batch carries the same ids as before, so the append must report success while the row
  // count stays at 2.
  auto again = st().append_audit(batch);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(all_rows(*this), 2);
}

TEST_P(AuditTest, ABatchWhoseThirdInsertFailsLeavesNoneOfItStored) {
  // Atomic because the picker runs on whichever thread executes a statement.
  std::atomic<int> inserts{0};
  // Redis stores a batch with one script: failing it fails the whole batch.
  inject([&](std::string_view sql) -> std::optional<Fault> {
    // fetch_add returns the count before adding, so 2 means the third insert. The text test comes
    // first, so other statements don't advance the counter.
    if (unquoted(sql).starts_with("INSERT INTO audit_log") && inserts.fetch_add(1) == 2) return Fault::Io;
    if (sql.starts_with("EVALSHA")) return Fault::Io;
    return std::nullopt;
  });
  auto out =
      st().append_audit({record("default", 1), record("default", 2), record("default", 3), record("default", 4)});
  // The picker holds a reference to the local counter and would still see the later append, so it
  // is removed first.
  clear_faults();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), GetParam().name == "redis" ? ErrorCode::Redis : ErrorCode::Database)
      << out.error().message();
  EXPECT_EQ(all_rows(*this), 0);
  EXPECT_TRUE(st().append_audit({record("default", 1)})) << "the next batch is stored normally";
  EXPECT_EQ(all_rows(*this), 1);
}

TEST_P(AuditTest, ThePruneTakesOneNamespaceBeforeTheCutoffAndOnlyTheAccessAsked) {
  std::vector<AuditRecord> batch;
  // 1203 rows need two full batches of 500 and a last one of 203. Each of the three times is
  // shared by 401 rows, so batches also have to split rows of equal time.
  for (int i = 0; i < 1203; ++i) batch.push_back(record("ops", 100 + (i % 3)));  // at 100..102, below the cutoff
  batch.push_back(record("ops", 200));                                           // at the cutoff: stays
  batch.push_back(record("other", 0));                                           // another namespace: stays
  batch.push_back(record("ops", 50, "read"));
  batch.push_back(record("ops", 300, "read"));
  ASSERT_TRUE(st().append_audit(batch));

  auto reads = st().purge_audit("ops", 200, std::string_view("read"));
  ASSERT_TRUE(reads) << reads.error().message();
  EXPECT_EQ(*reads, 1u) << "only the old read row";
  // Left are the 1203 old writes, the write at 200 and the read at 300.
  EXPECT_EQ(rows_of(*this, "ops"), 1203 + 2);

  auto all = st().purge_audit("ops", 200, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, 1203u) << "over several batches of 500";
  std::vector<int64_t> left;
  for (const AuditRecord& r : backend().audit_records())
    if (r.namespace_ == "ops") left.push_back(r.at_ms);
  // The read at 300 survives because of its time, since this prune named no access.
  EXPECT_EQ(left, (std::vector<int64_t>{200, 300}));
  EXPECT_EQ(rows_of(*this, "other"), 1);
  EXPECT_EQ(*st().purge_audit("ops", 200, std::nullopt), 0u) << "nothing left to take is no error";
}

ORVANE_STORAGE_SUITE(AuditTest);

}  // namespace
}  // namespace orvane::storage::testing
