// The write-ahead log's checkpointer; see checkpointer.hpp.
#include "core/storage/sqlite/checkpointer.hpp"

#include "core/log/log.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"

namespace orvane::storage::sqlite {

Checkpointer::Checkpointer(std::string target) : target_(std::move(target)) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  bool inline_now = frames >= kInlineFrames;
  bool retry = false;
  {
    std::lock_guard lock(c->mutex_);
    // A log smaller than at the last request has restarted.
    if (frames < c->asked_at_) c->asked_at_ = 0;
    if (c->unavailable_) inline_now = frames >= kAutoFrames;
    // This commit went through: writes succeed again, so may the checkpoint.
    retry = c->failing_ && !c->unavailable_ && std::chrono::steady_clock::now() >= c->retry_at_;
  }
  if (retry) {
    c->request_now(frames);
    return SQLITE_OK;
  }
  if (inline_now) {
    // Busy means another checkpoint runs (ours or another process's): the
    // next commit tries again.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (frames >= kAutoFrames) c->request_at(frames);
  return SQLITE_OK;
}

void Checkpointer::request_at(int frames) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || frames - asked_at_ < kAutoFrames) return;
    asked_at_ = frames;
    requested_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void Checkpointer::write_failed() {
  std::lock_guard lock(mutex_);
  if (failing_) return;
  // The log holds what the full disk let it write: checkpoint it at the
  // first commit that goes through again, before it grows into the space
  // freed meanwhile.
  failing_ = true;
  retry_delay_ = kRetryDelay;
  retry_at_ = std::chrono::steady_clock::time_point::min();
}

void Checkpointer::request_now(int frames) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    asked_at_ = frames;
    requested_ = true;
    // Not asked again until this try has failed or succeeded.
    retry_at_ = std::chrono::steady_clock::time_point::max();
  }
  changed_.notify_all();
}

void Checkpointer::run() {
  auto own = Connection::open(target_, nullptr);
  if (!own) {
    ORVANE_LOG_WARN(kLogTarget, "log checkpoints stay with the writers: {}", own.error().message());
    std::lock_guard lock(mutex_);
    unavailable_ = true;
    changed_.notify_all();
    return;
  }
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
    }
    sqlite3* db = (*own)->raw();
    bool recovering = false;
    {
      std::lock_guard lock(mutex_);
      recovering = failing_;
    }
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    const bool failed = rc != SQLITE_OK && rc != SQLITE_BUSY;
    if (failed) {
      const std::string message = sqlite3_errmsg(db);
      if (auto repeats = failure_line_.admit(message)) {
        ORVANE_LOG_WARN(kLogTarget, "log checkpoint failed: {}{}", message, log::repeats_note(*repeats));
      }
      // A write error leaves the connection's pager in its error state,
      // which a checkpoint never clears: every retry on it would fail as
      // this one did, whatever space has been freed since.
      if (auto fresh = Connection::open(target_, nullptr)) own = std::move(fresh);
    } else if (recovering && rc == SQLITE_OK) {
      // The log took the space a full disk had left: give it back now
      // rather than at the next restart of the log. Busy (a reader or a
      // writer still in the log) leaves it to the writers' restart.
      const int truncated = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      ORVANE_LOG_INFO(kLogTarget, "log checkpoint succeeded again{}",
                      truncated == SQLITE_OK ? "; the log is truncated" : "");
    }
    {
      std::lock_guard lock(mutex_);
      ++completed_;
      if (failed) {
        retry_delay_ = failing_ ? std::min(retry_delay_ * 2, kMaxRetryDelay) : kRetryDelay;
        failing_ = true;
        retry_at_ = std::chrono::steady_clock::now() + retry_delay_;
      } else if (rc == SQLITE_OK || !recovering) {
        failing_ = false;
        retry_delay_ = kRetryDelay;
      } else {
        // Busy while recovering: another checkpoint runs; try again soon.
        retry_at_ = std::chrono::steady_clock::now() + retry_delay_;
      }
    }
    changed_.notify_all();
  }
}

bool Checkpointer::failing() const {
  std::lock_guard lock(mutex_);
  return failing_;
}

uint64_t Checkpointer::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

bool Checkpointer::wait_completed(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return completed_ >= n; });
}

}  // namespace orvane::storage::sqlite
