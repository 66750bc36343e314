// The conformance suite's fixture: each test runs once per backend of
// backends(), on a store of its own, through the storage facade; the store is
// read back with the questions every backend answers (TestBackend). An area's
// tests are TEST_P of a fixture derived from StorageTest, and the area's file
// ends with ORVANE_STORAGE_SUITE(Fixture).
//
// Thread-safety: the helpers may be called from the test's threads at once
// (the store and the raw reads are safe for that), the fault seam too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/job.hpp"
#include "core/storage/storage.hpp"
#include "storage/backend.hpp"

namespace orvane::storage::testing {

class StorageTest : public ::testing::TestWithParam<BackendFactory> {
 public:
  void SetUp() override;
  void TearDown() override;

  const Storage& st() const { return backend_->storage(); }
  // Drops the store and opens a fresh one, for a table of cases that each
  // need an empty store.
  void fresh_store();
  const TestBackend& backend() const { return *backend_; }
  Result<Storage> open_other() const { return backend_->open_other(); }

  // A due job of `queue` (run time now, 3 retries, 1 s timeout, payload 1 2 3).
  static NewJob job(std::string queue = "default", std::string task = "task");
  // Enqueued through the facade: due a second ago unless `scheduled_at` says
  // otherwise, 60 s timeout; `deps` are the ids it waits for.
  Job enqueue(std::string queue = "default", std::vector<std::string> deps = {},
              std::optional<std::string> ns = std::nullopt, int32_t priority = 0,
              std::optional<int64_t> scheduled_at = std::nullopt) const;
  Job enqueue(NewJob job) const;
  // Every due job of the queue, claimed by claim_batch.
  std::vector<Job> claim_all(const std::string& queue = "default",
                             const std::optional<std::string>& ns = std::nullopt) const;

  // A Running job with an execution claim by `owner`; returns (job, epoch).
  std::pair<Job, int64_t> dispatched(const std::string& owner) const;

  // Plain SQL, for the cases that ask Capability::Sql. rows(): every cell as
  // text, "NULL" for null.
  std::vector<std::vector<std::string>> rows(const std::string& sql) const;
  // The first cell as a number (0 for NULL); -1 when the statement returned no row.
  int64_t count(const std::string& sql) const;
  // The first cell; none without a row or for NULL.
  std::optional<std::string> text(const std::string& sql) const;
  void exec(const std::string& sql) const { backend_->exec(sql); }

  // Records of `family` (of `job` when given).
  int64_t records(Family family, const std::optional<std::string>& job = std::nullopt) const {
    return backend_->family_count(family, job);
  }
  // A field of the job's live or archived record as text; "NULL" for null or
  // when there is no record.
  std::string live(const std::string& id, std::string_view column) const {
    return backend_->job_field(Place::Live, id, column);
  }
  std::string archived(const std::string& id, std::string_view column) const {
    return backend_->job_field(Place::Archived, id, column);
  }
  void set_live(const std::string& id, const std::vector<std::pair<std::string, std::string>>& fields) const {
    backend_->set_job_fields(id, fields);
  }
  // The ids of the live (or archived) jobs in `status` (and of `queue` when
  // given; live jobs only), in no particular order.
  std::vector<std::string> ids_in(Place place, JobStatus status, const std::string& queue = "") const;
  // The archived jobs whose error is `error` (and in `status`, when given).
  int64_t archived_with_error(const std::string& error, std::optional<JobStatus> status = std::nullopt) const;
  // The ids of every live job.
  std::vector<std::string> live_ids() const;
  // The job's execution claim (owner and epoch, "NULL" for none); none
  // without a claim.
  std::optional<StoreRows::Claim> claim_of(const std::string& id) const;
  int64_t count_in(Place place, JobStatus status, const std::string& queue = "") const {
    return static_cast<int64_t>(ids_in(place, status, queue).size());
  }

  void inject(FaultPicker pick) const { backend_->inject(std::move(pick)); }
  void clear_faults() const { backend_->inject(nullptr); }

 private:
  std::unique_ptr<TestBackend> backend_;
};

// A call's answer without its value, for a table of calls that differ in it.
template <class R>
Status status_of(R r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// A statement text without its identifier quotes (` on SQLite, " on
// PostgreSQL), so that a fault picker can name statements for every dialect.
std::string unquoted(std::string_view sql);

// The test name suffix: the backend's name.
std::string backend_name(const ::testing::TestParamInfo<BackendFactory>& info);

}  // namespace orvane::storage::testing

// Arranges a case with `expr` (a Result) into `var`: a failure fails the case.
#define ORVANE_ARRANGE(var, ...)                                        \
  auto var##_arranged = (__VA_ARGS__);                                  \
  if (!var##_arranged) {                                                \
    FAIL() << #__VA_ARGS__ << ": " << var##_arranged.error().message(); \
  }                                                                     \
  [[maybe_unused]] auto& var = *var##_arranged

// Skips a case on one backend whose fault the case found and that waits for
// its mend, naming the fault: reported skipped, never passed. An entry goes
// once its fault is mended.
#define ORVANE_KNOWN_FAULT(backend_name, fault)                         \
  if (GetParam().name == backend_name) {                                \
    GTEST_SKIP() << "known fault on " << backend_name << ": " << fault; \
  }

// Skips a case on a backend without `capability`, saying why in one line.
#define ORVANE_REQUIRE(capability, why)                                \
  if (!backend().has(::orvane::storage::testing::capability)) {        \
    GTEST_SKIP() << GetParam().name << " lacks " #capability ": " why; \
  }

// Skips a case on a backend with `capability`: a rule the others keep
// where this backend, by design, keeps another (the case says which).
#define ORVANE_REQUIRE_NOT(capability, why)                          \
  if (backend().has(::orvane::storage::testing::capability)) {       \
    GTEST_SKIP() << GetParam().name << " has " #capability ": " why; \
  }

#define ORVANE_STORAGE_SUITE(Fixture)                                                                      \
  INSTANTIATE_TEST_SUITE_P(Backends, Fixture, ::testing::ValuesIn(::orvane::storage::testing::backends()), \
                           ::orvane::storage::testing::backend_name)
