// The connection pool of the PostgreSQL backend, over libpq. Up to
// `max_size` connections are opened on demand, each confined to the pool's
// schema once, as it is made (Connection::confine); a checkout waits
// up to the checkout time-out (10 s) for a free one, checks it and replaces a
// connection that turns out dead, and retires one past its lifetime (1800 s).
// The check costs a round trip ("SELECT 1") only for a connection idle for
// `ping_after_idle` or whose socket has something to say (the server speaks
// unasked only to end the session); a connection returned moments ago, the
// common case under load, is handed out after a look at its socket. A background sweep every 30 s closes
// connections idle for more than 300 s (keeping one idle) and opens one when
// none is idle, logging what fails there. A connection returned broken (lost,
// or its ROLLBACK failed) is closed, never reused. The most recently
// returned connection goes out first, so surplus ones age out.
//
// While the server does not answer, connects are spaced out for the whole
// pool: after a failed connect no caller tries again before a pause that
// doubles from 100 ms to 1 s, and a successful one ends it. A pool whose
// every caller waits out an outage so costs a connect attempt a second,
// whatever the number of callers, and finds the server within a second of
// its return.
//
// After fork() the child drops every inherited connection without closing it
// (the socket is the parent's too, and a Terminate message would end the
// parent's session) and opens its own. A checkout, and each step of a
// connect or close, is a stretch of SQL work that a fork waits for
// (sql_common/fork_gate.hpp), and a fork holds every pool's mutex across it,
// so the child never finds a lock of ours, or of libpq's libraries, held by
// a thread it does not have.
//
// Thread-safety: safe for concurrent use from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/records/core_error.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/postgres/pool_options.hpp"
#include "core/storage/sql_common/fork_gate.hpp"
#include "core/storage/sql_common/pooled_connection.hpp"

namespace orvane::storage::postgres {

class ConnectionPool final : public sql_common::PoolCore<ConnectionPool, Connection>, sql_common::fork_gate::Tracked {
 public:
  // Builds the pool and waits, up to the checkout time-out, until it holds
  // its first connection. Fails with CoreError::ConnectionPool "timed out
  // waiting for connection" (and ": " with the last connect error).
  // Every new connection is confined to `schema` (none when empty).
  static Result<std::shared_ptr<ConnectionPool>> open(std::string conninfo, std::string schema, PoolOptions options,
                                                      std::shared_ptr<const FaultSlot> faults);
  ~ConnectionPool();

  // A live connection confined to the schema. One found dead at the check
  // is replaced; a check or confining statement that fails on a live
  // connection is that statement's CoreError::Database.
  // CoreError::ConnectionPool when none is free within the time-out.
  Result<Lease> get();
  uint32_t max_size() const { return options_.max_size; }

  ConnectionPool(std::string conninfo, std::string schema, PoolOptions options,
                 std::shared_ptr<const FaultSlot> faults);

  // fork_gate::Tracked: the pool's mutex across a fork; the child's
  // condition variables start empty (their waiters are the parent's threads).
  void lock_for_fork() ACQUIRE(mutex_) override;
  void unlock_in_parent() RELEASE(mutex_) override;
  void reset_in_child(bool drained) RELEASE(mutex_) override;

 private:
  friend Lease;
  // A checkout's end: the connection goes back, and its stretch ends.
  void give_back(std::unique_ptr<Connection> conn);
  void put_back(std::unique_ptr<Connection> conn);
  // Opens a connection and confines it. A confining statement that fails on
  // a live connection is CoreError::Database (the connection is closed);
  // every other failure is CoreError::ConnectionPool.
  Result<std::unique_ptr<Connection>> connect();
  // Drops what this process inherited from its parent.
  void adopt_after_fork() REQUIRES(mutex_);
  void sweep_loop();
  void sweep_once();
  void start_sweeper() REQUIRES(mutex_);
  int64_t clock_ms() const;

  const std::string conninfo_;
  const std::string schema_;
  const PoolOptions options_;
  const std::shared_ptr<const FaultSlot> faults_;

  // State below is protected by mutex_ (sql_common::PoolCore's).
  runtime::CondVar sweep_wake_;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  pid_t pid_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The connect pause after failed connects: none before next_connect_,
  // whose distance doubles with each failure.
  std::chrono::steady_clock::time_point next_connect_ GUARDED_BY(mutex_){};
  std::chrono::milliseconds connect_pause_ GUARDED_BY(mutex_){0};
  // Joined by the destructor in the process that started it; a copy
  // inherited across fork is left alone.
  std::unique_ptr<std::thread> sweeper_ GUARDED_BY(mutex_);
};

// A checked-out connection; goes back to its pool when dropped.
using PooledConnection = ConnectionPool::Lease;

}  // namespace orvane::storage::postgres
