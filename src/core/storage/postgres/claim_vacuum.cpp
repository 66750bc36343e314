// The vacuum after claims; see claim_vacuum.hpp.
#include "core/storage/postgres/claim_vacuum.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "core/migrations/schema_builder.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/postgres_internal.hpp"

namespace orvane::storage::postgres {

ClaimVacuum::ClaimVacuum(std::string conninfo, std::string schema, uint64_t every, std::chrono::milliseconds min_gap)
    : conninfo_(std::move(conninfo)),
      // Index clean-up always: the point is the index entries, which the
      // server would otherwise leave when few heap pages have dead rows.
      // The claims table without truncation: its last pages empty out over
      // and over, and each truncation would wait up to seconds for a lock
      // that then stops every claim and completion while it is held.
      statements_{"VACUUM (SKIP_LOCKED, INDEX_CLEANUP ON) " + migrations::quote_ident(schema) + ".jobs",
                  "VACUUM (SKIP_LOCKED, TRUNCATE OFF) " + migrations::quote_ident(schema) + ".execution_claims"},
      every_(every == 0 ? 1 : every),
      min_gap_(min_gap),
      owner_pid_(::getpid()) {}

ClaimVacuum::~ClaimVacuum() {
  std::unique_ptr<std::thread> thread;
  {
    runtime::MutexLock lock(mutex_);
    stop_ = true;
    thread = std::move(thread_);
    if (thread && ::getpid() != owner_pid_) {
      // A forked copy: the thread and the session stayed with the parent,
      // and neither joining nor closing them is sound here.
      (void)thread.release();
      (void)conn_.release();
      return;
    }
    if (cancel_) {
      char err[256];
      (void)PQcancel(cancel_, err, sizeof err);
      ::shutdown(socket_, SHUT_RDWR);
    }
  }
  if (!thread) return;
  cv_.notify_all();
  thread->join();
}

void ClaimVacuum::note_claimed(size_t jobs) {
  if (jobs == 0) return;
  const uint64_t before = since_.fetch_add(jobs);
  if ((before % every_) + jobs < every_) return;
  {
    runtime::MutexLock lock(mutex_);
    if (stop_) return;
    due_ = true;
    if (!thread_) thread_ = std::make_unique<std::thread>([this] { loop(); });
  }
  cv_.notify_all();
}

void ClaimVacuum::loop() {
  runtime::MutexLock lock(mutex_);
  while (true) {
    cv_.wait(mutex_, [&]() REQUIRES(mutex_) { return stop_ || due_; });
    if (stop_) return;
    // No more than one vacuum per gap: a fast drain asks more often than
    // that.
    const auto next = last_ + min_gap_;
    if (cv_.wait_until(mutex_, next, [&]() REQUIRES(mutex_) { return stop_; })) return;
    due_ = false;
    lock.unlock();
    vacuum_once();
    last_ = std::chrono::steady_clock::now();
    runs_.fetch_add(1);
    lock.lock();
  }
}

void ClaimVacuum::vacuum_once() {
  if (!conn_) {
    auto opened = Connection::open(conninfo_, nullptr);
    if (!opened) {
      if (!failing_) ORVANE_LOG_WARN(kLogTarget, "vacuum after claims: {}", opened.error().message());
      failing_ = true;
      return;
    }
    conn_ = std::move(*opened);
    // A vacuum runs as long as the table needs; the stop ends it.
    conn_->set_reply_timeout(std::nullopt);
  }
  {
    runtime::MutexLock lock(mutex_);
    if (stop_) return;
    cancel_ = PQgetCancel(conn_->raw());
    socket_ = PQsocket(conn_->raw());
  }
  Status st;
  for (const std::string& statement : statements_) {
    if (!(st = conn_->exec(statement))) break;
  }
  {
    runtime::MutexLock lock(mutex_);
    PQfreeCancel(cancel_);
    cancel_ = nullptr;
    socket_ = -1;
  }
  if (!st) {
    if (!failing_) ORVANE_LOG_WARN(kLogTarget, "vacuum after claims: {}", st.error().message());
    failing_ = true;
    conn_.reset();
    return;
  }
  failing_ = false;
}

}  // namespace orvane::storage::postgres
