// SettleLanes: see settle_lanes.hpp.
#include "core/worker_run/settle_lanes.hpp"

namespace orvane::worker_run {

SettleLanes::SettleLanes(uint32_t lanes, Settle settle) : settle_(std::move(settle)) {
  if (lanes <= 1) return;
  lanes_.reserve(lanes);
  for (uint32_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { serve(*l); });
}

SettleLanes::~SettleLanes() {
  for (auto& lane : lanes_) {
    {
      std::lock_guard lock(lane->mutex);
      lane->stopping = true;
    }
    lane->changed.notify_all();
  }
  for (auto& lane : lanes_) lane->thread.join();
}

void SettleLanes::serve(Lane& lane) {
  std::unique_lock lock(lane.mutex);
  for (;;) {
    // A batch handed over is settled even when stopping: its attempts ran.
    lane.changed.wait(lock, [&] { return lane.work || lane.stopping; });
    if (!lane.work) return;
    std::vector<scheduler::JobResult> batch = std::move(*lane.work);
    lane.work.reset();
    const bool retrying = lane.retrying;
    lock.unlock();
    SettledBatch settled = settle_(std::move(batch), retrying);
    lock.lock();
    lane.done = std::move(settled);
    lane.changed.notify_all();
  }
}

void SettleLanes::submit(std::vector<scheduler::JobResult> batch, bool retrying) {
  if (lanes_.empty()) {
    inline_done_ = settle_(std::move(batch), retrying);
    ++submitted_;
    return;
  }
  // Batches go round the lanes in turn, so the oldest one in flight is
  // always on lane collected_ % lanes, and a lane is free when its turn
  // comes (at most lanes in flight).
  Lane& lane = *lanes_[submitted_ % lanes_.size()];
  {
    std::lock_guard lock(lane.mutex);
    lane.work = std::move(batch);
    lane.retrying = retrying;
  }
  lane.changed.notify_all();
  ++submitted_;
}

bool SettleLanes::oldest_ready() const {
  if (empty()) return false;
  if (lanes_.empty()) return true;
  Lane& lane = *lanes_[collected_ % lanes_.size()];
  std::lock_guard lock(lane.mutex);
  return lane.done.has_value();
}

SettledBatch SettleLanes::collect() {
  ++collected_;
  if (lanes_.empty()) return std::move(*std::exchange(inline_done_, std::nullopt));
  Lane& lane = *lanes_[(collected_ - 1) % lanes_.size()];
  std::unique_lock lock(lane.mutex);
  lane.changed.wait(lock, [&] { return lane.done.has_value(); });
  return std::move(*std::exchange(lane.done, std::nullopt));
}

}  // namespace orvane::worker_run
