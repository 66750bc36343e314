// Vacuums the jobs and execution-claims tables of a schema after every so
// many jobs this process claimed, on a thread and a session of its own.
//
// Why: a claim moves a job out of the Pending claim-order index by writing a
// new row version, and the entry of the old version stays in the index until
// vacuum removes it. Claims walk that index from the head of the queue, where
// those entries pile up, so without a vacuum every claim reads about one more
// index page per hundred jobs claimed before it. The server's own autovacuum
// visits a database at most once per autovacuum_naptime (a minute by
// default), over which a drain claims tens of thousands of jobs; a vacuum
// after every few thousand claims keeps the walk to a few pages, for about
// the cost of one claim per hundred (the vacuum reads each index of the
// table once).
//
// The claims table likewise: each claim inserts a row and each completion
// deletes it, so it holds a few live rows among every row written since its
// last vacuum. The server reads so small a table whole for the completions'
// locked read and delete of their claims, and without a vacuum the inserts
// never reuse the space the deletes freed, so the reads grew with the drain
// (28 pages after 7,000 jobs, 300 after 100,000).
//
// The vacuum skips the table when another session holds a lock that stops it
// (another worker's vacuum among them), so workers sharing a schema do not
// queue up behind each other; a role that does not own the table gets the
// server's warning and nothing is done. Failures are logged once and
// retried at the next trigger.
//
//   idle --note_claimed reaches `every`--> due --(gap since the last one)-->
//   vacuuming --> idle
//
// Thread-safety: note_claimed is safe from any thread; the vacuuming thread
// starts at the first trigger and is joined by the destructor, which cancels
// a vacuum under way (a process forked from the owner has no such thread and
// leaves it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

struct pg_cancel;

namespace orvane::storage::postgres {

class Connection;

class ClaimVacuum {
 public:
  static constexpr uint64_t kEveryJobs = 4096;
  static constexpr std::chrono::milliseconds kMinGap{1000};

  ClaimVacuum(std::string conninfo, std::string schema, uint64_t every = kEveryJobs,
              std::chrono::milliseconds min_gap = kMinGap);
  ~ClaimVacuum();
  ClaimVacuum(const ClaimVacuum&) = delete;
  ClaimVacuum& operator=(const ClaimVacuum&) = delete;

  // Counts `jobs` claimed; asks for a vacuum each time the count since the
  // last request reaches `every`.
  void note_claimed(size_t jobs);

  // Vacuums finished (skipped or refused ones included); for tests.
  uint64_t vacuums_run() const { return runs_.load(); }

 private:
  void loop();
  void vacuum_once();

  const std::string conninfo_;
  const std::string statements_[2];
  const uint64_t every_;
  const std::chrono::milliseconds min_gap_;
  const pid_t owner_pid_;
  std::atomic<uint64_t> since_{0};
  std::atomic<uint64_t> runs_{0};
  // The vacuuming thread's own.
  bool failing_ = false;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point last_{};

  // State below is protected by mutex_.
  runtime::Mutex mutex_;
  runtime::CondVar cv_;
  bool due_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  // The running vacuum's cancel handle: a stop does not wait for a long one.
  pg_cancel* cancel_ GUARDED_BY(mutex_) = nullptr;
  // The vacuum's socket while cancel_ is set: shut down at the stop, so
  // that a vacuum whose answer never comes (a silent connection) ends too.
  int socket_ GUARDED_BY(mutex_) = -1;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace orvane::storage::postgres
