// AttemptWatchdog: see attempt_watchdog.hpp.
#include "core/worker_run/attempt_watchdog.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>

#include "core/log/log.hpp"

namespace orvane::worker_run {

namespace {

using Offer = ResultSink::Offer;
// Decides for each recorded attempt whether its own result or a timeout failure goes to the result
// sink. begin() enters the attempt in a table; the watchdog thread, finish(), try_finish() and
// may_begin() then check its deadline under the mutex, and the first to mark or erase the entry
// settles it. Sends that may wait happen after unlocking, on copied or moved entries, while
// try_finish() makes its non-waiting offer under the lock.
constexpr std::string_view kTarget = "_orvane::worker_run::watchdog";

int64_t elapsed_ns(AttemptWatchdog::Clock::time_point since) {
  const auto d = AttemptWatchdog::Clock::now() - since;
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::optional<AttemptWatchdog::Clock::time_point> deadline_of(AttemptWatchdog::Clock::time_point start,
                                                              int64_t timeout_ms) {
  if (timeout_ms < 1) return std::nullopt;
  // Beyond a century is no deadline at all (and cannot overflow the clock).
  constexpr int64_t kCenturyMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  // The limit is 3,153,600,000,000 ms, about 3.2e18 ns, while a signed 64-bit nanosecond count
  // reaches about 9.2e18, so the addition below fits.
  if (timeout_ms > kCenturyMs) return std::nullopt;
  return start + std::chrono::milliseconds(timeout_ms);
}

void log_timeout(const std::string& job_id, int64_t timeout_ms) {
  ORVANE_LOG_WARN(kTarget,
                  "[orvane] job {} exceeded its {}ms timeout: failed as timed out; its task keeps its slot until it "
                  "ends (a thread cannot be stopped, a coroutine is cancelled)",
                  job_id, timeout_ms);
}

void log_discarded(const std::string& job_id, int64_t timeout_ms) {
  ORVANE_LOG_INFO(kTarget, "[orvane] job {} ended after its {}ms timeout; what it reported is discarded", job_id,
                  timeout_ms);
}

}  // namespace

// Shares ownership of the watchdog, so the table outlives any sink handed out; the watchdog keeps
// no pointer back, which avoids a cycle.
class AttemptWatchdog::WatchedSink final : public ResultSink {
 public:
  explicit WatchedSink(std::shared_ptr<AttemptWatchdog> watchdog) : watchdog_(std::move(watchdog)) {}
  // Waits by polling. The mutex is free between offers, so the attempt can time out meanwhile; the
  // next offer then discards the result and answers Sent, and this returns true.
  bool send(scheduler::JobResult result) override {
    for (;;) {
      switch (watchdog_->try_finish(result)) {
        case Offer::Sent:
          return true;
        case Offer::Full:
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        case Offer::Kept:
        case Offer::Dropped:
          return false;
      }
    }
  }
  Offer try_send(scheduler::JobResult& result) override { return watchdog_->try_finish(result); }
  void give_back(Job job) override { watchdog_->results_->give_back(std::move(job)); }

