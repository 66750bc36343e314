// The result loop's batches; see result_batch.hpp.
#include "core/worker_run/result_batch.hpp"

#include <algorithm>

namespace orvane::worker_run {

ResultBatching result_batching(bool single_writer, size_t executors) {
  const size_t n = std::max<size_t>(executors, 1);
  if (single_writer) return {kSingleWriterLinger, 8 * n};
  return {kResultLinger, 2 * n};
}

void gather_batch(runtime::Receiver<scheduler::JobResult>& results, std::vector<scheduler::JobResult>& batch,
                  size_t cap, std::chrono::microseconds linger, const std::function<bool()>& claiming) {
  using Clock = std::chrono::steady_clock;
  scheduler::JobResult r;
  while (batch.size() < cap && results.try_recv(r) == runtime::RecvStatus::Received) batch.push_back(std::move(r));
  // Waited for as a whole batch, not result by result: each of eight
  // executors' results would otherwise wake this thread. In slices, so a
  // claim that ends early ends the wait soon after.
  const auto end = Clock::now() + linger;
  const auto slice =
      std::clamp<std::chrono::microseconds>(linger / kLingerSlices, std::chrono::microseconds(1), kLongestSlice);
  // The wakes are read before the claim is looked at: a claim that ends
  // after the look and wakes the channel (the scheduler's claims_paused)
  // ends the slice at once rather than at its end.
  while (batch.size() < cap) {
    const uint64_t seen = results.wakes();
    if (!claiming()) return;
    const auto now = Clock::now();
    if (now >= end) return;
    const auto wait = std::min<Clock::duration>(end - now, slice);
    const size_t held = batch.size();
    if (results.recv_many_for(batch, cap - batch.size(), wait, seen) == runtime::RecvStatus::Closed) return;
    // A whole slice brought nothing: the results have stopped coming (a
    // fan-out's children end far apart next to a drain's), and holding
    // those in hand longer only widens the window a kill -9 repeats.
    if (batch.size() == held && Clock::now() - now >= wait) return;
  }
}

}  // namespace orvane::worker_run
