// The delivery thread of one sink. See event_hub.hpp.
//
//   waiting --event--> batching (takes more without waiting, up to max_batch)
//   batching --> delivering attempt k --Delivered/Reject/last Retry--> settled
//   delivering --Retry--> backing off (until the wake time or the deadline)
//              --> delivering attempt k+1, or settled as shutdown at the deadline
//   settled --> waiting; finalised by shutdown --> drain silently, end
//   waiting --channel closed and empty--> end
//   waiting, with drops not yet reported --the report is due--> summary, waiting
//
// The thread owns its sink; dropping it at the end closes the sink's
// connections before the live count says the thread has ended.
#include <fmt/format.h>

#include <random>

#include "core/events/event_hub.hpp"
#include "core/log/log.hpp"
#include "core/runtime/mutex.hpp"

namespace orvane::events::hub {
namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { Delivered, Rejected, Failed, Shutdown };

std::atomic<uint64_t>& counter_of(SinkStats& s, Outcome o) {
  switch (o) {
    case Outcome::Delivered:
      return s.delivered;
    case Outcome::Rejected:
      return s.dropped_rejected;
    case Outcome::Failed:
      return s.dropped_failed;
    case Outcome::Shutdown:
      break;
  }
  return s.dropped_shutdown;
}

std::string_view word_of(Outcome o) {
  switch (o) {
    case Outcome::Rejected:
      return "rejected";
    case Outcome::Failed:
      return "failed";
    default:
      return "shutdown";
  }
}

class Loop {
 public:
  explicit Loop(DeliveryThread& t) : t_(t), rng_(std::random_device{}()) {}

  void run() {
    work();
    report(true);
  }

 private:
  void work() {
    while (true) {
      SharedEvent first;
      if (!wait_for_event(first)) return;
      Batch batch{std::move(first)};
      while (batch.size() < t_.max_batch) {
        SharedEvent more;
        if (t_.events.try_recv(more) != runtime::RecvStatus::Received) break;
        batch.push_back(std::move(more));
      }
      if (!deliver(batch)) {
        drain();
        return;
      }
      if (finalised()) {
        drain();
        return;
      }
      report(false);
    }
  }

  // Waits no longer than until the next drop summary is due, so that drops
  // counted while the thread idles are reported without a further event.
  bool wait_for_event(SharedEvent& out) {
    while (true) {
      report(false);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(1));
      if (auto due = next_report()) {
        wait = std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()) + std::chrono::milliseconds(1),
            std::chrono::milliseconds(1));
      }
      switch (t_.events.recv_for(out, wait)) {
        case runtime::RecvStatus::Received:
          return true;
        case runtime::RecvStatus::Closed:
          return false;
        case runtime::RecvStatus::Empty:
          break;
      }
    }
  }

  std::optional<Clock::time_point> next_report() const { return t_.drops->next_due(*t_.stats); }

  // The summary of the drops since the last one, when it is due (or at
  // once with `force`, as the thread ends).
  void report(bool force) { t_.drops->report(*t_.stats, force); }

  std::optional<Clock::time_point> deadline() {
    runtime::MutexLock lock(t_.shared->mutex);
    return t_.shared->deadline;
  }

  bool finalised() {
    runtime::MutexLock lock(t_.stats->mutex);
    return t_.stats->finalised;
  }

  // Delivers one batch through its attempts; false when the deadline ended
  // the thread's work.
  bool deliver(const Batch& batch) {
    for (uint32_t attempt = 1;; ++attempt) {
      if (auto d = deadline(); d && Clock::now() >= *d) {
        settle(batch.size(), Outcome::Shutdown, "shutdown deadline reached");
        return false;
      }
      DeliveryOutcome out;
      try {
        out = t_.sink->deliver(batch);
      } catch (...) {
        out = DeliveryOutcome::reject("the sink backend panicked");
      }
      switch (out.kind) {
        case DeliveryOutcome::Kind::Delivered:
          settle(batch.size(), Outcome::Delivered, {});
          return true;
        case DeliveryOutcome::Kind::Reject:
          settle(batch.size(), Outcome::Rejected, out.message);
          return true;
        case DeliveryOutcome::Kind::Retry:
          break;
      }
      if (attempt >= t_.max_attempts) {
        settle(batch.size(), Outcome::Failed, fmt::format("{} attempt(s), last: {}", attempt, out.message));
        return true;
      }
      back_off(attempt);
      if (auto d = deadline(); d && Clock::now() >= *d) {
        settle(batch.size(), Outcome::Shutdown,
               fmt::format("shutdown deadline reached while retrying: {}", out.message));
        return false;
      }
    }
  }

  // Full jitter: a uniform wait in [0, cap], cut short at the hub's deadline.
  void back_off(uint32_t attempt) {
    const auto cap = backoff_cap(attempt);
    std::uniform_int_distribution<int64_t> pick(0, cap.count());
    const auto wake = Clock::now() + std::chrono::milliseconds(pick(rng_));
    runtime::MutexLock lock(t_.shared->mutex);
    while (true) {
      auto wake_at = wake;
      if (t_.shared->deadline && *t_.shared->deadline < wake_at) wake_at = *t_.shared->deadline;
      if (Clock::now() >= wake_at) return;
      t_.shared->changed.wait_until(t_.shared->mutex, wake_at);
    }
  }

  void settle(uint64_t n, Outcome outcome, const std::string& reason) {
    {
      runtime::MutexLock lock(t_.stats->mutex);
      // Once shutdown has finalised the sink it has counted these already.
      if (t_.stats->finalised) return;
      t_.stats->queued.fetch_sub(n);
      counter_of(*t_.stats, outcome).fetch_add(n);
    }
    // Rejections and failures go into the next drop summary; a shutdown
    // ends the thread, so its one line is written now.
    if (outcome == Outcome::Shutdown) {
      ORVANE_LOG_WARN(kHubLogTarget, "events sink '{}' dropped {} event(s) as {}: {}", t_.name, n, word_of(outcome),
                      reason);
    } else if (outcome != Outcome::Delivered) {
      t_.drops->note_reason(reason);
    }
  }

  void drain() {
    uint64_t n = 0;
    SharedEvent e;
    while (t_.events.try_recv(e) == runtime::RecvStatus::Received) {
      e.reset();
      ++n;
    }
    if (n > 0) settle(n, Outcome::Shutdown, "shutdown deadline reached");
  }

  DeliveryThread& t_;
  std::minstd_rand rng_;
};

}  // namespace

std::chrono::milliseconds backoff_cap(uint32_t attempt) {
  const uint32_t doublings = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 32);
  const uint64_t cap = std::min<uint64_t>(100ull << std::min<uint32_t>(doublings, 20), 10'000);
  return std::chrono::milliseconds(cap);
}

void delivery_loop(DeliveryThread t) {
  Loop(t).run();
  // Released in this order: the name, the sink (its connections), the
  // channel end, then the shared references.
  t.name.clear();
  t.sink.reset();
  t.events.reset();
  t.stats.reset();
  t.drops.reset();
  t.shared.reset();
}

}  // namespace orvane::events::hub