 private:
  const std::shared_ptr<AttemptWatchdog> watchdog_;
};

AttemptWatchdog::AttemptWatchdog(std::shared_ptr<ResultSink> results) : results_(std::move(results)) {
  // Started in the constructor body, once the mutex and table that run() uses exist.
  thread_ = std::thread([this] { run(); });
}

AttemptWatchdog::~AttemptWatchdog() { stop(); }

AttemptWatchdog::Id AttemptWatchdog::begin(const Job& job, std::optional<uint64_t> epoch) {
  const auto now = Clock::now();
  Attempt a{job.id,
            job.task_name,
            epoch,
            job.timeout_ms,
            job.retry_count,
            job.max_retries,
            now,
            deadline_of(now, job.timeout_ms),
            false};
  Id id = 0;
  bool sooner = false;
  {
    runtime::MutexLock lock(mutex_);
    id = next_id_++;
    // If the thread sleeps for another 250 ms, a deadline 100 ms away is sooner and wakes it,
    // while one 30 s away does not.
    sooner = a.deadline && *a.deadline < wait_ends_;
    // Marks the thread as awake already, so further attempts begun before it runs do not notify
    // again.
    if (sooner) wait_ends_ = Clock::time_point::min();
    attempts_.emplace(id, std::move(a));
  }
  if (sooner) wake_.notify_all();
  return id;
}

scheduler::JobResult AttemptWatchdog::timed_out_failure(const Attempt& a) {
  // The duration is measured now, not taken from the timeout: a 1000 ms job noticed after 1003 ms
  // says 1000 ms in its message and reports 1003 ms elapsed.
  return scheduler::JobResult{
      scheduler::JobFailure{a.job_id, fmt::format("job timed out after {}ms", a.timeout_ms), a.task_name,
                            elapsed_ns(a.started), a.retry_count, a.max_retries, true, true},
      a.epoch};
}

void AttemptWatchdog::finish(Id id, scheduler::JobResult result) {
  std::optional<scheduler::JobResult> overdue_failure;
  {
    runtime::MutexLock lock(mutex_);
    auto it = attempts_.find(id);
    // A result whose id is not in the table is sent as it came, with its own epoch.
    if (it != attempts_.end()) {
      Attempt a = std::move(it->second);
      attempts_.erase(it);
      // The entry has been moved out and erased, so logging and the waiting send below need no
      // lock.
      lock.unlock();
      if (a.timed_out) {
        log_discarded(a.job_id, a.timeout_ms);
        return;
      }
      result.epoch = a.epoch;
      if (overdue(a, Clock::now())) {
        log_timeout(a.job_id, a.timeout_ms);
        overdue_failure = timed_out_failure(a);
      }
    }
  }
  results_->send(overdue_failure ? std::move(*overdue_failure) : std::move(result));
}

std::unordered_map<AttemptWatchdog::Id, AttemptWatchdog::Attempt>::iterator AttemptWatchdog::find_locked(
    const scheduler::JobResult& result) {
  // A linear search, since the table is keyed by attempt id and a result carries only job id and
  // epoch. Comparing epochs keeps a late result of an earlier claim from matching a newer attempt;
  // two absent epochs count as equal.
  return std::find_if(attempts_.begin(), attempts_.end(), [&](const auto& entry) {
    return entry.second.job_id == result.job_id() && entry.second.epoch == result.epoch;
  });
}

ResultSink::Offer AttemptWatchdog::try_finish(scheduler::JobResult& result) {
  runtime::MutexLock lock(mutex_);
  auto it = find_locked(result);
  if (it == attempts_.end()) return results_->try_send(result);
  Attempt& a = it->second;
  if (a.timed_out) {
    log_discarded(a.job_id, a.timeout_ms);
    attempts_.erase(it);
    return Offer::Sent;  // taken: the attempt was settled when it timed out
  }
  if (overdue(a, Clock::now())) {
    scheduler::JobResult failure = timed_out_failure(a);
    const Offer offer = results_->try_send(failure);
    // The attempt is not marked, so either a later offer or the watchdog thread can still report
    // the timeout. Logging waits until after this check, so repeated offers to a full channel do
    // not repeat the warning.
    if (offer == Offer::Full) return offer;
    log_timeout(a.job_id, a.timeout_ms);
    attempts_.erase(it);
    return offer;
  }
  // Offered under the lock so the watchdog thread cannot time the attempt out between the deadline
  // check and the offer.
  const Offer offer = results_->try_send(result);
  if (offer != Offer::Full) attempts_.erase(it);
  return offer;
}

void AttemptWatchdog::end(Id id) {
  runtime::MutexLock lock(mutex_);
  attempts_.erase(id);
}

bool AttemptWatchdog::may_begin(Id id) {
  runtime::MutexLock lock(mutex_);
  auto it = attempts_.find(id);
  if (it == attempts_.end() || it->second.timed_out) return false;
  Attempt& a = it->second;
  if (!overdue(a, Clock::now())) return true;
  // Marked first, as the thread does: it reports the attempt no more.
  a.timed_out = true;
  // Copied because finish() or end() may erase the entry once the lock is released. The entry
  // itself stays in the table until one of the settling calls removes it.
  const Attempt copy = a;
  lock.unlock();
  log_timeout(copy.job_id, copy.timeout_ms);
  results_->send(timed_out_failure(copy));
  return false;
}

void AttemptWatchdog::stop() {
  {
    runtime::MutexLock lock(mutex_);
    // Set under the mutex, so the thread cannot miss it between testing the flag and starting to
    // wait.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::vector<std::string> AttemptWatchdog::running_jobs() const {
  runtime::MutexLock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(attempts_.size());
  for (const auto& [id, a] : attempts_) out.push_back(a.job_id);
  return out;
}

// shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the watchdog.
std::shared_ptr<ResultSink> AttemptWatchdog::sink() { return std::make_shared<WatchedSink>(shared_from_this()); }

void AttemptWatchdog::run() {
  // The name has 15 characters, the most Linux accepts for a thread beside the terminating null.
  pthread_setname_np(pthread_self(), "orvane-watchdog");
  runtime::MutexLock lock(mutex_);
  while (!stopping_) {
    wait_ends_ = Clock::time_point::min();
    const auto now = Clock::now();
    std::vector<Attempt> expired;
    // With deadlines 100 ms and 900 ms away the wait is 100 ms; with only the later one it is the
    // 250 ms tick.
    auto next = now + kTick;
    for (auto& [id, a] : attempts_) {
      if (a.timed_out || !a.deadline) continue;
      if (now >= *a.deadline) {
        // Marked first: a result that comes while the Failure is being sent
        // is discarded, so the attempt is reported exactly once.
        a.timed_out = true;
        expired.push_back(a);
      } else {
        next = std::min(next, *a.deadline);
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (const Attempt& a : expired) {
        log_timeout(a.job_id, a.timeout_ms);
        results_->send(timed_out_failure(a));
      }
      lock.lock();
      // Scans again instead of waiting: attempts begun during the sends woke nobody, because
      // `wait_ends_` was at its minimum, and other deadlines may have passed.
      continue;
    }
    wait_ends_ = next;
    wake_.wait_until(mutex_, next);
  }
}

}  // namespace orvane::worker_run
