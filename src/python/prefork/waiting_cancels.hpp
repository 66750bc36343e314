// Cancels for jobs the pool holds but no child runs yet. A job is Running in
// storage from its claim on, and reaches a child's slot only after the job
// channel, the dispatcher's wait for an idle child and, when that child had
// died, its restart: a cancel answered True in that window finds no slot
// holding the job. It is kept here and delivered with the job's dispatch,
// instead of being dropped while the job runs as if never cancelled.
//
// The router's look-up-or-keep and the dispatcher's record-and-collect run
// under one lock, so a cancel is either routed to the child that holds the
// job or collected by that job's dispatch, never neither. Lock order: a
// child's writer lock (the dispatcher records under it), then this lock, then
// a slot's lock; nothing takes them the other way round. Safe for concurrent
// use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/runtime/mutex.hpp"
#include "python/prefork/slot.hpp"

namespace orvane::prefork {

class WaitingCancels {
 public:
  // At most this many kept at once; the oldest goes first. Cancels for jobs
  // that never come here (another worker's, one already settled) are kept
  // too, and age out.
  static constexpr size_t kCap = 1024;

  // The child whose slot holds `job_id`; none after keeping the cancel for
  // the job's dispatch.
  std::optional<size_t> route_or_keep(const SlotTable& slots, const std::string& job_id);
  // Records the attempt in slot `i` (SlotTable::put); true when a cancel was
  // kept for its job, which is then the dispatcher's to deliver.
  bool put_and_collect(SlotTable& slots, size_t i, InFlightJob job);
  size_t size() const;

 private:
  mutable runtime::Mutex mu_;
  // State below is protected by mu_. `order_` holds every kept id once, oldest
  // first, and may hold ids collected since (each with the number it was kept
  // under); `kept_` says which are still kept.
  std::deque<std::pair<uint64_t, std::string>> order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint64_t> kept_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::prefork
