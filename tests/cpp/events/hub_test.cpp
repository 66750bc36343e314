// The hub with delivery threads: batching, retries with back-off, rejects,
// sinks that throw, the drain deadline, and every event settling in exactly
// one counter. The sinks are scripted through EventHub::start's builder seam,
// but for the real sinks stuck on an address that swallows what they send.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "core/events/build_sink.hpp"
#include "core/events/event_hub.hpp"
#include "events/log_capture.hpp"
#include "executor/test_peers.hpp"

namespace orvane::events {
namespace {

using namespace std::chrono_literals;

// Records each call and answers from a script (the last answer repeats).
struct Script {
  // Guards the fields below, which the test and the delivery thread both use. Tests read them
  // without the lock only after shutdown has let the deliveries finish, or once no further call
  // can come.
  std::mutex mutex;
  std::condition_variable called;
  std::vector<size_t> batch_sizes;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::deque<DeliveryOutcome> answers;
  // Copied at the start of each call, so a change affects later calls but not one already running.
  std::chrono::milliseconds delay{0};
  bool throw_once = false;
};

// Shares ownership of the script because a call can still be running after shutdown has returned,
// as one test below arranges.
class ScriptedSink final : public EventSink {
 public:
  explicit ScriptedSink(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Records the call and takes its instructions under the lock, then sleeps, throws or returns
  // without it, so a test can inspect or change the script while a call is in progress. An empty
  // script means delivered.
  DeliveryOutcome deliver(const Batch& batch) override {
    std::chrono::milliseconds delay;
    DeliveryOutcome out = DeliveryOutcome::delivered();
    bool throw_now = false;
    {
      std::lock_guard lock(s_->mutex);
      s_->batch_sizes.push_back(batch.size());
      s_->times.push_back(std::chrono::steady_clock::now());
      delay = s_->delay;
      // Reads and clears the flag in one step, so a single call throws.
      throw_now = std::exchange(s_->throw_once, false);
      if (!s_->answers.empty()) {
        out = s_->answers.front();
        // With {reject, delivered} the first call is rejected and every later one delivered.
        if (s_->answers.size() > 1) s_->answers.pop_front();
      }
    }
    // Wakes the waiting test before the sleep, so a waiter learns that a call has begun, not that
    // it has ended.
    s_->called.notify_all();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (throw_now) throw std::runtime_error("boom");
    return out;
  }

 private:
  std::shared_ptr<Script> s_;
};

// The numbers are the buffer size, the attempts per batch and the largest batch. With a scripted
// builder the Redis settings are never used to connect, though the sink's kind is still reported
// as "redis_streams".
EventsConfig config_of(uint64_t buffer, uint32_t attempts, uint64_t batch, std::string name = "s") {
  RedisSinkConfig r;
  r.name = std::move(name);
  r.url_env = "UNUSED";
  r.stream = "x";
  r.delivery = {buffer, attempts, batch};
  EventsConfig c;
  c.sinks.push_back(r);
  return c;
}

std::shared_ptr<EventHub> start(const EventsConfig& c, std::shared_ptr<Script> script,
                                std::chrono::milliseconds drop_report_interval = kDropReportInterval) {
  auto hub = EventHub::start(
      c,
      [script](const SinkConfig&, std::string_view) {
        return std::expected<std::unique_ptr<EventSink>, EventsConfigError>(std::make_unique<ScriptedSink>(script));
      },
      drop_report_interval);
  EXPECT_TRUE(hub.has_value());
  return *hub;
}

JobEvent event(int i) {
  return JobEvent::make(EventKind::Enqueued, "job-" + std::to_string(i), std::nullopt, "q", "t");
}

// Adds up the five counters in which an event can end. Queued events are left out, so once the
// queue is empty this sum must equal the number emitted.
uint64_t settled(const SinkStatsRow& r) {
  return r.delivered + r.dropped_buffer_full + r.dropped_rejected + r.dropped_failed + r.dropped_shutdown;
}

TEST(EventHubDelivery, BatchesWhatIsBufferedUpToMaxBatch) {
  auto script = std::make_shared<Script>();
  script->delay = 300ms;  // the first call holds the thread while 250 more queue up
  auto hub = start(config_of(1000, 5, 100), script);
  hub->emit(event(0));
  {
    std::unique_lock lock(script->mutex);
    script->called.wait(lock, [&] { return !script->batch_sizes.empty(); });
    // The running call has already copied its 300 ms, so only the calls after it become fast.
    script->delay = 0ms;
  }
  for (int i = 1; i <= 250; ++i) hub->emit(event(i));
  hub->shutdown(10s);
  // The first event goes out alone, because nothing else was buffered when it was taken. The 250
  // queued during that call then leave as 100, 100 and 50.
  EXPECT_EQ(script->batch_sizes, (std::vector<size_t>{1, 100, 100, 50}));
  auto row = hub->stats().at(0);
  EXPECT_EQ(row.delivered, 251u);
  EXPECT_EQ(row.queued, 0u);
  EXPECT_EQ(row.name, "s");
  EXPECT_EQ(row.kind, "redis_streams");
}

TEST(EventHubDelivery, RetriesWithJitteredBackOffThenCountsTheBatchFailed) {
  auto script = std::make_shared<Script>();
  // The single answer repeats, so all three attempts fail: one first try and two retries.
  script->answers = {DeliveryOutcome::retry("down")};
  auto hub = start(config_of(10, 3, 1), script);
  hub->emit(event(0));
  {
    std::unique_lock lock(script->mutex);
    ASSERT_TRUE(script->called.wait_for(lock, 5s, [&] { return script->batch_sizes.size() == 3; }));
  }
  hub->shutdown(5s);
  auto row = hub->stats().at(0);
  EXPECT_EQ(row.dropped_failed, 1u);
  EXPECT_EQ(row.queued, 0u);
  // The waits are drawn from [0, 100] and [0, 200] ms.
  EXPECT_LE(script->times[1] - script->times[0], 100ms + 50ms);
  // Only upper bounds are checked, since the jitter may draw a wait close to zero. The extra 50 ms
  // is slack for thread scheduling.
  EXPECT_LE(script->times[2] - script->times[1], 200ms + 50ms);
  // The cap starts at 100 ms and doubles with each failed attempt up to 10 s: the seventh gives
  // 100 * 64 = 6400, and the eighth would give 12800 and is cut to 10000.
  EXPECT_EQ(hub::backoff_cap(1), 100ms);
  EXPECT_EQ(hub::backoff_cap(7), 6400ms);
  EXPECT_EQ(hub::backoff_cap(8), 10000ms);
  // A huge attempt number must land on the cap too, where plain doubling would overflow.
  EXPECT_EQ(hub::backoff_cap(4000000000u), 10000ms);
}

TEST(EventHubDelivery, RejectsAndThrowingSinksDropAtOnceAndTheThreadGoesOn) {
  auto script = std::make_shared<Script>();
  script->answers = {DeliveryOutcome::reject("bad"), DeliveryOutcome::delivered()};
  script->throw_once = false;
  auto hub = start(config_of(10, 5, 1), script);
  hub->emit(event(0));
  {
    std::unique_lock lock(script->mutex);
    script->called.wait(lock, [&] { return script->batch_sizes.size() == 1; });
    // Set only after the first call has been recorded, so it is event 1 that throws. That call's
    // scripted answer was delivered, yet the throw decides and the event counts as rejected.
    script->throw_once = true;
  }
  hub->emit(event(1));
  hub->emit(event(2));
  hub->shutdown(5s);
  auto row = hub->stats().at(0);
  EXPECT_EQ(row.dropped_rejected, 2u);  // the reject and the throw
  EXPECT_EQ(row.delivered, 1u);
  // Three events make three calls: neither the reject nor the throw is tried again, although five
  // attempts are allowed.
  EXPECT_EQ(script->batch_sizes.size(), 3u);
}

TEST(EventHubDelivery, TheDeadlineCutsABackOffShortAndDrainsTheRestAsShutdown) {
  auto script = std::make_shared<Script>();
  script->answers = {DeliveryOutcome::retry("down")};
  // A thousand attempts cannot run out during the test, so only the deadline can end the retries.
  auto hub = start(config_of(100, 1000, 1), script);
  for (int i = 0; i < 5; ++i) hub->emit(event(i));
  {
    std::unique_lock lock(script->mutex);
    // All five calls are for event 0, since batches hold one event and it never succeeds. The
    // other four wait in the buffer, and the next back-off may last up to 1600 ms.
    script->called.wait(lock, [&] { return script->batch_sizes.size() >= 5; });  // into the longer back-offs
  }
  const auto before = std::chrono::steady_clock::now();
  hub->shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  auto row = hub->stats().at(0);
  // The event in back-off and the four still buffered are all counted as shutdown drops, none as
  // failed.
  EXPECT_EQ(row.dropped_shutdown, 5u);
  EXPECT_EQ(row.queued, 0u);
  hub->emit(event(9));  // after shutdown: counted, never queued
  EXPECT_EQ(hub->stats().at(0).dropped_shutdown, 6u);
  hub->shutdown(1s);  // a second call changes nothing
  EXPECT_EQ(hub->stats().at(0).dropped_shutdown, 6u);
}

TEST(EventHubDelivery, ABusySinkDropsWhatDoesNotFitAndEveryEventSettlesOnce) {
  auto script = std::make_shared<Script>();
  script->delay = 20ms;
  // With room for one buffered event and 20 ms per call, four threads emitting at full speed are
  // bound to overflow the buffer.
  auto hub = start(config_of(1, 5, 1), script);
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) hub->emit(event(t * 1000 + i));
    });
  for (auto& e : emitters) e.join();
  EXPECT_LE(hub->stats().at(0).queued, 2u);  // one buffered plus the batch in delivery
  hub->shutdown(5s);
  auto row = hub->stats().at(0);
  // Four threads emit 200 events each. A sum below 800 would mean a lost event, and one above it
  // an event counted twice.
  EXPECT_EQ(settled(row), 800u);
  EXPECT_GT(row.dropped_buffer_full, 0u);
  EXPECT_EQ(row.queued, 0u);
}

