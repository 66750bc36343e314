// Batch claims that outlive their pass; see claim_pipeline.hpp.
#include "core/scheduler/claim_pipeline.hpp"

#include <algorithm>

namespace orvane::scheduler {

size_t ClaimPipeline::in_flight() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t ClaimPipeline::reserved() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) n += e->jobs;
  return n;
}

size_t ClaimPipeline::answered() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::ranges::count_if(entries_, [](const auto& e) { return e->outcome.has_value(); }));
}

void ClaimPipeline::start(size_t n, size_t jobs, Claim claim) {
  auto shared = std::make_shared<const Claim>(std::move(claim));
  std::lock_guard lock(mutex_);
  if (stop_) return;
  n = std::min(n, most_ > entries_.size() ? most_ - entries_.size() : 0);
  if (n == 0) return;
  const uint64_t group = ++groups_;
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<Entry>();
    e->group = group;
    e->jobs = jobs;
    e->claim = shared;
    entries_.push_back(e);
    todo_.push_back(std::move(e));
  }
  // A helper per claim in flight, never more than most(): a claim never
  // waits for another to end before it starts.
  while (idle_helpers_ < todo_.size() && helpers_.size() < most_) {
    ++idle_helpers_;
    helpers_.emplace_back([this] { helper_loop(); });
  }
  work_.notify_all();
}

void ClaimPipeline::helper_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    std::shared_ptr<Entry> e = std::move(todo_.front());
    todo_.pop_front();
    --idle_helpers_;
    lock.unlock();
    Result<storage::ClaimOutcome> got = (*e->claim)();
    lock.lock();
    e->outcome = std::move(got);
    ++idle_helpers_;
    done_.notify_all();
  }
}

bool ClaimPipeline::front_ready_locked() const {
  if (entries_.empty()) return false;
  const uint64_t group = entries_.front()->group;
  for (const auto& e : entries_) {
    if (e->group != group) break;
    if (!e->outcome) return false;
  }
  return true;
}

bool ClaimPipeline::front_ready() const {
  std::lock_guard lock(mutex_);
  return front_ready_locked();
}

void ClaimPipeline::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  done_.wait_until(lock, deadline, [&] { return poked_ || front_ready_locked() || entries_.empty(); });
  poked_ = false;
}

std::vector<Result<storage::ClaimOutcome>> ClaimPipeline::take_ready() {
  std::vector<Result<storage::ClaimOutcome>> out;
  std::lock_guard lock(mutex_);
  while (front_ready_locked()) {
    const uint64_t group = entries_.front()->group;
    while (!entries_.empty() && entries_.front()->group == group) {
      out.push_back(std::move(*entries_.front()->outcome));
      entries_.pop_front();
    }
  }
  return out;
}

void ClaimPipeline::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  done_.notify_all();
}

void ClaimPipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    todo_.clear();
  }
  work_.notify_all();
  done_.notify_all();
  for (auto& t : helpers_) t.join();
  helpers_.clear();
}

}  // namespace orvane::scheduler
