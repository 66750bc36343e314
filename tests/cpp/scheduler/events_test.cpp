// The events hub: counting without sinks, filters, payload copies, full
// buffers and emits after shutdown.
#include <gtest/gtest.h>

#include "core/events/event_hub.hpp"

namespace orvane::events {
namespace {

// Builds an event for the fixed job "job-1". The payload stays unset unless asked for, since the
// sharing test depends on events both with and without one.
JobEvent event(EventKind kind, std::string queue = "default", bool payload = false) {
  JobEvent e = JobEvent::make(kind, "job-1", std::nullopt, std::move(queue), "task");
  if (payload) e.payload = std::vector<uint8_t>{1, 2, 3};
  return e;
}

TEST(EventHub, WithoutSinksAcceptsAndCountsPerKind) {
  EventHub hub;
  hub.emit(event(EventKind::Completed));
  hub.emit(event(EventKind::Failed));
  hub.emit(event(EventKind::Failed));
  // One Completed plus two Failed give 3: the total and the per-kind counts advance even though
  // nothing receives the events.
  EXPECT_EQ(hub.emitted(), 3u);
  EXPECT_EQ(hub.emitted(EventKind::Failed), 2u);
  EXPECT_EQ(hub.emitted(EventKind::Dead), 0u);
  EXPECT_FALSE(hub.wants_payload());
  EXPECT_EQ(event_kind_name(EventKind::Sleeping), "job.sleeping");
  EXPECT_EQ(event_kind_name(EventKind::Started), "job.started");
}

TEST(EventHub, PayloadGoesOnlyToSinksThatWantItAndCopiesAreShared) {
  EventHub hub;
  // The 8 is the sink's buffer size and the final flag says whether it wants payloads; one such
  // sink is enough to make wants_payload() true.
  auto full = hub.add_sink("full", "http", {}, 8, true);
  auto lean = hub.add_sink("lean", "http", {}, 8, false);
  auto lean2 = hub.add_sink("lean2", "nats", {}, 8, false);
  EXPECT_TRUE(hub.wants_payload());
  hub.emit(event(EventKind::Completed, "default", true));
  SharedEvent a, b, c;
  ASSERT_EQ(full.try_recv(a), runtime::RecvStatus::Received);
  ASSERT_EQ(lean.try_recv(b), runtime::RecvStatus::Received);
  ASSERT_EQ(lean2.try_recv(c), runtime::RecvStatus::Received);
  EXPECT_TRUE(a->payload.has_value());
  EXPECT_FALSE(b->payload.has_value());
  // Compares addresses, not contents: both lean sinks must hold the same object.
  EXPECT_EQ(b.get(), c.get());  // one payload-less copy per emit

  hub.emit(event(EventKind::Completed));  // no payload: the same event everywhere
  ASSERT_EQ(full.try_recv(a), runtime::RecvStatus::Received);
  ASSERT_EQ(lean.try_recv(b), runtime::RecvStatus::Received);
  EXPECT_EQ(a.get(), b.get());
}

TEST(EventHub, FiltersFullBuffersAndShutdownLandInOneCounterEach) {
  EventHub hub;
  // Both lists must match. Each of the first two emits satisfies one and misses the other.
  Filter only_dead;
  only_dead.types = {"job.dead"};
  only_dead.queues = {"emails"};
  // rx is never read, so the one-place buffer stays full, but it must stay alive: without a
  // receiver, emits would count as shutdown losses.
  auto rx = hub.add_sink("s", "kafka", only_dead, 1, false);
  hub.emit(event(EventKind::Completed, "emails"));  // type does not match
  hub.emit(event(EventKind::Dead, "other"));        // queue does not match
  auto stats = hub.sink_stats(0);
  // A filtered event is not a loss, so it moves neither counter.
  EXPECT_EQ(stats->queued.load() + stats->dropped_buffer_full.load(), 0u);

  hub.emit(event(EventKind::Dead, "emails"));
  hub.emit(event(EventKind::Dead, "emails"));  // the single place is taken
  EXPECT_EQ(stats->queued.load(), 1u);
  EXPECT_EQ(stats->dropped_buffer_full.load(), 1u);

  // Shutdown reclassifies the event still buffered: queued falls from 1 to 0 and dropped_shutdown
  // rises from 0 to 1. So queued can go down and is no running total.
  hub.shutdown();
  EXPECT_EQ(stats->queued.load(), 0u);
  EXPECT_EQ(stats->dropped_shutdown.load(), 1u);
  hub.emit(event(EventKind::Dead, "emails"));
  EXPECT_EQ(stats->dropped_shutdown.load(), 2u);
  EXPECT_EQ(stats->queued.load(), 0u);
  hub.shutdown();  // second call changes nothing
  EXPECT_EQ(stats->dropped_shutdown.load(), 2u);
  const auto rows = hub.stats();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "kafka");
}

TEST(EventHub, AGoneDeliverySideCountsAsShutdownLoss) {
  EventHub hub;
  {
    // The inner scope destroys the receiver before the emit, while the sink stays registered at
    // index 0.
    auto rx = hub.add_sink("s", "http", {}, 4, false);
  }
  hub.emit(event(EventKind::Completed));
  EXPECT_EQ(hub.sink_stats(0)->dropped_shutdown.load(), 1u);
  EXPECT_EQ(hub.sink_stats(0)->queued.load(), 0u);
}

}  // namespace
}  // namespace orvane::events
