// keep_unwritten: see kept_results.hpp.
#include "core/worker_run/kept_results.hpp"

#include <string_view>

#include "core/log/log.hpp"

namespace orvane::worker_run {

namespace {

constexpr std::string_view kKeptResultsTarget = "_orvane::py_queue::worker";
using scheduler::JobResult;

}  // namespace

std::vector<Result<scheduler::ResultOutcome>> keep_unwritten(SettledBatch settled, ResultRetryQueue& retries,
                                                             scheduler::ResultsInHand& in_hand) {
  if (settled.unwritten.empty() && !settled.retrying) return std::move(settled.outcomes);
  const bool was_empty = retries.empty() && !settled.retrying;
  // One back-off for every kept result: a round of them that the store
  // refused doubles it, one it took from resets it. A fresh result it
  // refused joins the wait as it stands; were each to double it, a burst of
  // refusals would put every kept result's next try at the cap however soon
  // the store answered again.
  if (settled.retrying) retries.round(settled.unwritten.size() < settled.offered);
  const size_t dropped_before = retries.dropped().size();
  // Those set aside for a row lock are named as they are (result_handler).
  const size_t unwritten = settled.unwritten.size() - settled.held;
  std::vector<scheduler::ResultsInHand::Key> dropped;
  for (JobResult& r : settled.unwritten) {
    scheduler::ResultsInHand::Key key{r.job_id(), r.epoch};
    if (!retries.keep(std::move(r))) dropped.push_back(std::move(key));
  }
  in_hand.release(dropped);
  if (was_empty && !retries.empty() && unwritten > 0) {
    ORVANE_LOG_WARN(kKeptResultsTarget,
                    "[orvane] the store did not take the results of {} job(s); kept to write again (with "
                    "back-off) until it answers or the run ends",
                    unwritten);
  } else if (!was_empty && retries.empty()) {
    ORVANE_LOG_INFO(kKeptResultsTarget, "[orvane] the store answers again: the kept results are written");
  }
  if (dropped_before == 0 && !retries.dropped().empty()) {
    ORVANE_LOG_WARN(kKeptResultsTarget,
                    "[orvane] too many results wait for the store ({} kept, {} bytes): dropping the result "
                    "of job {} and any more; their jobs are left to the time-out scan",
                    retries.size(), retries.bytes(), retries.dropped().front());
  }
  return std::move(settled.outcomes);
}

}  // namespace orvane::worker_run
