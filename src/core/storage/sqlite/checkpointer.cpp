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
  {
    std::lock_guard lock(c->mutex_);
    // A log smaller than at the last request has restarted.
    if (frames < c->asked_at_) c->asked_at_ = 0;
    if (c->unavailable_) inline_now = frames >= kAutoFrames;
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
    const int rc = sqlite3_wal_checkpoint_v2((*own)->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      ORVANE_LOG_WARN(kLogTarget, "log checkpoint failed: {}", sqlite3_errmsg((*own)->raw()));
    }
    {
      std::lock_guard lock(mutex_);
      ++completed_;
    }
    changed_.notify_all();
  }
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
