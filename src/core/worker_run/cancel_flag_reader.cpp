// CancelFlagReader: see cancel_flag_reader.hpp.
#include "core/worker_run/cancel_flag_reader.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "core/log/log.hpp"

namespace orvane::worker_run {

namespace {
constexpr std::string_view kReaderTarget = "_orvane::worker_run::start_gate";
// A failure this old, with no read sent since (nobody asked), says nothing
// of the store now.
constexpr std::chrono::seconds kForgetFailureAfter{1};
}  // namespace

CancelFlagReader::CancelFlagReader(storage::Storage store, std::shared_ptr<scheduler::ClaimEpochs> leases,
                                   std::chrono::milliseconds fresh, std::chrono::milliseconds answer_bound)
    : store_(std::move(store)), leases_(std::move(leases)), fresh_(fresh), answer_bound_(answer_bound) {}

void CancelFlagReader::stop() {
  std::vector<std::thread> joined;
  {
    runtime::MutexLock lock(mu_);
    stopping_ = true;
    for (size_t i = 0; i < kThreads; ++i) {
      if (!threads_[i].joinable()) continue;
      // A thread in a read may wait out the store's reply bound: the run's
      // end does not wait for it. It sees stopping_ as it comes back. (A
      // forked child has none of its parent's threads to wait for.)
      if (reading_[i] || getpid() != started_by_) {
        threads_[i].detach();
      } else {
        joined.push_back(std::move(threads_[i]));
      }
    }
  }
  work_.notify_all();
  for (auto& t : joined) t.join();
}

void CancelFlagReader::ensure_thread(size_t index) {
  if (threads_[index].joinable() || stopping_) return;
  started_by_ = getpid();
  threads_[index] = std::thread([self = shared_from_this(), index] { self->serve(index); });
}

bool CancelFlagReader::Answer::has(const std::string& job_id) const {
  return std::binary_search(flagged.begin(), flagged.end(), job_id);
}

std::optional<CancelFlagReader::Look> CancelFlagReader::look(const std::string& job_id, Clock::time_point since) const {
  runtime::ReaderLock lock(answer_mu_);
  if (!answer_ || !answer_->covers(since)) return std::nullopt;
  return Look{answer_->has(job_id), answer_->at};
}

CancelFlagReader::Flag CancelFlagReader::flag_of(const std::string& job_id, Clock::time_point since,
                                                 Clock::time_point need) {
  const auto entered = Clock::now();
  if (auto seen = look(job_id, since)) {
    // The first hand-over to use an answer asks for the next read ahead
    // (next_read): one lock of mu_ an answer, not one a hand-over.
    if (last_demand_.load(std::memory_order_relaxed) < seen->at.time_since_epoch().count()) {
      runtime::MutexLock lock(mu_);
      last_demand_.store(entered.time_since_epoch().count(), std::memory_order_relaxed);
      work_.notify_one();
    }
    if (seen->flagged) return Flag{true, true};
    if (seen->at >= need) return Flag{false, true};
  }
  runtime::MutexLock lock(mu_);
  last_demand_.store(entered.time_since_epoch().count(), std::memory_order_relaxed);
  // Time for a read sent now and one sent beside it.
  const auto deadline = entered + kSecondReadAfter + answer_bound_;
  bool asked = false;
  Flag out;
  for (;;) {
    // Replaced with mu_ held: what is seen here is the newest, and a newer
    // one comes with a notification.
    if (auto seen = look(job_id, since)) {
      out.flagged = seen->flagged;
      if (out.flagged || seen->at >= need) {
        out.answered = true;
        break;
      }
    }
    const auto now = Clock::now();
    if (!asked) {
      // Asked even when the store does not answer: the read that ends the
      // outage for the hand-overs is made as soon as the pause allows.
      asked = true;
      ++waiting_;
      if (!wanted_from_ || need > *wanted_from_) wanted_from_ = need;
      ensure_thread(0);
      ensure_thread(1);
      work_.notify_all();
    }
    if (now >= deadline || !answering(now)) break;
    auto until = deadline;
    if (auto sent = newest_out(); sent && *sent + answer_bound_ < until) until = *sent + answer_bound_;
    answered_.wait_until(mu_, until);
  }
  if (asked) --waiting_;
  return out;
}

bool CancelFlagReader::flagged_since(const std::string& job_id, Clock::time_point since) const {
  auto seen = look(job_id, since);
  return seen && seen->flagged;
}

std::optional<CancelFlagReader::Clock::time_point> CancelFlagReader::newest_out() const {
  if (out_.empty() || (newest_ && *out_.rbegin() <= *newest_)) return std::nullopt;
  return *out_.rbegin();
}

bool CancelFlagReader::answering(Clock::time_point now) const {
  if (!unanswered_) return true;
  // Each read has the bound to answer in, the one sent beside a slow one too.
  if (auto sent = newest_out()) return now - *sent < answer_bound_;
  // Its last reads failed: not answering, unless that was long ago.
  return now - last_ended_ >= kForgetFailureAfter;
}

std::optional<CancelFlagReader::Clock::time_point> CancelFlagReader::next_read(size_t index,
                                                                               Clock::time_point now) const {
  // The second thread reads only beside the first.
  if (index > 0 && out_.empty()) return std::nullopt;
  std::optional<Clock::time_point> latest = newest_;  // the newest read sent, answered or not
  if (!out_.empty() && (!latest || *out_.rbegin() > *latest)) latest = *out_.rbegin();
  if (wanted_from_ && (!latest || *latest < *wanted_from_)) return std::max(now, retry_after_);
  if (index > 0) {
    // Beside a read slow to answer while a hand-over waits for it: a reply
    // lost on one connection leaves the store's others.
    if (auto sent = newest_out(); sent && waiting_ > 0) return *sent + kSecondReadAfter;
    return std::nullopt;
  }
  // Ahead of the next hand-over, a quarter of the window before the last
  // answer grows too old, so that it finds one fresh enough (a read takes a
  // fraction of a millisecond), while hand-overs keep using them: one did
  // within two windows before the last read was sent (a busy pool frees its
  // threads in bursts about a job apart). Hand-overs far apart cost a read
  // each and a few ahead, not a stream of them. (A window under 4 ms leaves
  // nothing to read ahead for.)
  if (fresh_ >= std::chrono::milliseconds(4) && out_.empty() && latest &&
      Clock::time_point(Clock::duration(last_demand_.load(std::memory_order_relaxed))) + 2 * fresh_ >= *latest)
    return std::max(*latest + fresh_ - fresh_ / 4, retry_after_);
  return std::nullopt;
}

void CancelFlagReader::serve(size_t index) {
  pthread_setname_np(pthread_self(), "orvane-flags");
  runtime::MutexLock lock(mu_);
  for (;;) {
    Clock::time_point now;
    for (;;) {
      if (stopping_) return;
      now = Clock::now();
      const auto when = next_read(index, now);
      if (when && *when <= now) break;
      if (when) {
        work_.wait_until(mu_, *when);
      } else {
        work_.wait(mu_);
      }
    }
    unanswered_ = true;
    // A failed read is made again at once: a cut connection is replaced at
    // the next checkout, and the hand-overs are still waiting.
    for (int attempt = 0;; ++attempt) {
      const auto at = attempt == 0 ? now : Clock::now();
      const auto slot = out_.insert(at);
      reading_[index] = true;
      // The other thread times its read beside this one from now.
      if (waiting_ > 0) work_.notify_all();
      lock.unlock();
      std::vector<std::string> ids = leases_->job_ids();
      auto got = ids.empty() ? Result<std::vector<std::string>>(std::vector<std::string>{})
                             : store_.cancel_requested_among(ids);
      lock.lock();
      reading_[index] = false;
      out_.erase(slot);
      last_ended_ = Clock::now();
      if (got) {
        publish(at, std::move(*got));
        unanswered_ = newest_out().has_value();
        break;
      }
      ORVANE_LOG_DEBUG(kReaderTarget, "[orvane] could not read the cancel requests of the jobs in hand ({})",
                       got.error().message());
      if (attempt > 0 || stopping_) {
        retry_after_ = last_ended_ + kRetryPause;
        break;
      }
    }
    if (waiting_ > 0) answered_.notify_all();
  }
}

void CancelFlagReader::publish(Clock::time_point at, std::vector<std::string> flagged) {
  // A read sent later may have answered first.
  if (newest_ && at <= *newest_) return;
  std::sort(flagged.begin(), flagged.end());
  auto answer = std::make_shared<const Answer>(Answer{at, std::move(flagged)});
  {
    runtime::WriterLock lock(answer_mu_);
    answer_.swap(answer);
  }
  newest_ = at;
  // The answer it replaced is freed here, outside the lock.
}

}  // namespace orvane::worker_run
