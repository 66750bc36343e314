// The prefork pool as a worker run's executor side: adapts the run's job
// channel and result sink to the pool's JobSource/ResultSink, and the
// scheduler's claim epochs to the pool's lease table.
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
