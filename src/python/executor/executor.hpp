// Executor: a running attachment of this process, as a remote executor, to a
// scheduler; its jobs run in a prefork pool of `slots` children.
//
//   __new__ (attach, pool, threads) --> attached --stop--> draining
//   attached/draining --the link ends--> ended --shutdown--> shut down
//
// Thread-safety: call with the interpreter lock held. The handle lock
// serialises wait, stop, shutdown and is_running; it is always waited for
// without the interpreter lock, and wait holds it across its blocking wait.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "core/runtime/mutex.hpp"
#include "core/worker/executor_runtime.hpp"
#include "python/prefork/pool.hpp"

namespace orvane::python {

namespace nb = nanobind;

struct Executor {
  ~Executor();  // leaves the executors an exit shuts down (exit_drain.hpp)

  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
  std::shared_ptr<prefork::PreforkPool> pool;
  runtime::Mutex handle_mu;                                              // "the handle lock"
  std::optional<executor::ExecutorHandle> handle GUARDED_BY(handle_mu);  // empty after shutdown
};

// Holds the handle lock for its scope; waited for without the interpreter
// lock (held on entry).
class SCOPED_CAPABILITY HandleLock {
 public:
  explicit HandleLock(Executor& ex) ACQUIRE(ex.handle_mu);
  ~HandleLock() RELEASE();
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  runtime::Mutex& mu_;
};

// Takes the handle out (none after an earlier shutdown) and starts its drain:
// the scheduler is told no more jobs are taken and the pool stops. The first
// half of `shutdown()`, shared with the exit hook.
std::optional<executor::ExecutorHandle> take_and_stop(Executor& ex);

// Adds Executor (exec step).
void register_executor(nb::module_& m);

}  // namespace orvane::python
