// The fixed-size connection pool of one SQLite database file. Filled at open;
// a checkout waits up to the connection timeout, probes the connection with
// "SELECT 1" and retires it past its lifetime or idle limit. A connection
// returned in the broken state (a failed ROLLBACK) is closed, never reused;
// a fresh one takes its place on a later checkout.
//
// Thread-safety: safe for concurrent use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/storage/core_error.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace orvane::storage::sqlite {

struct PoolOptions {
  uint32_t max_size = 8;
  std::chrono::milliseconds connection_timeout{30000};
  std::chrono::milliseconds max_lifetime{1800 * 1000};
  std::chrono::milliseconds idle_timeout{600 * 1000};
};

class ConnectionPool;

// A checked-out connection; goes back to its pool when dropped.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  struct Stats {
    uint64_t opened = 0;     // connections opened over the pool's life
    uint64_t discarded = 0;  // closed as broken, failed probe or past limits
    size_t idle = 0;
    size_t live = 0;  // idle plus checked out
  };

  // Opens `target` and fills the pool to max_size, waiting up to the
  // connection timeout. Fails with CoreError::ConnectionPool ("timed out
  // waiting for connection: " and the last open error).
  static Result<std::shared_ptr<ConnectionPool>> open(std::string target, PoolOptions options,
                                                      std::shared_ptr<const FaultSlot> faults);

  // CoreError::ConnectionPool "timed out waiting for connection" when none is
  // free within the connection timeout.
  Result<PooledConnection> get();
  Stats stats() const;
  const PoolOptions& options() const { return options_; }

  ConnectionPool(std::string target, PoolOptions options, std::shared_ptr<const FaultSlot> faults);

 private:
  friend class PooledConnection;
  void give_back(std::unique_ptr<Connection> conn);
  Result<std::unique_ptr<Connection>> connect();

  const std::string target_;
  const PoolOptions options_;
  const std::shared_ptr<const FaultSlot> faults_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::unique_ptr<Connection>> idle_;
  size_t live_ = 0;
  uint64_t opened_ = 0;
  uint64_t discarded_ = 0;
  std::string last_error_;
};

}  // namespace orvane::storage::sqlite
