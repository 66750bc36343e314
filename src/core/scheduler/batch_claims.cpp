// Batch claims beside the run loop; see batch_claims.hpp.
#include "core/scheduler/batch_claims.hpp"

#include <algorithm>
#include <utility>

namespace orvane::scheduler {

BatchClaims::BatchClaims(size_t most, std::function<void()> on_done)
    : most_(std::max<size_t>(most, 1)), on_done_(std::move(on_done)) {}

BatchClaims::~BatchClaims() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  // A claim still running finishes first: its jobs are Running under this
  // worker's claim, and the store it uses must outlive it. The run loop
  // takes every claim back before it ends, so none is left here in a run.
  for (auto& t : helpers_) t.join();
}

size_t BatchClaims::in_flight() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t BatchClaims::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

bool BatchClaims::start(size_t reserve, int64_t now, Claim claim) {
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= most_) return false;
    auto entry = std::make_shared<Entry>();
    entry->claim = std::move(claim);
    entry->reserve = reserve;
    entry->now = now;
    entries_.push_back(std::move(entry));
    reserved_ += reserve;
    // One helper per claim that may be in flight, never more.
    if (helpers_.size() < entries_.size()) helpers_.emplace_back([this] { helper_loop(); });
  }
  work_.notify_one();
  return true;
}

void BatchClaims::helper_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Entry> entry;
    work_.wait(lock, [&] {
      if (stop_) return true;
      for (auto& e : entries_) {
        if (!e->picked) {
          entry = e;
          return true;
        }
      }
      return false;
    });
    if (!entry) return;  // stopping, nothing left to run
    entry->picked = true;
    lock.unlock();
    Result<ClaimedBatch> got = entry->claim();
    lock.lock();
    entry->outcome = std::move(got);
    entry->claim = nullptr;
    finished_.notify_all();
    lock.unlock();
    if (on_done_) on_done_();
    lock.lock();
  }
}

std::vector<BatchClaims::Done> BatchClaims::take_locked(bool all, std::unique_lock<std::mutex>& lock) {
  if (all) finished_.wait(lock, [&] { return std::all_of(entries_.begin(), entries_.end(), [](const auto& e) {
                                    return e->outcome.has_value();
                                  }); });
  std::vector<Done> out;
  while (!entries_.empty() && entries_.front()->outcome) {
    auto& e = *entries_.front();
    out.push_back(Done{std::move(*e.outcome), e.now});
    reserved_ -= e.reserve;
    entries_.pop_front();
  }
  return out;
}

std::vector<BatchClaims::Done> BatchClaims::take_done() {
  std::unique_lock lock(mutex_);
  return take_locked(false, lock);
}

bool BatchClaims::wait_head(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, timeout, [&] { return entries_.empty() || entries_.front()->outcome.has_value(); });
}

std::vector<BatchClaims::Done> BatchClaims::take_all() {
  std::unique_lock lock(mutex_);
  return take_locked(true, lock);
}

}  // namespace orvane::scheduler
