// Events hub: start, emit, shutdown and the stats rows. See event_hub.hpp.
//
// Why emit and shutdown cannot both count one event: emit adds to queued and
// undoes that on failure while it holds the sender slot's read lock, and
// shutdown empties every slot under its write lock before it finalises, so
// by then no emit is still counting for that sink. The delivery thread's
// settling and the finalisation both run under the SinkStats mutex.
#include "core/events/event_hub.hpp"

#include <pthread.h>

#include <cstring>
#include <system_error>

#include "core/events/build_sink.hpp"
#include "core/log/log.hpp"

namespace orvane::events {
namespace {

// Decrements live and wakes the waiters when the thread's work ends (also
// when the thread never started).
struct LiveGuard {
  std::shared_ptr<HubShared> shared;
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;
  LiveGuard(LiveGuard&& o) noexcept : shared(std::move(o.shared)) {}
  explicit LiveGuard(std::shared_ptr<HubShared> s) : shared(std::move(s)) {
    runtime::MutexLock lock(shared->mutex);
    ++shared->live;
  }
  ~LiveGuard() {
    if (!shared) return;
    runtime::MutexLock lock(shared->mutex);
    --shared->live;
    shared->changed.notify_all();
  }
};

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds drain) {
  const auto now = std::chrono::steady_clock::now();
  // A drain too large for the clock waits as long as the clock can count.
  if (drain > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(drain);
}

}  // namespace

EventHub::~EventHub() {
  // A hub dropped without shutdown only closes the channels: each thread then
  // delivers what its buffer holds, with no deadline, and ends on its own.
  for (auto& sink : sinks_) {
    {
      runtime::WriterLock lock(sink->slot_lock);
      sink->sender.reset();
    }
    runtime::MutexLock lock(sink->thread_lock);
    if (sink->thread && sink->thread->joinable()) sink->thread->detach();
  }
}

EventHub::SinkHandle& EventHub::add_handle(std::string name, std::string kind, Filter filter, bool include_payload) {
  auto sink = std::make_unique<SinkHandle>();
  sink->name = std::move(name);
  sink->kind = std::move(kind);
  sink->filter = std::move(filter);
  sink->include_payload = include_payload;
  if (include_payload) wants_payload_ = true;
  sinks_.push_back(std::move(sink));
  return *sinks_.back();
}

runtime::Receiver<SharedEvent> EventHub::add_sink(std::string name, std::string kind, Filter filter, size_t buffer,
                                                  bool include_payload) {
  auto [tx, rx] = runtime::make_channel<SharedEvent>(buffer);
  SinkHandle& h = add_handle(std::move(name), std::move(kind), std::move(filter), include_payload);
  runtime::WriterLock lock(h.slot_lock);
  h.sender.emplace(std::move(tx));
  return std::move(rx);
}

std::expected<std::shared_ptr<EventHub>, EventsConfigError> EventHub::start(const EventsConfig& config) {
  return start(config, build_sink);
}

std::expected<std::shared_ptr<EventHub>, EventsConfigError> EventHub::start(
    const EventsConfig& config, const SinkBuilder& build, std::chrono::milliseconds drop_report_interval) {
  if (auto st = config.validate(); !st) return std::unexpected(st.error());
  std::vector<std::unique_ptr<EventSink>> built;
  for (const auto& sink : config.sinks) {
    auto s = build(sink, config.source);
    if (!s) return std::unexpected(std::move(s.error()));
    built.push_back(std::move(*s));
  }
  auto hub = std::make_shared<EventHub>(config.source);
  for (size_t i = 0; i < config.sinks.size(); ++i) {
    const SinkCommon& c = sink_common(config.sinks[i]);
    if (c.include_payload) ORVANE_LOG_WARN(kHubLogTarget, "events sink '{}' sends job payloads", c.name);
    SinkHandle& h = hub->add_handle(c.name, std::string(sink_kind(config.sinks[i])), c.filter, c.include_payload);
    auto [tx, rx] = runtime::make_channel<SharedEvent>(c.delivery.buffer);
    // Nobody else sees the hub yet; the locks are what the members ask for.
    runtime::MutexLock thread_lock(h.thread_lock);
    h.ended = std::make_shared<std::atomic<int>>(0);
    h.drops = std::make_shared<DropReport>(c.name, drop_report_interval);
    hub::DeliveryThread work{std::move(rx), c.name,       std::move(built[i]),  h.stats,
                             h.drops,       hub->shared_, c.delivery.max_batch, c.delivery.max_attempts};
    LiveGuard guard(hub->shared_);
    try {
      h.thread.emplace([work = std::move(work), guard = std::move(guard), ended = h.ended]() mutable {
        pthread_setname_np(pthread_self(), "orvane-events");
        int how = 1;
        try {
          hub::delivery_loop(std::move(work));
        } catch (...) {
          how = 2;
        }
        // The guard goes last: a shutdown waiting for the threads sees this
        // one ended only once its sink has been torn down.
        ended->store(how);
        LiveGuard release = std::move(guard);
      });
    } catch (const std::system_error& e) {
      // The partly built hub is dropped on return, which closes the channels
      // of the sinks already started so that their threads end.
      return std::unexpected(
          EventsConfigError::sink_setup(c.name, fmt::format("could not start the delivery thread: {}", e.what())));
    }
    runtime::WriterLock slot_lock(h.slot_lock);
    h.sender.emplace(std::move(tx));
  }
  return hub;
}

void EventHub::emit(JobEvent event) {
  emitted_.fetch_add(1, std::memory_order_relaxed);
  per_kind_[static_cast<size_t>(event.kind)].fetch_add(1, std::memory_order_relaxed);
  if (sinks_.empty()) return;
  const bool has_payload = event.payload.has_value();
  auto full = std::make_shared<const JobEvent>(std::move(event));
  SharedEvent stripped;
  for (auto& sink : sinks_) {
    if (!filter_matches(sink->filter, *full)) continue;
    SharedEvent item = full;
    if (!sink->include_payload && has_payload) {
      if (!stripped) stripped = std::make_shared<const JobEvent>(full->without_payload());
      item = stripped;
    }
    auto& stats = *sink->stats;
    if (!sink->slot_lock.try_lock_shared()) {
      stats.dropped_shutdown.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    runtime::ReaderLock lock(sink->slot_lock, std::adopt_lock);
    if (!sink->sender) {
      stats.dropped_shutdown.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    stats.queued.fetch_add(1, std::memory_order_relaxed);
    switch (sink->sender->try_send(item)) {
      case runtime::SendStatus::Sent:
        break;
      case runtime::SendStatus::Full:
        stats.queued.fetch_sub(1, std::memory_order_relaxed);
        stats.dropped_buffer_full.fetch_add(1, std::memory_order_relaxed);
        // The delivery thread may be stuck in an attempt for as long as the
        // sink's address swallows packets: the summary is due regardless.
        if (sink->drops) sink->drops->report_if_due(stats);
        break;
      case runtime::SendStatus::Closed:
        stats.queued.fetch_sub(1, std::memory_order_relaxed);
        stats.dropped_shutdown.fetch_add(1, std::memory_order_relaxed);
        break;
    }
  }
}

void EventHub::shutdown(std::chrono::nanoseconds drain) {
  if (shut_down_.exchange(true)) return;
  const auto deadline = deadline_after(std::max(drain, std::chrono::nanoseconds::zero()));
  for (auto& sink : sinks_) {
    runtime::WriterLock lock(sink->slot_lock);
    sink->sender.reset();
  }
  {
    runtime::MutexLock lock(shared_->mutex);
    shared_->deadline = deadline;
    shared_->changed.notify_all();
    while (shared_->live != 0 && std::chrono::steady_clock::now() < deadline)
      shared_->changed.wait_until(shared_->mutex, deadline);
  }
  for (auto& sink : sinks_) {
    uint64_t lost = 0;
    {
      auto& stats = *sink->stats;
      runtime::MutexLock lock(stats.mutex);
      if (!stats.finalised) {
        stats.finalised = true;
        lost = stats.queued.exchange(0);
        stats.dropped_shutdown.fetch_add(lost);
      }
    }
    if (lost > 0)
      ORVANE_LOG_WARN(kHubLogTarget, "events sink '{}' dropped {} event(s): shutdown deadline reached", sink->name,
                      lost);
    runtime::MutexLock lock(sink->thread_lock);
    if (!sink->thread || !sink->thread->joinable()) continue;
    const int how = sink->ended ? sink->ended->load() : 1;
    if (how == 0) {
      sink->thread->detach();
      continue;
    }
    sink->thread->join();
    if (how == 2) ORVANE_LOG_WARN(kHubLogTarget, "events sink '{}' delivery thread panicked", sink->name);
  }
}

std::vector<SinkStatsRow> EventHub::stats() const {
  std::vector<SinkStatsRow> rows;
  for (const auto& sink : sinks_) {
    const auto& s = *sink->stats;
    rows.push_back({sink->name, sink->kind, s.delivered.load(), s.dropped_buffer_full.load(), s.dropped_rejected.load(),
                    s.dropped_failed.load(), s.dropped_shutdown.load(), s.queued.load()});
  }
  return rows;
}

}  // namespace orvane::events
