// Events hub: filter, emit and shutdown accounting. See event_hub.hpp.
#include "core/events/event_hub.hpp"

#include "core/storage/clock.hpp"

namespace orvane::events {

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Enqueued:
      return "job.enqueued";
    case EventKind::Started:
      return "job.started";
    case EventKind::Completed:
      return "job.completed";
    case EventKind::Failed:
      return "job.failed";
    case EventKind::Retrying:
      return "job.retrying";
    case EventKind::Dead:
      return "job.dead";
    case EventKind::Cancelled:
      return "job.cancelled";
    case EventKind::Sleeping:
      return "job.sleeping";
  }
  return "job.unknown";
}

JobEvent JobEvent::make(EventKind kind, std::string job_id, std::optional<std::string> ns, std::string queue,
                        std::string task_name) {
  JobEvent e;
  e.kind = kind;
  e.job_id = std::move(job_id);
  e.namespace_ = std::move(ns);
  e.queue = std::move(queue);
  e.task_name = std::move(task_name);
  e.time_ms = now_ms();
  return e;
}

JobEvent JobEvent::without_payload() const {
  JobEvent copy = *this;
  copy.payload.reset();
  return copy;
}

std::optional<EventKind> event_kind_from_name(std::string_view name) {
  for (int32_t k = 0; k < kEventKindCount; ++k)
    if (event_kind_name(static_cast<EventKind>(k)) == name) return static_cast<EventKind>(k);
  return std::nullopt;
}

bool filter_matches(const Filter& f, const JobEvent& e) {
  if (!f.types.empty() && !f.types.contains(std::string(event_kind_name(e.kind)))) return false;
  if (!f.namespaces.empty() && !f.namespaces.contains(e.namespace_.value_or("default"))) return false;
  if (!f.queues.empty() && !f.queues.contains(e.queue)) return false;
  if (!f.tasks.empty() && !f.tasks.contains(e.task_name)) return false;
  return true;
}

runtime::Receiver<SharedEvent> EventHub::add_sink(std::string name, std::string kind, Filter filter, size_t buffer,
                                                  bool include_payload) {
  auto [tx, rx] = runtime::make_channel<SharedEvent>(buffer);
  auto sink = std::make_unique<Sink>();
  sink->name = std::move(name);
  sink->kind = std::move(kind);
  sink->filter = std::move(filter);
  sink->include_payload = include_payload;
  sink->sender.emplace(std::move(tx));
  if (include_payload) wants_payload_ = true;
  sinks_.push_back(std::move(sink));
  return std::move(rx);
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
    std::shared_lock lock(sink->slot_lock, std::try_to_lock);
    if (!lock.owns_lock() || !sink->sender) {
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
        break;
      case runtime::SendStatus::Closed:
        stats.queued.fetch_sub(1, std::memory_order_relaxed);
        stats.dropped_shutdown.fetch_add(1, std::memory_order_relaxed);
        break;
    }
  }
}

void EventHub::shutdown() {
  if (shut_down_.exchange(true)) return;
  for (auto& sink : sinks_) {
    std::unique_lock lock(sink->slot_lock);
    sink->sender.reset();
  }
  // Delivery threads arrive with the sinks; until then nothing drains, so
  // whatever is queued is lost to shutdown.
  for (auto& sink : sinks_) {
    auto& stats = *sink->stats;
    std::lock_guard lock(stats.mutex);
    if (stats.finalised) continue;
    stats.finalised = true;
    stats.dropped_shutdown.fetch_add(stats.queued.exchange(0));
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
