// The SQLite connection pool; see pool.hpp for the contract.
#include "core/storage/sqlite/pool.hpp"

#include <sqlite3.h>

#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/runtime/mutex.hpp"

namespace orvane::storage::sqlite {
namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A file no retry can open (db_error's classification): reported at once
// instead of after the connection timeout, keeping its kind.
bool hopeless(const CoreError& e) {
  return e.db_kind() == DbErrorKind::Refused || e.db_kind() == DbErrorKind::CannotOpen;
}

// SQLite's process-wide mutexes that a thread outside our stretches (another
// library on the same SQLite) may hold: the unix VFS's list of open files,
// then the allocator's, in the order SQLite itself nests them. Taken after
// the drain, so none of our threads waits for them meanwhile; only once a
// pool has opened, since before that SQLite may not be set up.
std::vector<sqlite3_mutex*> g_entered;  // by the forking thread, inside the fork's hold

void enter_sqlite_mutexes() {
  g_entered.clear();
  for (int id : {SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_MEM}) {
    if (sqlite3_mutex* m = sqlite3_mutex_alloc(id)) {
      sqlite3_mutex_enter(m);
      g_entered.push_back(m);
    }
  }
}

void leave_sqlite_mutexes() {
  for (auto it = g_entered.rbegin(); it != g_entered.rend(); ++it) sqlite3_mutex_leave(*it);
  g_entered.clear();
}

void install_fork_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    sql_common::fork_gate::add_hooks({enter_sqlite_mutexes, leave_sqlite_mutexes, leave_sqlite_mutexes}, true);
  });
}

}  // namespace

ConnectionPool::ConnectionPool(std::string target, PoolOptions options, std::shared_ptr<const FaultSlot> faults)
    : target_(std::move(target)),
      options_(options),
      faults_(std::move(faults)),
      checkpointer_(std::make_shared<Checkpointer>(target_, gate_)) {
  sql_common::fork_gate::track(this);
}

ConnectionPool::~ConnectionPool() {
  // The checkpointer's thread first, outside any stretch: it may be waiting
  // to start one while a fork drains, and the fork would wait for ours.
  checkpointer_->stop();
  sql_common::fork_gate::Work work;
  sql_common::fork_gate::untrack(this);
  // Closed inside one stretch, so a child never inherits half of them. No
  // other thread uses the pool any more.
  ledger_.idle.clear();
  parked_writer_.reset();
}

void ConnectionPool::lock_for_fork() { mutex_.lock(); }

void ConnectionPool::unlock_in_parent() { mutex_.unlock(); }

void ConnectionPool::reset_in_child(bool drained) {
  // mutex_ is held by this thread since lock_for_fork. Drained, every
  // connection is at rest, outside any transaction, and no thread was inside
  // SQLite on it: closing it here touches only this process's side of the
  // file. Otherwise they are left unclosed, and so are the ones checked out
  // (theirs are threads the child does not have).
  const size_t at_rest = ledger_.idle.size() + (parked_writer_ ? 1 : 0);
  if (drained) {
    ledger_.idle.clear();
    parked_writer_.reset();
  } else {
    for (auto& conn : ledger_.idle) (void)conn.release();
    ledger_.idle.clear();
    (void)parked_writer_.release();
  }
  ledger_.live -= at_rest;
  ledger_.discarded += at_rest;
  new (&available_) runtime::CondVar();
  gate_->reset_in_child();
  // The checkpointer's thread stayed with the parent. Its connection is
  // closed (when drained), the rest is left behind (destroying it would join
  // that thread), and connections opened from now on report to a new one.
  if (drained) checkpointer_->close_in_child();
  new std::shared_ptr<Checkpointer>(std::move(checkpointer_));
  checkpointer_ = std::make_shared<Checkpointer>(target_, gate_);
  mutex_.unlock();
}

Result<std::unique_ptr<Connection>> ConnectionPool::connect() {
  auto conn = Connection::open(target_, faults_, gate_);
  runtime::MutexLock lock(mutex_);
  if (!conn) {
    ledger_.last_error = conn.error().detail();
    return conn;
  }
  ++ledger_.opened;
  (*conn)->opened_at = steady_ms();
  (*conn)->checkpoint_through(checkpointer_);
  return conn;
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(std::string target, PoolOptions options,
                                                             std::shared_ptr<const FaultSlot> faults) {
  // A setting, not an outage: nothing is retried for it.
  if (options.max_size == 0) return fail(CoreError::config("max_size must be positive"));
  install_fork_hooks();
  auto pool = std::make_shared<ConnectionPool>(std::move(target), options, std::move(faults));
  auto deadline = std::chrono::steady_clock::now() + options.connection_timeout;
  std::chrono::milliseconds backoff{10};
  const auto room_left = [&] {
    runtime::MutexLock lock(pool->mutex_);
    return pool->ledger_.live < options.max_size;
  };
  while (room_left()) {
    CoreError failed = CoreError::connection_pool("");
    {
      // From its open to its place among the idle, one stretch: a child
      // never inherits a connection that only a vanished thread knew of.
      sql_common::fork_gate::Work work;
      auto conn = pool->connect();
      if (conn) {
        runtime::MutexLock lock(pool->mutex_);
        (*conn)->returned_at = steady_ms();
        pool->ledger_.idle.push_back(std::move(*conn));
        ++pool->ledger_.live;
        continue;
      }
      failed = std::move(conn.error());
    }
    if (hopeless(failed)) return fail(CoreError::connection_pool(failed.detail(), failed.db_kind()));
    if (std::chrono::steady_clock::now() + backoff >= deadline) {
      runtime::MutexLock lock(pool->mutex_);
      return fail(sql_common::pool_timed_out(pool->ledger_.last_error));
    }
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(500));
  }
  return pool;
}

