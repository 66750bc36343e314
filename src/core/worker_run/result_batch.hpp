// The batches the result loop settles.
//
// A batch is the result just received and every result already waiting in
// the channel. On a store with a single writer (Storage::single_writer,
// SQLite) results that arrive within a short linger while the scheduler is
// claiming join it too: every claim and every settle takes a turn of one
// lock, and each settle's turn hands the lock over twice (the claim in
// flight waits the settle out, and is woken after it), so settling one
// result now would cost a commit of its own and stall the claim behind it,
// and with per-job claims the results come one by one. A default drain's
// settles carried 13 to 14 results at 1 ms and 16 a batch, 1,500 turns that
// the one-job claims each waited behind, where 50 a batch take 400 turns for
// the same lock time a result. Those results come about 100 us apart; a
// fan-out's children end several hundred apart, so a slice that brings none
// ends the linger, and a result there waits about a slice, not 4 ms.
//
// Elsewhere claims and settles go side by side and a batch is what came
// while the last one settled: no result waits for company, which keeps the
// window in which a kill -9 repeats finished jobs to one settle.
//
// Thread-safety: for the result loop's thread (the receiver's only reader).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/scheduler/job_result.hpp"

namespace orvane::worker_run {

// How long a batch may wait for more results while `claiming` holds: a
// result is held for at most this long, and a kill -9 in that time runs its
// job again. A store whose claims and settles run side by side gains little
// from the wait (its batches gather while the last settle is in flight) and
// does not wait; a single writer's default drain settles in a third of the
// turns with it, twice as fast, so there a result waits up to 4 ms.
inline constexpr std::chrono::microseconds kResultLinger{0};
inline constexpr std::chrono::microseconds kSingleWriterLinger{4000};

// How the result loop of a run with `executors` executors batches its
// results on a store: how long a batch lingers while the scheduler claims,
// and the most results it holds (twice the executors, eight times on a
// single writer).
struct ResultBatching {
  std::chrono::microseconds linger;
  size_t cap;
};
ResultBatching result_batching(bool single_writer, size_t executors);

// The linger is waited out in this many slices, none longer than
// kLongestSlice, each ending early once the batch is full; between them the
// claim is looked at again, so a batch waits at most a slice past its end.
inline constexpr int kLingerSlices = 4;
inline constexpr std::chrono::microseconds kLongestSlice{250};

// Appends to `batch` (holding the first result) what waits in `results`,
// then, while `claiming()`, before `linger` ends and until a whole slice
// brings nothing, what arrives; never beyond `cap` results. A call of the
// channel's waker() makes it look at `claiming()` again at once instead of
// at the slice's end.
void gather_batch(runtime::Receiver<scheduler::JobResult>& results, std::vector<scheduler::JobResult>& batch,
                  size_t cap, std::chrono::microseconds linger, const std::function<bool()>& claiming);

}  // namespace orvane::worker_run
