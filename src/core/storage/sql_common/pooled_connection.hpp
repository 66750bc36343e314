// What the connection pools of both SQL backends share: the checked-out
// connection that goes back to its pool when dropped, the pool's ledger of
// idle connections and counts, the time-out a checkout fails with, and what
// a backend's handle keeps of its pool. How a
// pool opens, checks and retires its connections is each backend's own
// (sqlite/pool.hpp, postgres/pool.hpp).
//
// Thread-safety: a PooledConnection is used by one thread at a time, like
// the connection it holds. A PoolLedger is guarded by its pool's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/records/core_error.hpp"
#include "core/records/local_wakes.hpp"
#include "core/records/quota_cache.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage::sql_common {

// A checked-out connection; goes back to its pool (Pool::give_back, which
// the pool keeps private and befriends this) when dropped.
template <class Pool, class Conn>
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
  }

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

struct PoolStats {
  uint64_t opened = 0;     // connections opened over the pool's life
  uint64_t discarded = 0;  // closed as broken, failing their check or past limits
  size_t idle = 0;
  size_t live = 0;  // idle plus checked out
};

// A pool's connections at rest and its counts. The most recently returned
// connection goes out first (the back of `idle`): its caches are the
// likeliest to be warm, and surplus connections age out at the front.
template <class Conn>
struct PoolLedger {
  std::deque<std::unique_ptr<Conn>> idle;
  size_t live = 0;  // idle plus checked out, and places taken by connects under way
  uint64_t opened = 0;
  uint64_t discarded = 0;
  std::string last_error;  // of the last connect that failed

  std::unique_ptr<Conn> take_newest() {
    std::unique_ptr<Conn> conn = std::move(idle.back());
    idle.pop_back();
    return conn;
  }
  // A live connection closed as broken, failing its check or past its limits.
  void discard() {
    --live;
    ++discarded;
  }
  // `held_idle`: idle connections the pool keeps outside `idle`.
  PoolStats stats(size_t held_idle = 0) const { return PoolStats{opened, discarded, idle.size() + held_idle, live}; }
};

// The state a pool of either backend keeps under its mutex, beside what the
// backend's own pool adds (CRTP: `Pool` derives from PoolCore<Pool, Conn>).
// How a pool opens, checks, hands out and retires its connections is its
// own; it befriends Lease, whose drop calls its give_back.
template <class Pool, class Conn>
class PoolCore : public std::enable_shared_from_this<Pool> {
 public:
  using Lease = PooledConnection<Pool, Conn>;

  PoolStats stats() const {
    runtime::MutexLock lock(mutex_);
    return ledger_.stats();
  }

 protected:
  // A checkout of `conn`, which goes back to this pool when dropped.
  Lease lease(std::unique_ptr<Conn> conn) { return Lease(this->shared_from_this(), std::move(conn)); }
  // State below is protected by mutex_, and so is the state the backend's
  // pool marks so.
  mutable runtime::Mutex mutex_;
  runtime::CondVar available_;  // a connection came back, or a place came free
  PoolLedger<Conn> ledger_ GUARDED_BY(mutex_);
};

// The failure of a checkout that found no connection within its time-out,
// with the last connect error when there was one.
inline CoreError pool_timed_out(const std::string& last_error) {
  if (last_error.empty()) return CoreError::connection_pool("timed out waiting for connection");
  return CoreError::connection_pool("timed out waiting for connection: " + last_error);
}

// What a handle of either SQL backend shares with its clones beside its own
// state: the fault seam's slot that the pool hands each connection (empty in
// production), the pool, and the quota cache of the queue's database.
template <class Pool, class Faults>
struct PooledBackend {
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::shared_ptr<Pool> pool;
  storage::QuotaCache quota_cache;
  storage::LocalWakes local_wakes;
};

// `body(conn)` on the connection of a checkout, or the checkout's failure.
template <class Lease, class F>
auto on_checkout(Result<Lease> lease, F& body) -> std::invoke_result_t<F&, decltype(**lease)> {
  if (!lease) return std::unexpected(std::move(lease.error()));
  return body(**lease);
}

}  // namespace orvane::storage::sql_common