TEST(EventHubDelivery, ACallStillRunningAtTheDeadlineCountsNothingAfterwards) {
  auto script = std::make_shared<Script>();
  script->delay = 600ms;
  auto hub = start(config_of(10, 5, 1), script);
  hub->emit(event(0));
  hub->emit(event(1));
  {
    std::unique_lock lock(script->mutex);
    script->called.wait(lock, [&] { return !script->batch_sizes.empty(); });
  }
  // The 50 ms limit ends well inside the 600 ms call, so both the event being delivered and the
  // buffered one are settled as shutdown drops.
  hub->shutdown(50ms);
  auto row = hub->stats().at(0);
  EXPECT_EQ(row.dropped_shutdown, 2u);
  std::this_thread::sleep_for(900ms);  // the call returns; its outcome is not counted
  row = hub->stats().at(0);
  EXPECT_EQ(row.delivered, 0u);
  // The late call does report success, but its event has already been settled. Counting it again
  // would give 3 for two events.
  EXPECT_EQ(settled(row), 2u);
}

TEST(EventHubDelivery, AnIdleHubShutsDownAtOnce) {
  auto hub = start(config_of(10, 5, 1), std::make_shared<Script>());
  const auto before = std::chrono::steady_clock::now();
  // The 30 s is an upper limit, not a waiting time: with nothing queued the idle thread must wake
  // and stop straight away.
  hub->shutdown(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(settled(hub->stats().at(0)), 0u);
}

TEST(EventHubStart, ValidatesAndReportsTheFirstSinkThatCannotBeBuilt) {
  // A buffer of 0 is refused by validation, whose message names the sink and the setting.
  EventsConfig bad = config_of(0, 5, 1);
  auto r = EventHub::start(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "events sink 's': delivery.buffer must be at least 1");
  ::unsetenv("ORVANE_TEST_UNSET_URL");
  EventsConfig c = config_of(10, 5, 1);
  // This config passes validation, so the error comes from building the sink, when the named
  // variable is looked up.
  std::get<RedisSinkConfig>(c.sinks[0]).url_env = "ORVANE_TEST_UNSET_URL";
  r = EventHub::start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "events sink 's': url_env names 'ORVANE_TEST_UNSET_URL', which is unset or empty");
}

