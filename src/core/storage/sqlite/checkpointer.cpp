// The write-ahead log's checkpointer; see checkpointer.hpp.
#include "core/storage/sqlite/checkpointer.hpp"

#include "core/log/log.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/sql_common/fork_gate.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/write_gate.hpp"

namespace orvane::storage::sqlite {

namespace {

// A truncating checkpoint waits this long for the write turn and for readers
// of the log's older pages, holding the write turn meanwhile: it stalls
// writers this long at most, then is tried again after a back-off.
constexpr int kTruncateWaitMs = 100;

}  // namespace

Checkpointer::Checkpointer(std::string target, std::shared_ptr<WriteGate> gate)
    : target_(std::move(target)), gate_(std::move(gate)) {}

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::stop() {
  {
    runtime::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::close_in_child() { own_.reset(); }

void Checkpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  bool inline_now = frames >= kInlineFrames;
  bool retry = false;
  bool arm_timer = false;
  bool recover_now = false;
  bool wake_for_quiet = false;
  {
    runtime::MutexLock lock(c->mutex_);
    // A log smaller than at the last request has restarted.
    if (frames < c->asked_at_) c->asked_at_ = 0;
    c->log_frames_ = frames;
    // The first commit after a quiet spell: the thread waits without a timer
    // until told.
    wake_for_quiet = !c->idle_due_ && c->thread_.joinable();
    c->idle_due_ = true;
    c->last_commit_ = std::chrono::steady_clock::now();
    if (c->unavailable_) inline_now = frames >= kAutoFrames;
    if (c->failing_ || (c->tight_ && frames >= kTightFrames)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= c->recover_at_) {
        recover_now = true;
        c->recover_at_ = now + kRetryDelay;
      }
    }
    if (c->failing_ && !c->unavailable_) {
      // This commit went through: writes succeed again, so may the
      // checkpoint, now or when the back-off is over (the thread's timer,
      // which needs no further commit).
      arm_timer = !c->went_through_;
      c->went_through_ = true;
      retry = std::chrono::steady_clock::now() >= c->retry_at_;
      if (!retry && arm_timer && !c->thread_.joinable()) c->thread_ = std::thread([c] { c->run(); });
    }
  }
  if (wake_for_quiet) c->changed_.notify_all();
  if (recover_now && c->truncate_inline(db, schema)) return SQLITE_OK;
  if (retry) {
    c->request_now(frames);
    return SQLITE_OK;
  }
  if (arm_timer) c->changed_.notify_all();
  if (inline_now) {
    // Busy means another checkpoint runs (ours or another process's): the
    // next commit tries again.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (frames >= kAutoFrames) c->request_at(frames);
  return SQLITE_OK;
}

bool Checkpointer::truncate_inline(sqlite3* db, const char* schema) {
  // The committing connection waits for readers no longer than the
  // thread's does, holding the write turn as briefly.
  sqlite3_busy_timeout(db, kTruncateWaitMs);
  int log_frames = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(WriteGate::kWait.count()));
  if (rc != SQLITE_OK || log_frames != 0) return false;
  {
    runtime::MutexLock lock(mutex_);
    recover_at_ = std::chrono::steady_clock::time_point::min();
    if (!failing_) return true;
    failing_ = false;
    went_through_ = false;
    retry_delay_ = kRetryDelay;
    busy_retries_ = 0;
  }
  ORVANE_LOG_INFO(kLogTarget, "log checkpoint succeeded again; the log is truncated");
  changed_.notify_all();
  return true;
}

void Checkpointer::request_at(int frames) {
  {
    runtime::MutexLock lock(mutex_);
    if (stopping_ || frames - asked_at_ < kAutoFrames) return;
    asked_at_ = frames;
    requested_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void Checkpointer::write_failed() {
  runtime::MutexLock lock(mutex_);
  // Whatever went through before, writes fail again: wait for the next
  // commit that goes through.
  went_through_ = false;
  tight_ = true;
  if (failing_) return;
  // The log holds what the full disk let it write: checkpoint it at the
  // first commit that goes through again, before it grows into the space
  // freed meanwhile.
  failing_ = true;
  retry_delay_ = kRetryDelay;
  retry_at_ = std::chrono::steady_clock::time_point::min();
  recover_at_ = std::chrono::steady_clock::time_point::min();
  // The log may hold the space itself, and then no commit goes through to
  // ask for the checkpoint that would free it: the thread tries on its own.
  if (!stopping_ && !unavailable_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

void Checkpointer::request_now(int frames) {
  {
    runtime::MutexLock lock(mutex_);
    if (stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    asked_at_ = frames;
    requested_ = true;
    // Not asked again until this try has failed or succeeded.
    retry_at_ = std::chrono::steady_clock::time_point::max();
  }
  changed_.notify_all();
}

namespace {

// Called inside a stretch (fork_gate.hpp) that lasts until the connection
// has its place in own_.
Result<std::unique_ptr<Connection>> open_own(const std::string& target) {
  auto own = Connection::open(target, nullptr);
  if (own) sqlite3_busy_timeout((*own)->raw(), kTruncateWaitMs);
  return own;
}

}  // namespace

void Checkpointer::run() {
  {
    sql_common::fork_gate::Work work;
    auto own = open_own(target_);
    if (!own) {
      ORVANE_LOG_WARN(kLogTarget, "log checkpoints stay with the writers: {}", own.error().message());
      runtime::MutexLock lock(mutex_);
      unavailable_ = true;
      changed_.notify_all();
      return;
    }
    own_ = std::move(*own);
  }
  for (;;) {
    bool recovering = false;
    bool idle = false;
    {
      runtime::MutexLock lock(mutex_);
      for (;;) {
        if (stopping_) {
          lock.unlock();
          sql_common::fork_gate::Work work;
          own_.reset();
          return;
        }
        if (requested_) break;
        // After a failure: retry once the back-off is over, whether or not
        // a commit comes (one that went through shortens the back-off).
        if (failing_ && retry_at_ != std::chrono::steady_clock::time_point::max()) {
          if (std::chrono::steady_clock::now() >= retry_at_) break;
          changed_.wait_until(mutex_, retry_at_);
        } else if (idle_due_ && !failing_) {
          // Commits do not wake the thread: the wait is measured again from
          // the last one when it ends.
          const auto quiet_at = last_commit_ + kIdleDelay;
          if (std::chrono::steady_clock::now() >= quiet_at) {
            idle = true;
            idle_due_ = false;
            break;
          }
          changed_.wait_until(mutex_, quiet_at);
        } else {
          changed_.wait(mutex_);
        }
      }
      if (idle) {
        lock.unlock();
        sql_common::fork_gate::Work work;
        truncate_idle(own_->raw());
        continue;
      }
      requested_ = false;
      recovering = failing_;
      if (recovering) retry_at_ = std::chrono::steady_clock::time_point::max();
    }
    int rc = SQLITE_OK;
    bool truncated = false;
    bool failed = false;
    {
      sql_common::fork_gate::Work work;
      sqlite3* db = own_->raw();
      if (recovering) {
        // The log took the space a full disk had left: give it back now
        // rather than at the next restart of the log. A truncating checkpoint
        // copies the whole log, waits for readers of its older pages and for
        // writers, then empties the file. Busy (a reader still holds an older
        // snapshot, or a writer its turn) or a log left non-empty is not done
        // yet: tried again after a back-off.
        int log_frames = -1;
        int copied_frames = -1;
        rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied_frames);
        truncated = rc == SQLITE_OK && log_frames == 0;
      } else {
        rc = catch_up(db);
      }
      failed = rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED;
      if (failed) {
        const std::string message = sqlite3_errmsg(db);
        if (auto repeats = failure_line_.admit(message)) {
          ORVANE_LOG_WARN(kLogTarget, "log checkpoint failed: {}{}", message, log::repeats_note(*repeats));
        }
        // A write error leaves the connection's pager in its error state,
        // which a checkpoint never clears: every retry on it would fail as
        // this one did, whatever space has been freed since.
        if (auto fresh = open_own(target_)) own_ = std::move(*fresh);
      }
    }
    if (truncated) ORVANE_LOG_INFO(kLogTarget, "log checkpoint succeeded again; the log is truncated");
    {
      runtime::MutexLock lock(mutex_);
      ++completed_;
      const auto now = std::chrono::steady_clock::now();
      if (failed) {
        retry_delay_ = failing_ ? std::min(retry_delay_ * 2, kMaxRetryDelay) : kRetryDelay;
        failing_ = true;
        // Space may still be short: tried again after the back-off, sooner
        // when a commit goes through.
        went_through_ = false;
        retry_at_ = now + retry_delay_;
      } else if (!recovering || truncated) {
        if (recovering) {
          failing_ = false;
          went_through_ = false;
          retry_delay_ = kRetryDelay;
        }
      } else {
        // Not done yet: the thread's timer tries again, backing off while
        // readers keep it from finishing.
        busy_delay_ = busy_retries_ == 0 ? kRetryDelay : std::min(busy_delay_ * 2, kMaxBusyDelay);
        ++busy_retries_;
        went_through_ = true;
        retry_at_ = now + busy_delay_;
      }
      if (!failing_ || failed) busy_retries_ = 0;
    }
    changed_.notify_all();
  }
}

int Checkpointer::catch_up(sqlite3* db) {
  int log_frames = -1;
  int copied_frames = -1;
  int tail = 0;
  int rc = SQLITE_OK;
  for (int pass = 0; pass < kChasePasses; ++pass) {
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
    if (rc != SQLITE_OK || !gate_) return rc;
    tail = unchecked_tail(copied_frames);
    // A log too short to be worth a stall is left to grow, and a tail
    // longer than a pass's usual work means the writers outrun the copy:
    // chasing them would hold the checkpoint for ever longer passes, and
    // keep the writer's own checkpoint at kInlineFrames (which stops the
    // growth) from running.
    if (copied_frames + tail < kGateFrames || tail > kAutoFrames) return rc;
    if (tail <= kShortTail) break;
  }
  // Nothing left (the next writer restarts the log as it is) or too much to
  // copy while writers wait: leave it.
  if (tail <= 0 || tail > kShortTail) return rc;
  if (!gate_->acquire(kGateWait)) return rc;
  // No writer of this pool appends while the turn is held, so this pass
  // reaches the log's end unless a reader's snapshot stops it.
  rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
  gate_->release();
  if (rc == SQLITE_OK && log_frames == copied_frames) {
    runtime::MutexLock lock(mutex_);
    ++caught_up_;
  }
  return rc;
}

void Checkpointer::truncate_idle(sqlite3* db) {
  // The copy runs passive first, beside any writer (another process's may
  // have left it pages to copy); the truncation then only restarts and cuts
  // the log, holding SQLite's write lock for that alone. It does not wait:
  // a writer or a reader on the log's older pages (busy), or the turn not had,
  // leaves the log to the next quiet spell after a commit, rather than stall
  // a writer of another process or pool while it waits. A failure is the
  // next regular checkpoint's or commit's to report.
  int log_frames = -1;
  int copied_frames = -1;
  int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
  // Holding the turn, no writer of this pool waits in SQLite's busy loop
  // meanwhile; one that comes waits for the turn instead.
  if (rc == SQLITE_OK && log_frames == copied_frames && (!gate_ || gate_->acquire(kGateWait))) {
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, kTruncateWaitMs);
    if (gate_) gate_->release();
  }
  {
    runtime::MutexLock lock(mutex_);
    ++quiet_spells_;
  }
  changed_.notify_all();
}

int Checkpointer::unchecked_tail(int copied_frames) const {
  runtime::MutexLock lock(mutex_);
  // A log that restarted since the pass began is not this pass's tail.
  return log_frames_ >= copied_frames ? log_frames_ - copied_frames : 0;
}

uint64_t Checkpointer::caught_up() const {
  runtime::MutexLock lock(mutex_);
  return caught_up_;
}

bool Checkpointer::failing() const {
  runtime::MutexLock lock(mutex_);
  return failing_;
}

uint64_t Checkpointer::quiet_spells() const {
  runtime::MutexLock lock(mutex_);
  return quiet_spells_;
}

uint64_t Checkpointer::completed() const {
  runtime::MutexLock lock(mutex_);
  return completed_;
}

bool Checkpointer::wait_completed(uint64_t n, std::chrono::milliseconds timeout) const {
  runtime::MutexLock lock(mutex_);
  return changed_.wait_for(mutex_, timeout, [&]() REQUIRES(mutex_) { return completed_ >= n; });
}

}  // namespace orvane::storage::sqlite
