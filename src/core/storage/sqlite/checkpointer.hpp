// Checkpoints of a pool's write-ahead log, off the writers' path.
//
// SQLite's own autocheckpoint runs inside the COMMIT that takes the log past
// 1000 pages, on the committing thread and under the in-process write turn
// (write_gate.hpp), so every other writer of the process waits while pages are
// copied back and the file is synced: a checkpoint costs milliseconds, and a
// worker that claims and settles one job per commit crosses the mark every few
// dozen jobs. The pool's connections report their commits here instead (the
// log hook, which replaces the autocheckpoint); at the same 1000 pages the
// checkpointer's thread runs the same passive checkpoint on a connection of
// its own, while writers go on appending to the log. SQLite lets one
// checkpointer and one writer work at once; the log restarts from its start
// once a checkpoint has caught up with it.
//
// The thread is asked once per kAutoFrames pages the log grows, as often as
// the autocheckpoint would run. Under a steady stream of commits a checkpoint
// rarely catches up with the log at the instant a writer begins, which is
// when the log could restart, so the log keeps growing; at kInlineFrames the
// committing writer checkpoints it itself, holding the write turn, as the
// autocheckpoint would: that catches up (the thread has copied all but the
// last pages), the next writer restarts the log, and the log stays bounded.
// Without its own connection the thread leaves every checkpoint to the
// writers, past kAutoFrames, exactly as SQLite would.
//
// That writer's checkpoint syncs what the thread has not copied yet, several
// MB by then, while every writer of the process waits (15 ms a restart in a
// drain). So the thread finishes the job itself once the log holds
// kGateFrames pages: when one of its passive checkpoints leaves a tail of at
// most kShortTail pages (those committed while it ran), it takes the write
// turn (the pool's WriteGate), copies that tail with nobody appending, and
// lets go; the next writer restarts the log. Writers wait for the tail's copy
// and the two syncs, and the log restarts at about half the size. A longer
// tail, up to kAutoFrames, is chased by another passive pass first (at most
// kChasePasses), since copying while writers run stalls none of them; a
// longer one means the writers outrun the copy, and is left to them. Each
// restart costs writers the syncs however short the tail, so none is forced
// sooner than kGateFrames.
// A writer of another process, or of another handle's pool in this one (the
// turn is the pool's), may still append meanwhile; the log then waits for the
// next catch-up or the writers' own checkpoint at kInlineFrames.

// A log that restarts rarely under steady readers grows to kInlineFrames,
// 32 MiB, which a small disk may not have: once a write has failed for want
// of space, the committing writer truncates the log itself whenever it has
// grown kTightFrames pages (waiting briefly for readers, holding the write
// turn), for the life of the pool.
//
// A log that has restarted keeps its file at the largest size it reached (up
// to the journal size limit, which is only applied when it restarts), and a
// drain leaves it at several MB to tens of MB, beside a database of that
// order. So once the pool has committed nothing for kIdleDelay, the thread
// empties it: a passive checkpoint copies what is left (little: its passes
// copied the rest), then a truncating one, holding the write turn, restarts
// the log and cuts it to nothing. That one waits for nobody: a writer or a
// reader of the log's older pages (another pool's or process's) leaves the
// log as it is until the next quiet spell after a commit, rather than stall
// their writers. A pool that never asked for a checkpoint has a log of less
// than kAutoFrames pages and no thread; it is left too.
//
// A full disk (a checkpoint or a write failed for want of space) is not
// left until the log has grown another kAutoFrames pages: the log would take
// whatever space is freed and the database would never get it. Once a commit
// goes through (writes succeed again) the committing writer runs a
// truncating checkpoint itself, holding the write turn, at most once per
// kRetryDelay: a backlog of settles and claims let through by freed space
// would otherwise grow the log into all of it within the thread's back-off
// (a claim or a settle rewrites a job's whole row, payload included), and a
// checkpoint then has no room left to copy the log back into the database,
// so the disk stays full for good. Failing that (readers still on older
// pages), the thread runs one, no sooner than a back-off after a failed one
// and without waiting for another commit, handing the log's space back; while
// the disk stays full it tries on that back-off alone, since the log may hold
// the space itself and then no commit goes through. Readers holding
// older snapshots keep it from finishing (busy, or a log left non-empty):
// that is not done, and the thread tries again after a shorter back-off
// (up to kMaxBusyDelay) until the log is empty. The failure line is written
// once per interval while it repeats.
//
//   idle --log grew kAutoFrames--> requested --thread wakes--> running
//   running --done, no new request--> idle      running --requested--> running
//   running --failed--> failing --back-off over (sooner: a commit went through)--> truncating
//   failing --a commit went through, its writer emptied the log--> idle
//   truncating --busy, readers--> (back-off) truncating
//   truncating --failed--> failing   truncating --log emptied--> idle
//
// Forks: each use of the thread's own connection, from its open to its
// close, is a stretch of SQLite work a fork waits for (fork_gate.hpp).
//
// Thread-safety: on_commit runs on the thread of whichever connection
// committed; the own connection is used by the checkpointer's thread only.
// The thread is started by the first request and joined by the destructor.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/log/repeated_line.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/sqlite/write_gate.hpp"

