// The prefork pool as a worker run's executor side: the run's job channel
// becomes the pool's JobSource, its result sink the pool's ResultSink, and
// the scheduler's claim epochs are the pool's lease table as they are.
//
// A job taken after stop() is given back to the run unrun. When the pool
// ends on its own while the run goes on (no child could be started, a helper
// thread could not be started), every job still taken from the channel is
// failed retryable at once rather than held Running until the run ends.
//
// Thread-safety: as worker_run::WorkerPool.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/worker_run/worker_pool.hpp"

namespace orvane::prefork {

class PreforkRunPool : public worker_run::WorkerPool {
 public:
  // Starts the children; the error names the interpreter, the app path and
  // the child's own failure when none could start.
  virtual std::expected<void, std::string> start() = 0;
  // Why the pool ended while the run went on; none while it runs.
  virtual std::optional<std::string> failure() const = 0;
};

// N children running `<python> -m orvane.prefork <app_path>`, the python being
// ORVANE_PYTHON or else `default_python`; `claim_owner` is handed to each
// child as ORVANE_CLAIM_OWNER.
std::shared_ptr<PreforkRunPool> make_worker_pool(size_t children, std::string app_path, std::string claim_owner,
                                                 std::string default_python);

}  // namespace orvane::prefork
