// When the batch pass starts a claim for job-channel places that the
// executors freed while other claims are in flight, and how many jobs it
// asks for. Pure; safe from any thread.
//
// Every claim commits, and waits for the log's flush, before its jobs may
// run, and the channel's places (twice the executors) bound how many jobs
// are claimed and not yet taken: a drain of quick jobs runs at about the
// places its claims hold over a claim's round trip. A claim for every freed
// place would keep the places busiest at a job or two per commit; one claim
// at a time would take the most jobs per commit but leave the places it does
// not hold idle while it waits. A claim more starts once a quarter of what
// one claim can carry has been freed: of the batch, or of the whole channel
// when the batch is larger, since a claim never takes more than the
// channel's places. (Counted on the batch alone, a batch of 100 over 16
// places asked for 25 freed places, more than a claim in flight ever leaves
// free, and its claims ran one at a time.) Waiting for half made claims
// fuller (8 jobs a claim against 6 for a batch of 16 over 16 places: a fifth
// fewer commits and a tenth less of the server's time per job) but drained
// an eighth slower, the freed places idling the longer.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvane::scheduler {

// The fewest freed places worth a claim beside claims in flight, for claims
// of at most `batch` jobs on a channel of `capacity` places.
constexpr uint64_t refill_threshold(uint64_t batch, uint64_t capacity) {
  const uint64_t fullest = std::max<uint64_t>(1, std::min(batch, capacity));
  return (fullest + 3) / 4;
}

// The jobs a claim started now for freed places asks for, 0 for no claim
// yet: `places` are free and reserved by no claim in flight, `left` those the
// last decision left unclaimed (a claim more is for places freed since then,
// never for those alone).
constexpr uint64_t refill_claim_size(uint64_t batch, uint64_t capacity, uint64_t places, uint64_t left) {
  if (places < refill_threshold(batch, capacity) || places <= left) return 0;
  return std::min(places, std::max<uint64_t>(batch, 1));
}

}  // namespace orvane::scheduler
