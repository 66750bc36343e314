// What one settle of the result loop did, taken in: the results the store
// did not take are kept to be written again with the shared back-off of
// ResultRetryQueue (result_retry.hpp), or dropped beyond its bound.
//
// Thread-safety: for the result loop's thread only, as the queue.
#pragma once

#include <vector>

#include "core/records/core_error.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/results_in_hand.hpp"
#include "core/worker_run/result_retry.hpp"
#include "core/worker_run/side_settle.hpp"

namespace orvane::worker_run {

// Keeps what `settled` left unwritten and returns the outcomes to hand to
// the hooks. A kept result stays in `in_hand`, held since the sink took it;
// one the bound drops is released, its job the time-out scan's again.
std::vector<Result<scheduler::ResultOutcome>> keep_unwritten(SettledBatch settled, ResultRetryQueue& retries,
                                                             scheduler::ResultsInHand& in_hand);

}  // namespace orvane::worker_run
