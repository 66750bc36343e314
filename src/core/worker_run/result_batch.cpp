// The result loop's batches; see result_batch.hpp.
#include "core/worker_run/result_batch.hpp"

namespace orvane::worker_run {

void gather_batch(runtime::Receiver<scheduler::JobResult>& results, std::vector<scheduler::JobResult>& batch,
                  size_t cap, std::chrono::microseconds linger, const std::function<bool()>& claiming) {
  using Clock = std::chrono::steady_clock;
  scheduler::JobResult r;
  while (batch.size() < cap && results.try_recv(r) == runtime::RecvStatus::Received) batch.push_back(std::move(r));
  const auto end = Clock::now() + linger;
  while (batch.size() < cap && claiming()) {
    const auto now = Clock::now();
    if (now >= end || results.recv_for(r, end - now) != runtime::RecvStatus::Received) return;
    batch.push_back(std::move(r));
  }
}

}  // namespace orvane::worker_run
