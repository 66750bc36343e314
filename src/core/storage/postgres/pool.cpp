// The PostgreSQL connection pool; see pool.hpp.
#include "core/storage/postgres/pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage::postgres {

namespace {

constexpr std::string_view kPoolLogTarget = "orvane_core::storage::postgres";
// The pause between two connect attempts while the server does not answer:
// the first, doubled after every further failure up to the last.
constexpr std::chrono::milliseconds kFirstConnectPause{100};
constexpr std::chrono::milliseconds kLastConnectPause{1000};

// The check-out's round trip, within what is left of the check-out's wait
// (a second at least): a connection gone silent costs the caller no more
// than the check-out promises, and is replaced.
Status probe(Connection& conn, std::chrono::steady_clock::time_point deadline) {
  const auto reply = conn.reply_timeout();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  left = std::max(left, std::chrono::milliseconds(1000));
  conn.set_reply_timeout(reply ? std::min(*reply, left) : left);
  // A SELECT 1 waits on nothing of the database: no reply is the answer.
  conn.set_ask_at_bound(false);
  Status st = conn.exec("SELECT 1");
  conn.set_ask_at_bound(true);
  conn.set_reply_timeout(reply);
  return st;
}

}  // namespace

namespace fork_gate = sql_common::fork_gate;

ConnectionPool::ConnectionPool(std::string conninfo, std::string schema, PoolOptions options,
                               std::shared_ptr<const FaultSlot> faults)
    : conninfo_(std::move(conninfo)),
      schema_(std::move(schema)),
      options_(options),
      faults_(std::move(faults)),
      pid_(::getpid()) {
  fork_gate::install();
  fork_gate::track(this);
}

void ConnectionPool::lock_for_fork() { mutex_.lock(); }

void ConnectionPool::unlock_in_parent() { mutex_.unlock(); }