TEST(EventHubStart, SaslSecretsComeOnlyFromNamedVariablesAndNeverIntoMessages) {
  SinkCommon sink;
  sink.name = "k";
  ::setenv("ORVANE_TEST_SASL_USER", "  ", 1);
  ::setenv("ORVANE_TEST_SASL_EMPTY", "", 1);
  // Values are returned untouched: two spaces are neither trimmed nor taken for empty.
  EXPECT_EQ(read_env(sink, "username_env", "ORVANE_TEST_SASL_USER").value(), "  ");
  auto empty = read_env(sink, "password_env", "ORVANE_TEST_SASL_EMPTY");
  ASSERT_FALSE(empty);
  // The message names the setting, with "sasl." put in front, and the variable. No value appears
  // in it.
  EXPECT_EQ(empty.error().text(),
            "events sink 'k': sasl.password_env names 'ORVANE_TEST_SASL_EMPTY', which is unset or empty");
  ::unsetenv("ORVANE_TEST_SASL_UNSET");
  EXPECT_EQ(read_env(sink, "username_env", "ORVANE_TEST_SASL_UNSET").error().text(),
            "events sink 'k': sasl.username_env names 'ORVANE_TEST_SASL_UNSET', which is unset or empty");
}

// The drop summaries of one sink: each line's counts, in order.
struct DropLine {
  uint64_t total, buffer_full, rejected, failed;
};
// Picks this sink's lines from everything captured so far, so each test uses a sink name of its
// own. The name goes into the pattern as it is and must not contain characters special to a regex.
std::vector<DropLine> drop_lines(const std::string& sink) {
  const std::regex shape("events sink '" + sink +
                         "' dropped ([0-9]+) event\\(s\\) since its last report: ([0-9]+) with its buffer full, "
                         "([0-9]+) rejected, ([0-9]+) failed(; last error: .*)?");
  std::vector<DropLine> out;
  for (const std::string& line : testing::EventLogs::get().containing("events sink '" + sink + "' dropped")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    // A line of another shape has already been recorded as a failure. It is skipped because
    // std::stoull would throw on its empty groups.
    if (m.empty()) continue;
    out.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])});
  }
  return out;
}

