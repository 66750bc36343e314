// The events hub: fans each job event out to the configured sinks, each with
// its own bounded channel and delivery thread. Emit never waits: a full or
// closed channel drops the event and counts it in that sink's stats. Every
// emit is also counted on the hub, so a hub without sinks accepts and counts.
//
//   running  --shutdown(drain): senders emptied, deadline set--> closing
//   closing  --threads ended, or the deadline passed--> settled: every sink
//             finalised (what is still queued counts as dropped_shutdown),
//             each thread joined when it has ended, else detached
//   A second shutdown changes nothing. Dropping a running hub only empties
//   the senders: each thread then delivers what it holds, with no deadline.
//
// Invariant: each event that passes a sink's filter adds 1 to exactly one of
// delivered, dropped_buffer_full, dropped_rejected, dropped_failed or
// dropped_shutdown, or is still counted in queued.
//
// Drops of a buffer full, rejections and failures are logged as one summary
// line per drop report interval, with the counts since its last line (the
// first at once, the rest when due, what is left when the thread ends): a
// sink refusing every event at thousands a second writes a line every few
// seconds, not one per event. The delivery thread and emit both write the
// summary when it is due (drop_report.hpp), so a sink stuck in a delivery
// still reports the drops of its full buffer.
//
// Thread-safety: emit, wants_payload, stats and shutdown are safe from any
// thread at once; start and add_sink build the hub before it is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/events/drop_report.hpp"
#include "core/events/event_sink.hpp"
#include "core/events/events_config.hpp"
#include "core/events/filter.hpp"
#include "core/events/job_event.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/shared_mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::events {

// Log target of the hub and of its delivery threads.
inline constexpr const char* kHubLogTarget = "orvane_core::events::hub";
// At most one drop summary per sink in this time.
inline constexpr std::chrono::milliseconds kDropReportInterval{10'000};

struct SinkStats {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> dropped_buffer_full{0};
  std::atomic<uint64_t> dropped_rejected{0};
  std::atomic<uint64_t> dropped_failed{0};
  std::atomic<uint64_t> dropped_shutdown{0};
  std::atomic<uint64_t> queued{0};
  runtime::Mutex mutex;                      // orders the delivery thread's settling against shutdown
  bool finalised GUARDED_BY(mutex) = false;  // set once shutdown settled the sink
};

struct SinkStatsRow {
  std::string name;
  std::string kind;
  uint64_t delivered, dropped_buffer_full, dropped_rejected, dropped_failed, dropped_shutdown, queued;
};

// What every delivery thread of one hub shares with it.
struct HubShared {
  runtime::Mutex mutex;
  runtime::CondVar changed;  // a thread ended, or the deadline was set
  // State below is protected by mutex.
  uint64_t live GUARDED_BY(mutex) = 0;  // delivery threads not yet ended
  std::optional<std::chrono::steady_clock::time_point> deadline GUARDED_BY(mutex);
};

class EventHub {
 public:
  explicit EventHub(std::string source = {}) : source_(std::move(source)) {}
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Validates, builds every sink in order (the first failure is returned and
  // no thread has started), then starts one "orvane-events" thread per sink.
  static std::expected<std::shared_ptr<EventHub>, EventsConfigError> start(const EventsConfig& config);

  // The same with the sinks made by `build` instead of by their kind, and the
  // drop summaries at `drop_report_interval`: the seam through which tests
  // script a sink's answers.
  using SinkBuilder =
      std::function<std::expected<std::unique_ptr<EventSink>, EventsConfigError>(const SinkConfig&, std::string_view)>;
  static std::expected<std::shared_ptr<EventHub>, EventsConfigError> start(
      const EventsConfig& config, const SinkBuilder& build,
      std::chrono::milliseconds drop_report_interval = kDropReportInterval);

  // Adds a sink without a delivery thread; the returned receiver is its
  // delivery side (observers and tests). Call before the hub is shared.
  runtime::Receiver<SharedEvent> add_sink(std::string name, std::string kind, Filter filter, size_t buffer,
                                          bool include_payload);

  void emit(JobEvent event);
  bool wants_payload() const { return wants_payload_; }
  const std::string& source() const { return source_; }

  // Closes every channel, gives the delivery threads until now + drain, then
  // counts what is still queued as dropped_shutdown. Never waits past the
  // deadline. Only the first call does anything.
  void shutdown(std::chrono::nanoseconds drain = std::chrono::nanoseconds::zero());

  // One row per sink, in configuration order; each counter is read
  // atomically, the six together are not one snapshot.
  std::vector<SinkStatsRow> stats() const;
  std::shared_ptr<SinkStats> sink_stats(size_t index) const { return sinks_.at(index)->stats; }

  // Events handed to emit, and per kind.
  uint64_t emitted() const { return emitted_.load(std::memory_order_relaxed); }
  uint64_t emitted(EventKind kind) const {
    return per_kind_[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  }

 private:
  struct SinkHandle {
    std::string name;
    std::string kind;
    Filter filter;
    bool include_payload = false;
    std::shared_ptr<SinkStats> stats = std::make_shared<SinkStats>();
    std::shared_ptr<DropReport> drops;  // none for a sink added without a delivery thread
    // Emitters read the sender shared; shutdown drops it exclusively.
    mutable runtime::SharedMutex slot_lock;
    std::optional<runtime::Sender<SharedEvent>> sender GUARDED_BY(slot_lock);
    runtime::Mutex thread_lock;
    std::optional<std::thread> thread GUARDED_BY(thread_lock);
    // 0 running, 1 ended, 2 ended by an escaped exception.
    std::shared_ptr<std::atomic<int>> ended GUARDED_BY(thread_lock);
  };

  SinkHandle& add_handle(std::string name, std::string kind, Filter filter, bool include_payload);

  std::string source_;
  std::vector<std::unique_ptr<SinkHandle>> sinks_;
  std::shared_ptr<HubShared> shared_ = std::make_shared<HubShared>();
  bool wants_payload_ = false;
  std::atomic<bool> shut_down_{false};
  std::atomic<uint64_t> emitted_{0};
  std::atomic<uint64_t> per_kind_[kEventKindCount]{};
};

namespace hub {
// What one delivery thread is given; it owns all of it.
struct DeliveryThread {
  runtime::Receiver<SharedEvent> events;
  std::string name;
  std::unique_ptr<EventSink> sink;
  std::shared_ptr<SinkStats> stats;
  std::shared_ptr<DropReport> drops;
  std::shared_ptr<HubShared> shared;
  uint64_t max_batch = 1;
  uint32_t max_attempts = 1;
};

// The body of a sink's delivery thread: batches, delivers, retries with
// full-jitter back-off, settles each event once and honours the deadline.
void delivery_loop(DeliveryThread t);

// The cap of the wait after failed attempt k (1-based): 100 ms doubled per
// earlier attempt, at most 10 s.
std::chrono::milliseconds backoff_cap(uint32_t attempt);
}  // namespace hub

}  // namespace orvane::events