namespace orvane::storage::sqlite {

class Connection;

class Checkpointer {
 public:
  // SQLite's default autocheckpoint, in log pages.
  static constexpr int kAutoFrames = 1000;
  // Between a failed checkpoint and its retry, and the longest between two.
  static constexpr std::chrono::milliseconds kRetryDelay{100};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{5'000};
  // The longest between two tries of a truncation that readers keep from
  // finishing (busy, not failed).
  static constexpr std::chrono::milliseconds kMaxBusyDelay{1'000};
  // About 16 MiB of a new file's 2 KiB pages (32 MiB of 4 KiB ones), well
  // inside the 64 MiB journal size limit.
  static constexpr int kInlineFrames = 8 * kAutoFrames;
  // The longest tail the thread copies holding the write turn, and the
  // passive passes it runs to get there.
  static constexpr int kShortTail = 400;
  static constexpr int kGateFrames = kInlineFrames / 2;
  static constexpr int kChasePasses = 3;
  // How long the thread waits for the write turn before it leaves the tail
  // to a later pass.
  static constexpr std::chrono::milliseconds kGateWait{50};

  // Once the disk has filled, the log is truncated by the committing writer
  // whenever it has grown this many pages (0.5-1 MiB).
  static constexpr int kTightFrames = 256;

  // How long the pool commits nothing before the thread empties the log.
  static constexpr std::chrono::milliseconds kIdleDelay{1'000};

  // With `gate`, the thread finishes a checkpoint holding the pool's write
  // turn once the tail is short (above); without, writers finish them.
  explicit Checkpointer(std::string target, std::shared_ptr<WriteGate> gate = nullptr);
  ~Checkpointer();
  // Ends the thread and closes its connection; the destructor does it too.
  void stop();
  // In a forked child, its only thread, with no SQLite work under way at
  // the fork: closes the connection of the thread, which stayed with the
  // parent. The object is left behind by its pool, never destroyed.
  void close_in_child();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Routes the commits of `db` here (in place of its autocheckpoint). The
  // caller keeps this checkpointer alive until `db` is closed.
  void watch(sqlite3* db);

  // A write of a watched connection failed for want of space (SQLITE_FULL):
  // the next commit that goes through asks for a checkpoint.
  void write_failed();

  // Test signal: checkpoints the thread has finished, and a wait for them.
  // Whether a write or checkpoint failed and the log is not truncated since.
  uint64_t completed() const;
  // Checkpoints the thread finished holding the write turn.
  uint64_t caught_up() const;
  bool failing() const;
  // Quiet spells after which the thread tried to empty the log.
  uint64_t quiet_spells() const;
  bool wait_completed(uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  // While failing: a truncating checkpoint on the committing connection,
  // which holds the write turn, so no writer of this process appends to the
  // log meanwhile. True when the log is empty now.
  bool truncate_inline(sqlite3* db, const char* schema);
  void request_at(int frames);
  // After a failure: asks for a checkpoint whatever the log's growth.
  void request_now(int frames);
  void run();
  // A passive checkpoint, then the short tail under the write turn; the
  // last pass's result code.
  int catch_up(sqlite3* db);
  // The log's pages past the first `copied_frames`, as the last commit left it.
  int unchecked_tail(int copied_frames) const;
  // After a quiet spell: the log emptied holding the write turn.
  void truncate_idle(sqlite3* db);

  const std::string target_;
  const std::shared_ptr<WriteGate> gate_;

  // State below is protected by mutex_.
  mutable runtime::Mutex mutex_;
  mutable runtime::CondVar changed_;
  bool requested_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool unavailable_ GUARDED_BY(mutex_) = false;  // the own connection could not be opened
  int asked_at_ GUARDED_BY(mutex_) = 0;          // log size at the last request
  int log_frames_ GUARDED_BY(mutex_) = 0;        // log size at the last commit
  uint64_t completed_ GUARDED_BY(mutex_) = 0;
  uint64_t caught_up_ GUARDED_BY(mutex_) = 0;
  uint64_t quiet_spells_ GUARDED_BY(mutex_) = 0;
  // A commit came since the last quiet spell's truncation (tried or done),
  // the last one at last_commit_.
  bool idle_due_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point last_commit_ GUARDED_BY(mutex_);
  bool failing_ GUARDED_BY(mutex_) = false;  // a failure not yet followed by a truncated log
  std::chrono::milliseconds retry_delay_ GUARDED_BY(mutex_){kRetryDelay};
  std::chrono::steady_clock::time_point retry_at_ GUARDED_BY(mutex_);  // while failing_
  bool went_through_ GUARDED_BY(mutex_) = false;                       // while failing_: a commit succeeded since
  std::chrono::milliseconds busy_delay_ GUARDED_BY(mutex_){kRetryDelay};
  int busy_retries_ GUARDED_BY(mutex_) = 0;  // truncations found busy since the last failure
  // While failing_: the next commit that goes through truncates the log
  // itself once this time has come.
  std::chrono::steady_clock::time_point recover_at_ GUARDED_BY(mutex_);
  bool tight_ GUARDED_BY(mutex_) = false;  // a write has failed for want of space

  // Used by the thread alone, outside mutex_ (the connection by
  // close_in_child too, in a child that has no such thread).
  log::RepeatedLine failure_line_;  // locks itself
  std::unique_ptr<Connection> own_;
  std::thread thread_;  // started by the first request
};

}  // namespace orvane::storage::sqlite