// Polls every 5 ms and returns false once the bound has passed. The condition is tested before the
// clock, so one that already holds succeeds even with a bound of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Regression: every rejected batch wrote its own warning (a Redis answering
// -ERR wrote 13,979 lines in 7 s), and drops of a full buffer were counted
// but never logged.
TEST(EventHubDropLog, AFloodOfRejectionsAndFullBufferDropsIsLoggedAsAFewSummaryLinesWithTheCounts) {
  // The result is not used: the call makes sure the log capture exists before the hub can write
  // its first line.
  testing::EventLogs::get();
  auto script = std::make_shared<Script>();
  script->answers = {DeliveryOutcome::reject("ERR wrong kind of value")};
  const auto began = std::chrono::steady_clock::now();
  auto hub = start(config_of(64, 5, 1, "flood"), script);
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) hub->emit(event(t * 10000 + i));
    });
  for (auto& e : emitters) e.join();
  hub->shutdown(10s);
  const auto took = std::chrono::steady_clock::now() - began;
  const auto row = hub->stats().at(0);
  // Waits for no event: after the shutdown all 4 * 2000 must have settled, whether rejected or
  // refused by the full buffer.
  ASSERT_EQ(settled(row), 8000u);
  ASSERT_GT(row.dropped_rejected, 0u);

  const std::vector<DropLine> lines = drop_lines("flood");
  // The first line at once, one per interval after it, and the rest at the end.
  EXPECT_GE(lines.size(), 1u);
  // One line at once, one for each full interval that passed, and one at the end. A run shorter
  // than an interval divides to 0 and so allows two lines at most, however many events were
  // dropped.
  EXPECT_LE(lines.size(), 2u + static_cast<size_t>(took / kDropReportInterval));
  DropLine sum{0, 0, 0, 0};
  for (const DropLine& l : lines) {
    EXPECT_EQ(l.total, l.buffer_full + l.rejected + l.failed);
    sum = {sum.total + l.total, sum.buffer_full + l.buffer_full, sum.rejected + l.rejected, sum.failed + l.failed};
  }
  // The counts over all lines must add up to the counters, so each drop is reported in exactly one
  // line.
  EXPECT_EQ(sum.rejected, row.dropped_rejected);
  EXPECT_EQ(sum.buffer_full, row.dropped_buffer_full);
  EXPECT_EQ(sum.failed, 0u);
  EXPECT_NE(testing::EventLogs::get().containing("last error: ERR wrong kind of value").size(), 0u);
}

// Regression: drops counted while the delivery thread waited for events were
// never reported until another event came.
TEST(EventHubDropLog, DropsAfterALineAreReportedWhenTheIntervalEndsWithoutAnotherEvent) {
  testing::EventLogs::get();
  auto script = std::make_shared<Script>();
  script->answers = {DeliveryOutcome::reject("no")};
  // The short interval keeps the test quick; the default would make it wait longer for the second
  // line.
  auto hub = start(config_of(100, 5, 1, "idle"), script, 200ms);
  hub->emit(event(0));
  ASSERT_TRUE(wait_until([] { return drop_lines("idle").size() == 1; }, 10s));
  EXPECT_EQ(drop_lines("idle").front().rejected, 1u);
  for (int i = 1; i <= 30; ++i) hub->emit(event(i));
  // One earlier drop and 30 new ones make 31. No event is emitted after this point, so the second
  // line can only come from the interval ending.
  ASSERT_TRUE(wait_until([&] { return hub->stats().at(0).dropped_rejected == 31; }, 10s));
  ASSERT_TRUE(wait_until([] { return drop_lines("idle").size() == 2; }, 10s)) << "the drops were never reported";
  // Counts start again after each line: the first reported 1 drop and the second reports the other
  // 30, not 31.
  EXPECT_EQ(drop_lines("idle").back().rejected, 30u);
  hub->shutdown(5s);
  // Shutdown writes a last line only if drops are still unreported, and here the second line
  // covered them all.
  EXPECT_EQ(drop_lines("idle").size(), 2u) << "a line without drops was written";
}

