// The fixed-size connection pool of one SQLite database file. Filled at open;
// a checkout waits up to the connection timeout, probes the connection with
// "SELECT 1" and retires it past its lifetime or idle limit. A connection
// returned in the broken state (a failed ROLLBACK) is closed, never reused;
// a fresh one takes its place on a later checkout. The most recently returned
// connection goes out first: its page cache is the likeliest to be current.
//
// All connections of a pool share one write gate (write_gate.hpp) and one
// checkpointer of the log (checkpointer.hpp). Writers
// check out through get_writer(), which takes the gate for the whole checkout
// and prefers the connection the last writer used: SQLite drops a
// connection's page cache whenever another connection has committed, so
// writes that keep to one connection find their pages still cached. That
// connection is parked for the next writer, and lent to a reader only when no
// other connection is idle.
//
// Forks: a checkout, from get() to its return, is a stretch of SQLite work
// that a fork waits for (fork_gate.hpp). A child closes the connections it
// inherited and the pool opens fresh ones there as it is asked.
//
// Thread-safety: safe for concurrent use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/records/core_error.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/sql_common/fork_gate.hpp"
#include "core/storage/sql_common/pooled_connection.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/sqlite_options.hpp"

namespace orvane::storage::sqlite {

class ConnectionPool final : public sql_common::PoolCore<ConnectionPool, Connection>, sql_common::fork_gate::Tracked {
 public:
  // Opens `target` and fills the pool to max_size, waiting up to the
  // connection timeout. Fails with CoreError::ConnectionPool ("timed out
  // waiting for connection: " and the last open error).
  static Result<std::shared_ptr<ConnectionPool>> open(std::string target, PoolOptions options,
                                                      std::shared_ptr<const FaultSlot> faults);

  // CoreError::ConnectionPool "timed out waiting for connection" when none is
  // free within the connection timeout.
  Result<Lease> get();
  // A connection for a write operation, holding the write gate until it is
  // returned. When the gate cannot be had (the calling thread holds it
  // already, or the wait timed out) this is get(): the write then meets
  // SQLite's own locking as it would without the gate.
  Result<Lease> get_writer();
  // The parked writer counts as idle.
  sql_common::PoolStats stats() const;
  const PoolOptions& options() const { return options_; }
  const Checkpointer& checkpointer() const { return *checkpointer_; }

  ConnectionPool(std::string target, PoolOptions options, std::shared_ptr<const FaultSlot> faults);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  // mutex_ is held across the fork: taken before it, let go on each side.
  void lock_for_fork() ACQUIRE(mutex_) override;
  void unlock_in_parent() RELEASE(mutex_) override;
  void reset_in_child(bool drained) RELEASE(mutex_) override;
  // get() within the stretch its caller entered.
  Result<Lease> checkout();
  friend Lease;
  // A writer's connection (its checkout gate set) gives the gate back too.
  void give_back(std::unique_ptr<Connection> conn);
  Result<std::unique_ptr<Connection>> connect();
  // Past its lifetime or idle limit, or failing the probe.
  bool usable(Connection& conn) const;

  const std::string target_;
  const PoolOptions options_;
  const std::shared_ptr<const FaultSlot> faults_;
  const std::shared_ptr<WriteGate> gate_ = std::make_shared<WriteGate>();
  // Replaced in a forked child only, while it has no other thread.
  std::shared_ptr<Checkpointer> checkpointer_;

  // State below is protected by mutex_ (sql_common::PoolCore's).
  std::unique_ptr<Connection> parked_writer_ GUARDED_BY(mutex_);  // idle too, kept for the next writer
};

// A checked-out connection; goes back to its pool when dropped. A writer's
// holds the write gate until then (Connection::checkout_gate).
using PooledConnection = ConnectionPool::Lease;

}  // namespace orvane::storage::sqlite
