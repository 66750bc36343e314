// The SQLite connection pool; see pool.hpp for the contract.
#include "core/storage/sqlite/pool.hpp"

#include <fmt/format.h>

#include <thread>

namespace orvane::storage::sqlite {
namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string timeout_text(const std::string& last_error) {
  if (last_error.empty()) return "timed out waiting for connection";
  return fmt::format("timed out waiting for connection: {}", last_error);
}

// A file no retry can open (db_error's classification): reported at once
// instead of after the connection timeout, keeping its kind.
bool hopeless(const CoreError& e) {
  return e.db_kind() == DbErrorKind::Refused || e.db_kind() == DbErrorKind::CannotOpen;
}

}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn, bool writer)
    : pool_(std::move(pool)), conn_(std::move(conn)), writer_(writer) {
  if (conn_) conn_->set_checkout_gate(writer_);
}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), writer_);
}

ConnectionPool::ConnectionPool(std::string target, PoolOptions options, std::shared_ptr<const FaultSlot> faults)
    : target_(std::move(target)),
      options_(options),
      faults_(std::move(faults)),
      checkpointer_(std::make_shared<Checkpointer>(target_, gate_)) {}

Result<std::unique_ptr<Connection>> ConnectionPool::connect() {
  auto conn = Connection::open(target_, faults_, gate_);
  std::lock_guard lock(mutex_);
  if (!conn) {
    last_error_ = conn.error().detail();
    return conn;
  }
  ++opened_;
  (*conn)->opened_at = steady_ms();
  (*conn)->checkpoint_through(checkpointer_);
  return conn;
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(std::string target, PoolOptions options,
                                                             std::shared_ptr<const FaultSlot> faults) {
  // A setting, not an outage: nothing is retried for it.
  if (options.max_size == 0) return fail(CoreError::config("max_size must be positive"));
  auto pool = std::make_shared<ConnectionPool>(std::move(target), options, std::move(faults));
  auto deadline = std::chrono::steady_clock::now() + options.connection_timeout;
  std::chrono::milliseconds backoff{10};
  while (pool->live_ < options.max_size) {
    auto conn = pool->connect();
    if (conn) {
      std::lock_guard lock(pool->mutex_);
      (*conn)->returned_at = steady_ms();
      pool->idle_.push_back(std::move(*conn));
      ++pool->live_;
      continue;
    }
    if (hopeless(conn.error())) return fail(CoreError::connection_pool(conn.error().detail(), conn.error().db_kind()));
    if (std::chrono::steady_clock::now() + backoff >= deadline) {
      std::lock_guard lock(pool->mutex_);
      return fail(CoreError::connection_pool(timeout_text(pool->last_error_)));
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

Result<PooledConnection> ConnectionPool::get_writer() {
  if (!gate_->acquire(WriteGate::kWait)) return get();
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    conn = std::move(parked_writer_);
  }
  if (conn) {
    if (usable(*conn)) return PooledConnection(shared_from_this(), std::move(conn), true);
    conn.reset();
    std::lock_guard lock(mutex_);
    --live_;
    ++discarded_;
  }
  auto any = get();
  if (!any) {
    gate_->release();
    return any;
  }
  any->writer_ = true;
  any->conn_->set_checkout_gate(true);
  return any;
}

Result<PooledConnection> ConnectionPool::get() {
  auto deadline = std::chrono::steady_clock::now() + options_.connection_timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty() || parked_writer_) {
      std::unique_ptr<Connection> conn;
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else {
        conn = std::move(parked_writer_);
      }
      lock.unlock();
      if (usable(*conn)) return PooledConnection(shared_from_this(), std::move(conn));
      conn.reset();
      lock.lock();
      --live_;
      ++discarded_;
      continue;
    }
    if (live_ < options_.max_size) {
      ++live_;
      lock.unlock();
      auto conn = connect();
      if (conn) return PooledConnection(shared_from_this(), std::move(*conn));
      lock.lock();
      --live_;
      available_.notify_one();
      if (hopeless(conn.error()))
        return fail(CoreError::connection_pool(conn.error().detail(), conn.error().db_kind()));
      if (std::chrono::steady_clock::now() >= deadline) break;
      // Any other failing open (a busy file, a pragma error) is retried until the deadline.
      available_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && !parked_writer_ &&
        live_ >= options_.max_size) {
      break;
    }
  }
  return fail(CoreError::connection_pool(timeout_text(last_error_)));
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn, bool writer) {
  conn->set_checkout_gate(false);
  if (conn->broken() || conn->depth() != 0) {
    // Never hand out a connection whose transaction state is unknown. Closing
    // it ends whatever transaction it still holds; only then may the next
    // writer go.
    conn.reset();
    {
      std::lock_guard lock(mutex_);
      --live_;
      ++discarded_;
      available_.notify_one();
    }
    if (writer) gate_->release();
    return;
  }
  conn->returned_at = steady_ms();
  {
    std::lock_guard lock(mutex_);
    if (writer && !parked_writer_) {
      parked_writer_ = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
    available_.notify_one();
  }
  if (writer) gate_->release();
}

ConnectionPool::Stats ConnectionPool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{opened_, discarded_, idle_.size() + (parked_writer_ ? 1 : 0), live_};
}

}  // namespace orvane::storage::sqlite
