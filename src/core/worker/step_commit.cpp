// commit_step: register the waiter, send the commit, wait for its ack.
#include "core/worker/step_commit.hpp"

#include <fmt/format.h>

namespace orvane::executor {
namespace {

// Builds a negative ack on this side when no answer from the scheduler is available. It only reads
// the request, so callers can still use the request's fields while building the text.
wire::StepAck refusal(const StepCommitRequest& r, std::string text) {
  return wire::StepAck{r.job_id, r.seq, false, false, std::nullopt, std::move(text), wire::StepFailureKind::Retryable};
}

}  // namespace

// Picks the form by size: below 1000 ms it prints milliseconds, whole seconds print without a
// fraction, and other values get a fraction with trailing zeros cut.
std::string short_duration(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Padding to three digits keeps the leading zeros: 1050 gives "050", cut to "05", so "1.05s".
  // The remainder is not 0 here, so a nonzero digit ends the loop.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

wire::StepAck commit_step(ExecutorLink& link, StepCommitRequest request) {
  auto limit = link.step_ack_timeout;
  // A request can only shorten the link's wait. With a link timeout of 30000 ms, a limit of 5000
  // waits 5000, while 60000 or 0 leaves 30000.
  if (request.time_limit_ms > 0 && std::chrono::milliseconds(request.time_limit_ms) < limit) {
    limit = std::chrono::milliseconds(request.time_limit_ms);
  }
  if (!link.steps) {
    return refusal(request, fmt::format("step '{}' of job {} cannot be committed: the scheduler this executor is "
                                        "attached to offers no step store",
                                        request.step_key, request.job_id));
  }
  // Registered before the frame goes out, so an ack that comes at once is not missed.
  auto [tx, rx] = runtime::make_oneshot<wire::StepAck>();
  const StepWaiterKey key{request.job_id, request.seq};
  // Key and token together name this registration when it is withdrawn after a failed send or a
  // timeout.
  const uint64_t token = link.add_step_waiter(key, std::move(tx));
  wire::StepCommit frame{request.job_id,  request.seq,           request.step_key, request.kind,
                         request.wake_at, request.result.size(), std::nullopt};
  if (!send_job_message(link, request.job_id, std::move(frame), request.result)) {
    link.forget_step_waiter(key, token);
    return refusal(request, fmt::format("step '{}' of job {} could not be sent to the scheduler", request.step_key,
                                        request.job_id));
  }
  wire::StepAck ack;
  switch (rx.recv_for(ack, limit)) {
    case runtime::RecvStatus::Received:
      // The caller gets back the identity of its own request, whatever the ack carried.
      ack.job_id = request.job_id;
      ack.seq = request.seq;
      return ack;
    case runtime::RecvStatus::Empty:
      // No ack can reach this commit any more; a late one finds no waiter.
      link.forget_step_waiter(key, token);
      return refusal(request, fmt::format("the scheduler did not acknowledge step '{}' of job {} within {}",
                                          request.step_key, request.job_id, short_duration(limit)));
    case runtime::RecvStatus::Closed:
      break;
  }
  return refusal(request, fmt::format("the connection to the scheduler ended before step '{}' of job {} was "
                                      "acknowledged",
                                      request.step_key, request.job_id));
}

}  // namespace orvane::executor
