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
#include <memory>
#include <string>

#include "core/worker_run/worker_pool.hpp"

namespace orvane::prefork {

// N children running `python -m orvane.prefork <app_path>`; `claim_owner` is
// handed to each child as ORVANE_CLAIM_OWNER.
std::shared_ptr<worker_run::WorkerPool> make_worker_pool(size_t children, std::string app_path,
                                                         std::string claim_owner);

}  // namespace orvane::prefork
