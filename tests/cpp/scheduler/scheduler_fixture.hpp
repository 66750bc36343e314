// A scheduler over a migrated SQLite file of its own, an events hub whose one
// sink the test reads, and a test executor that turns dispatched jobs into
// results by task name.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events/event_hub.hpp"
#include "core/runtime/channel.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace orvane::scheduler::testing {

inline constexpr const char* kWorker = "worker-1";

class SchedulerTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Builds the scheduler under test with a job channel of `capacity` places.
  void start(SchedulerConfig config = {}, size_t capacity = 8);

  Job enqueue(const std::string& task, int32_t max_retries = 0, std::vector<std::string> deps = {},
              std::string queue = "default", std::optional<int64_t> scheduled_at = std::nullopt);
  std::optional<Job> job(const std::string& id) const;
  // One poll pass, then the dispatched job (if any) taken from the channel
  // and its body begun, as a pool hands it on (its lease marked,
  // job.started).
  std::optional<Job> poll_and_take();
  // The same job claimed and dispatched, still waiting for a slot.
  std::optional<Job> poll_and_hold();
  // Settles one result through the batch entry, as the result loop does.
  Result<ResultOutcome> report(JobResult r);
  static JobResult failure_of(const Job& job, std::string error = "boom", bool should_retry = true);
  static JobResult success_of(const Job& job);

  // The kinds and reasons the events sink saw so far, in order.
  std::vector<std::string> drain_event_kinds();
  std::vector<events::JobEvent> drain_events();

  int64_t count(const std::string& sql) const;
  // A statement on the test's own connection; a failure fails the test.
  void exec(const std::string& sql) const;
  std::optional<std::string> text(const std::string& sql) const;

  std::filesystem::path dir_;
  std::optional<storage::SqliteStorage> sqlite_;
  std::optional<storage::Storage> storage_;
  std::shared_ptr<events::EventHub> hub_;
  std::optional<runtime::Receiver<events::SharedEvent>> event_rx_;
  std::shared_ptr<Scheduler> sched_;
  std::optional<JobSender> tx_;
  std::optional<runtime::Receiver<Job>> rx_;
  sqlite3* raw_ = nullptr;
};

}  // namespace orvane::scheduler::testing
