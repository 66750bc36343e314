// The connection pool: up to 16 idle connections, reused last in, first out,
// none reused after 60 s idle. A connection that broke empties the idle list
// on its return (a server restart closed them all). Fork-aware: a child's
// first take closes the parent's idle connections and never blocks on a
// mutex the parent held at the fork, and a connection taken in one process
// is never given back in another.
//
// Thread-safety: safe for concurrent use; the mutex guards the idle list and
// the owner pid only, never a connect or a command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/redis_backend/connection.hpp"

namespace orvane::storage::redis_backend {

// Where and how to connect. Holds the password: never logged or shown.
struct ConnectInfo {
  std::string host;
  int port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  int64_t db = 0;
  // Bounds of connecting and of each command's write and read.
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds command_timeout{5000};
  // host:port, for error texts.
  std::string address() const;
};

// Test seam: sees the verb of each command sent (for a script, "EVALSHA"
// and then the script's digest) and answers an error to fail it with.
using FaultHook = std::function<std::optional<CoreError>(std::string_view what)>;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr size_t kMaxIdle = 16;
  static constexpr std::chrono::seconds kMaxIdleAge{60};

  explicit Pool(ConnectInfo info);
  ~Pool();

  // A pooled or new connection; CoreError::StoreUnavailable "Redis
  // connection error: <address>: <client text>" when none can be opened.
  Result<Connection> get();
  // Opens a connection outside the pool (authenticated, database selected).
  Result<Client> connect() const;
  // Back into the idle list, or closed (see the header comment).
  void give_back(Client client, bool broken);

  const ConnectInfo& info() const { return info_; }
  // How many connections wait in the idle list (for tests and diagnostics).
  size_t idle_count();
  void set_fault_hook(FaultHook hook);
  std::optional<CoreError> fault_for(std::string_view what) const;

 private:
  struct Idle {
    Client client;
    std::chrono::steady_clock::time_point since;
  };

  ConnectInfo info_;
  runtime::Mutex mutex_;
  std::vector<Idle> idle_ GUARDED_BY(mutex_);
  std::atomic<int> owner_pid_;  // written under mutex_; read before taking it
  mutable runtime::Mutex fault_mutex_;
  std::shared_ptr<const FaultHook> fault_ GUARDED_BY(fault_mutex_);
};

}  // namespace orvane::storage::redis_backend