// What the child inherited is dropped at its first checkout
// (adopt_after_fork), drained or not: the connections are never closed here.
void ConnectionPool::reset_in_child(bool) {
  new (&available_) runtime::CondVar();
  new (&sweep_wake_) runtime::CondVar();
  mutex_.unlock();
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(std::string conninfo, std::string schema,
                                                             PoolOptions options,
                                                             std::shared_ptr<const FaultSlot> faults) {
  if (options.max_size == 0) return fail(CoreError::config("pool_size must be at least 1"));
  auto pool = std::make_shared<ConnectionPool>(std::move(conninfo), std::move(schema), options, std::move(faults));
  {
    // The first connection, which then waits idle for the first operation.
    auto first = pool->get();
    if (!first) {
      if (first.error().code() == ErrorCode::ConnectionPool) return fail(std::move(first.error()));
      return fail(CoreError::connection_pool(first.error().message(), first.error().db_kind()));
    }
  }
  runtime::MutexLock lock(pool->mutex_);
  pool->start_sweeper();
  return pool;
}

ConnectionPool::~ConnectionPool() {
  fork_gate::untrack(this);
  const bool same_process = ::getpid() == pid_;
  {
    runtime::MutexLock lock(mutex_);
    stopping_ = true;
    if (!same_process) {
      for (auto& c : ledger_.idle) c->abandon();
    }
  }
  sweep_wake_.notify_all();
  if (sweeper_ && same_process) {
    sweeper_->join();
  } else {
    (void)sweeper_.release();
  }
}

int64_t ConnectionPool::clock_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ConnectionPool::start_sweeper() {
  sweeper_ = std::make_unique<std::thread>([this] { sweep_loop(); });
}

void ConnectionPool::adopt_after_fork() {
  pid_ = ::getpid();
  ++generation_;
  for (auto& c : ledger_.idle) {
    c->abandon();
    c.reset();
  }
  ledger_.idle.clear();
  ledger_.live = 0;
  // The parent's sweeper does not exist here; this process gets its own.
  if (sweeper_) {
    (void)sweeper_.release();
    start_sweeper();
  }
}

Result<std::unique_ptr<Connection>> ConnectionPool::connect() {
  auto conn = Connection::open(conninfo_, faults_);
  ORVANE_TRY(conn);
  (*conn)->set_reply_timeout(options_.reply_timeout);
  {
    runtime::MutexLock lock(mutex_);
    (*conn)->generation = generation_;
    ++ledger_.opened;
  }
  // Once per connection: nothing the backend runs changes it afterwards.
  if (!schema_.empty()) {
    if (auto set = (*conn)->confine(schema_); !set) {
      {
        runtime::MutexLock lock(mutex_);
        ++ledger_.discarded;
      }
      if ((*conn)->broken()) return fail(CoreError::connection_pool(set.error().detail(), DbErrorKind::Unavailable));
      return fail(std::move(set.error()));
    }
  }
  const int64_t now = clock_ms();
  (*conn)->opened_at = now;
  (*conn)->returned_at = now;
  return conn;
}

Result<ConnectionPool::Lease> ConnectionPool::get() {
  const auto deadline = std::chrono::steady_clock::now() + options_.checkout_timeout;
  std::string last_error;
  runtime::MutexLock lock(mutex_);
  if (::getpid() != pid_) adopt_after_fork();
  for (;;) {
    std::unique_ptr<Connection> conn;
    if (!ledger_.idle.empty()) {
      conn = ledger_.take_newest();
      lock.unlock();
      if (clock_ms() - conn->opened_at > options_.max_lifetime.count()) {
        conn.reset();
        lock.lock();
        ledger_.discard();
        continue;
      }
    } else if (ledger_.live < options_.max_size) {
      const auto now = std::chrono::steady_clock::now();
      if (now < next_connect_) {
        // Another caller's connect failed moments ago: wait out the pause
        // (a connection given back ends the wait) rather than try again.
        if (now >= deadline) {
          return fail(sql_common::pool_timed_out(last_error.empty() ? ledger_.last_error : last_error));
        }
        available_.wait_until(mutex_, std::min(deadline, next_connect_));
        continue;
      }
      ++ledger_.live;
      lock.unlock();
      auto opened = connect();
      if (!opened) {
        lock.lock();
        --ledger_.live;
        // A caller waiting for a free place may connect now (after the pause).
        available_.notify_one();
        // A refusal no retry can pass (the connection's classification) is
        // reported at once; only a server that does not answer is waited for.
        if (opened.error().db_kind() == DbErrorKind::Refused) {
          return fail(CoreError::connection_pool(opened.error().detail(), DbErrorKind::Refused));
        }
        if (opened.error().code() != ErrorCode::ConnectionPool) return fail(std::move(opened.error()));
        last_error = opened.error().detail();
        ledger_.last_error = last_error;
        connect_pause_ = std::clamp(connect_pause_ * 2, kFirstConnectPause, kLastConnectPause);
        next_connect_ = std::chrono::steady_clock::now() + connect_pause_;
        if (std::chrono::steady_clock::now() >= deadline) return fail(sql_common::pool_timed_out(last_error));
        continue;
      }
      lock.lock();
      connect_pause_ = std::chrono::milliseconds(0);
      next_connect_ = {};
      lock.unlock();
      // Fresh: connecting (and the confining statement) just proved it alive.
      fork_gate::enter();
      return lease(std::move(*opened));
    } else {
      if (available_.wait_until(mutex_, deadline) == std::cv_status::timeout && ledger_.idle.empty() &&
          ledger_.live >= options_.max_size) {
        return fail(sql_common::pool_timed_out(last_error));
      }
      continue;
    }

    // Outside the lock: the ping is a round trip. The connection is in use
    // from here, a stretch a fork waits for; a wait for a connection is not
    // (it may last the checkout time-out).
    fork_gate::enter();
    const bool ping = clock_ms() - conn->returned_at >= options_.ping_after_idle.count() || conn->input_pending();
    Status probed = ping ? probe(*conn, deadline) : Status{};
    if (probed && !conn->broken()) return lease(std::move(conn));
    fork_gate::leave();
    if (conn->broken()) {
      last_error = probed ? std::string("connection lost") : probed.error().detail();
      conn.reset();
      lock.lock();
      ledger_.discard();
      available_.notify_one();
      if (std::chrono::steady_clock::now() >= deadline) return fail(sql_common::pool_timed_out(last_error));
      continue;
    }
    put_back(std::move(conn));
    return fail(std::move(probed.error()));
  }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn) {
  put_back(std::move(conn));
  fork_gate::leave();
}

void ConnectionPool::put_back(std::unique_ptr<Connection> conn) {
  runtime::MutexLock lock(mutex_);
  if (conn->generation != generation_) {
    // Inherited across fork: not ours to count or to close.
    conn->abandon();
    return;
  }
  if (conn->broken() || conn->in_transaction()) {
    ledger_.discard();
    lock.unlock();
    available_.notify_one();
    conn.reset();
    return;
  }
  conn->returned_at = clock_ms();
  ledger_.idle.push_back(std::move(conn));
  lock.unlock();
  available_.notify_one();
}

void ConnectionPool::sweep_loop() {
  runtime::MutexLock lock(mutex_);
  while (!stopping_) {
    sweep_wake_.wait_for(mutex_, options_.sweep_interval, [&]() REQUIRES(mutex_) { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    sweep_once();
    lock.lock();
  }
}

void ConnectionPool::sweep_once() {
  std::vector<std::unique_ptr<Connection>> closing;
  bool open_one = false;
  {
    runtime::MutexLock lock(mutex_);
    if (::getpid() != pid_) return;
    const int64_t now = clock_ms();
    // Oldest returned first; one idle connection stays unless it is past
    // its lifetime, in which case a fresh one replaces it below.
    auto& idle = ledger_.idle;
    for (auto it = idle.begin(); it != idle.end();) {
      const bool too_old = now - (*it)->opened_at > options_.max_lifetime.count();
      const bool too_idle = now - (*it)->returned_at > options_.idle_timeout.count() && idle.size() > 1;
      if (too_old || too_idle) {
        closing.push_back(std::move(*it));
        it = idle.erase(it);
        ledger_.discard();
      } else {
        ++it;
      }
    }
    if (idle.empty() && ledger_.live < options_.max_size) {
      ++ledger_.live;
      open_one = true;
    }
  }
  closing.clear();
  if (!open_one) return;
  auto conn = connect();
  if (!conn) {
    ORVANE_LOG_ERROR(kPoolLogTarget, "opening an idle connection failed: {}", conn.error().detail());
    runtime::MutexLock lock(mutex_);
    --ledger_.live;
    return;
  }
  // Never checked out, so no stretch of a checkout to end (give_back's).
  put_back(std::move(*conn));
}

}  // namespace orvane::storage::postgres
