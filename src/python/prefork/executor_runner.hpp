// The prefork pool as the job runner of an attached Executor: the link's job
// channel becomes the pool's JobSource, its outcome channel the pool's
// ResultSink. A job the pool takes after stop() is declined over the link
// ("the executor is draining") rather than dropped; a pool that ends on its
// own (no child could start) stops the link, so the scheduler sends no more.
//
// Thread-safety: as executor::JobRunner.
#pragma once

#include <memory>

#include "core/worker/executor_link.hpp"
#include "python/prefork/pool.hpp"

namespace orvane::prefork {

std::shared_ptr<executor::JobRunner> make_executor_runner(std::shared_ptr<PreforkPool> pool);

}  // namespace orvane::prefork