bool ConnectionPool::usable(Connection& conn) const {
  const int64_t now = steady_ms();
  const bool stale =
      now - conn.opened_at >= options_.max_lifetime.count() || now - conn.returned_at >= options_.idle_timeout.count();
  return !stale && conn.ping();
}

Result<ConnectionPool::Lease> ConnectionPool::get_writer() {
  // The stretch begins before the wait for the write turn: a writer never
  // holds the turn while it waits for a fork.
  sql_common::fork_gate::enter();
  if (!gate_->acquire(WriteGate::kWait)) {
    auto any = checkout();
    if (!any) sql_common::fork_gate::leave();
    return any;
  }
  std::unique_ptr<Connection> conn;
  {
    runtime::MutexLock lock(mutex_);
    conn = std::move(parked_writer_);
  }
  if (conn) {
    if (usable(*conn)) {
      conn->set_checkout_gate(true);
      return lease(std::move(conn));
    }
    conn.reset();
    runtime::MutexLock lock(mutex_);
    ledger_.discard();
  }
  auto any = checkout();
  if (!any) {
    gate_->release();
    sql_common::fork_gate::leave();
    return any;
  }
  (*any)->set_checkout_gate(true);
  return any;
}

Result<ConnectionPool::Lease> ConnectionPool::get() {
  sql_common::fork_gate::enter();
  auto conn = checkout();
  if (!conn) sql_common::fork_gate::leave();
  return conn;
}

Result<ConnectionPool::Lease> ConnectionPool::checkout() {
  auto deadline = std::chrono::steady_clock::now() + options_.connection_timeout;
  runtime::MutexLock lock(mutex_);
  for (;;) {
    if (!ledger_.idle.empty() || parked_writer_) {
      std::unique_ptr<Connection> conn = !ledger_.idle.empty() ? ledger_.take_newest() : std::move(parked_writer_);
      lock.unlock();
      if (usable(*conn)) return lease(std::move(conn));
      conn.reset();
      lock.lock();
      ledger_.discard();
      continue;
    }
    if (ledger_.live < options_.max_size) {
      ++ledger_.live;
      lock.unlock();
      auto conn = connect();
      if (conn) return lease(std::move(*conn));
      lock.lock();
      --ledger_.live;
      available_.notify_one();
      if (hopeless(conn.error()))
        return fail(CoreError::connection_pool(conn.error().detail(), conn.error().db_kind()));
      if (std::chrono::steady_clock::now() >= deadline) break;
      // Any other failing open (a busy file, a pragma error) is retried until the deadline.
      available_.wait_for(mutex_, std::chrono::milliseconds(50));
      continue;
    }
    if (available_.wait_until(mutex_, deadline) == std::cv_status::timeout && ledger_.idle.empty() && !parked_writer_ &&
        ledger_.live >= options_.max_size) {
      break;
    }
  }
  return fail(sql_common::pool_timed_out(ledger_.last_error));
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn) {
  const bool writer = conn->checkout_gate();
  conn->set_checkout_gate(false);
  if (conn->broken() || conn->depth() != 0) {
    // Never hand out a connection whose transaction state is unknown. Closing
    // it ends whatever transaction it still holds; only then may the next
    // writer go.
    conn.reset();
    {
      runtime::MutexLock lock(mutex_);
      ledger_.discard();
      available_.notify_one();
    }
    if (writer) gate_->release();
    sql_common::fork_gate::leave();
    return;
  }
  conn->returned_at = steady_ms();
  {
    runtime::MutexLock lock(mutex_);
    if (writer && !parked_writer_) {
      parked_writer_ = std::move(conn);
    } else {
      ledger_.idle.push_back(std::move(conn));
    }
    available_.notify_one();
  }
  if (writer) gate_->release();
  sql_common::fork_gate::leave();
}

sql_common::PoolStats ConnectionPool::stats() const {
  runtime::MutexLock lock(mutex_);
  return ledger_.stats(parked_writer_ ? 1 : 0);
}

}  // namespace orvane::storage::sqlite