// The name ends the test's name and, after "stuck-", must equal the sink name set by config, or
// drop_lines would find nothing. The config is a function because the port is known only once the
// listener exists.
struct StuckSink {
  const char* name;
  std::function<SinkConfig(uint16_t port)> config;
};

class StuckSinkTest : public ::testing::TestWithParam<StuckSink> {};

// Regression: the drop summary was written by the delivery thread alone, so
// a sink whose address black-holes packets (its thread inside one delivery
// attempt and its back-off the whole time) dropped 9,999 events of a full
// buffer without a line.
TEST_P(StuckSinkTest, DropsOfAFullBufferAreLoggedOnTheirIntervalWhileTheDeliveryThreadIsStuck) {
  testing::EventLogs::get();
  // Never accepted: connections wait in its backlog, unanswered.
  executor::testing::Listener hole;
  EventsConfig c;
  c.sinks.push_back(GetParam().config(hole.port()));
  const std::string name = std::string("stuck-") + GetParam().name;
  // Uses the real builder, so the actual sink blocks on the network, and a 200 ms interval so that
  // several lines come soon.
  auto hub = EventHub::start(c, build_sink, 200ms);
  ASSERT_TRUE(hub.has_value()) << hub.error().text();
  // Counts only what a delivery attempt can decide. Full-buffer drops are left out on purpose, so
  // 0 means the thread has not finished a single event.
  auto settled_batches = [&] {
    const auto row = (*hub)->stats().at(0);
    return row.delivered + row.dropped_rejected + row.dropped_failed;
  };
  bool reported = false;
  // Emits until lines appear. The limit of 100,000 rounds of at least 2 ms each stops the test
  // after some minutes if none come.
  for (int i = 0; i < 100'000 && !reported; ++i) {
    (*hub)->emit(event(i));
    std::this_thread::sleep_for(2ms);
    // Read the lines before the outcomes: lines counted here came while
    // nothing had been settled yet.
    const size_t lines = drop_lines(name).size();
    ASSERT_EQ(settled_batches(), 0u) << "the sink was not stuck";
    // The first line may be written at once, so three are needed to show that the reports keep
    // coming while the thread is blocked.
    reported = lines >= 3;
  }
  ASSERT_TRUE(reported) << drop_lines(name).size() << " drop lines";
  for (const DropLine& l : drop_lines(name)) {
    EXPECT_GT(l.buffer_full, 0u);
    // No attempt has ended, so a rejected or failed count in these lines would be wrong.
    EXPECT_EQ(l.total, l.buffer_full);
  }
  (*hub)->shutdown(0s);
}

INSTANTIATE_TEST_SUITE_P(Sinks, StuckSinkTest,
                         ::testing::Values(StuckSink{"http",
                                                     [](uint16_t port) -> SinkConfig {
                                                       HttpSinkConfig h;
                                                       h.name = "stuck-http";
                                                       h.url = fmt::format("http://127.0.0.1:{}/hook", port);
                                                       h.allow = {"127.0.0.1"};
                                                       h.allow_loopback = true;
                                                       // The listener never answers, so two minutes for
                                                       // each limit keep one attempt blocked far longer
                                                       // than the three 200 ms reports take.
                                                       h.timeout_ms = h.connect_timeout_ms = 120'000;
                                                       // A buffer of 2 with batches of 1 fills after a few
                                                       // events: one is held by the blocked thread, two
                                                       // wait, and the rest are dropped.
                                                       h.delivery = {2, 5, 1};
                                                       return h;
                                                     }},
                                           StuckSink{"redis",
                                                     [](uint16_t port) -> SinkConfig {
                                                       ::setenv("ORVANE_TEST_BLACK_HOLE_REDIS",
                                                                fmt::format("redis://127.0.0.1:{}", port).c_str(), 1);
                                                       RedisSinkConfig r;
                                                       r.name = "stuck-redis";
                                                       r.url_env = "ORVANE_TEST_BLACK_HOLE_REDIS";
                                                       r.stream = "x";
                                                       r.delivery = {2, 5, 1};
                                                       return r;
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::events
