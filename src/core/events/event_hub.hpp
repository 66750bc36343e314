// The events hub: fans each job event out to the configured sinks, each with
// its own bounded channel. Emit never waits: a full or closed channel drops
// the event and counts it in that sink's stats. Every emit is also counted on
// the hub, so a hub without sinks accepts and counts.
//
// Thread-safety: emit, counters and stats are safe from any thread at once;
// add_sink is called while the hub is built, before it is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/events/filter.hpp"
#include "core/events/job_event.hpp"
#include "core/runtime/channel.hpp"

namespace orvane::events {

using SharedEvent = std::shared_ptr<const JobEvent>;

struct SinkStats {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> dropped_buffer_full{0};
  std::atomic<uint64_t> dropped_rejected{0};
  std::atomic<uint64_t> dropped_failed{0};
  std::atomic<uint64_t> dropped_shutdown{0};
  std::atomic<uint64_t> queued{0};
  std::mutex mutex;        // orders the delivery thread's settling against shutdown
  bool finalised = false;  // guarded by mutex
};

struct SinkStatsRow {
  std::string name;
  std::string kind;
  uint64_t delivered, dropped_buffer_full, dropped_rejected, dropped_failed, dropped_shutdown, queued;
};

class EventHub {
 public:
  explicit EventHub(std::string source = {}) : source_(std::move(source)) {}

  // Adds a sink with a channel of `buffer` places; the returned receiver is
  // its delivery side. Call before the hub is shared.
  runtime::Receiver<SharedEvent> add_sink(std::string name, std::string kind, Filter filter, size_t buffer,
                                          bool include_payload);

  void emit(JobEvent event);
  bool wants_payload() const { return wants_payload_; }
  const std::string& source() const { return source_; }

  // Empties every sender slot and moves what is still queued to
  // dropped_shutdown. Only the first call does anything.
  void shutdown();

  std::vector<SinkStatsRow> stats() const;
  std::shared_ptr<SinkStats> sink_stats(size_t index) const { return sinks_.at(index)->stats; }

  // Events handed to emit, and per kind.
  uint64_t emitted() const { return emitted_.load(std::memory_order_relaxed); }
  uint64_t emitted(EventKind kind) const {
    return per_kind_[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  }

 private:
  struct Sink {
    std::string name;
    std::string kind;
    Filter filter;
    bool include_payload = false;
    std::shared_ptr<SinkStats> stats = std::make_shared<SinkStats>();
    mutable std::shared_mutex slot_lock;  // guards sender
    std::optional<runtime::Sender<SharedEvent>> sender;
  };

  std::string source_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  bool wants_payload_ = false;
  std::atomic<bool> shut_down_{false};
  std::atomic<uint64_t> emitted_{0};
  std::atomic<uint64_t> per_kind_[kEventKindCount]{};
};

}  // namespace orvane::events
