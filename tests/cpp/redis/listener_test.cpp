// The push-dispatch wake listener against the real server: what a PUBLISH on
// a subscribed channel becomes, the back-off and its log lines while the
// server is away (a proxy in front of it is cut), and the end of the
// listener when its feed is dropped.
#include "core/storage/redis_backend/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/records/clock.hpp"
#include "redis/redis_fixture.hpp"
#include "support/eventually.hpp"
#include "support/ready_calls.hpp"

namespace orvane::storage::testing {
namespace {

namespace listener = redis_backend::listener;
using orvane::testing::eventually;
using std::chrono::milliseconds;

// A TCP proxy in front of the server that the test can take down: down, it
// cuts every connection and closes each new one at once.
class Proxy {
 public:
  Proxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Proxy() {
    stop_ = true;
    set_down(true);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_fd_);
  }

  std::string url() const { return fmt::format("redis://127.0.0.1:{}/0", port_); }
  int accepted() const { return accepted_.load(); }
  void set_down(bool down) {
    down_ = down;
    if (!down) return;
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      if (down_) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(redis_port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        open_.push_back(client);
        open_.push_back(server);
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        done = n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (done || stop_) break;
    }
    std::lock_guard lock(mu_);
    std::erase(open_, a);
    std::erase(open_, b);
    ::close(a);
    ::close(b);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> down_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, then joined
  std::mutex mu_;
  std::vector<int> open_;  // guarded by mu_
};

class ListenerTest : public RedisTest {
 protected:
  // The next wake batch within a generous bound; fails the test without one.
  static WakeBatch next(WakeFeed& feed, milliseconds bound = milliseconds(20000)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (auto b = feed.next(milliseconds(200))) return *b;
    }
    ADD_FAILURE() << "no wake-up within " << bound.count() << " ms";
    return {};
  }
  int64_t publish(const std::string& channel, const std::string& payload) {
    return cmd({"PUBLISH", channel, payload}).integer;
  }
  int64_t subscribers(const std::string& channel) {
    auto r = cmd({"PUBSUB", "NUMSUB", channel});
    return r.elements.size() == 2 ? r.elements[1].integer : -1;
  }
};

TEST(ParseWake, ReadsASignedDecimalAndNothingElse) {
  struct Case {
    std::string payload;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"  42 \r\n", 42},
      {"+42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-4", std::nullopt},
      {"4 2", std::nullopt},
      {"4.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(listener::parse_wake(c.payload), c.want) << '"' << c.payload << '"';
}

TEST(ListenerBackoff, DoublesFromHalfASecondUpToThirtySeconds) {
  listener::ListenerBackoff b;
  std::vector<int64_t> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(b.next_wait().count());
  EXPECT_EQ(waits, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST_F(ListenerTest, APublishOnASubscribedChannelArrivesAsAWake) {
  auto feed = rs().listen_for_wakes(std::string("team"), {"emails", "other"});
  ASSERT_TRUE(feed);
  WakeBatch first = next(*feed);
  EXPECT_TRUE(first.due_now) << "a subscription asks for a poll first";
  EXPECT_TRUE(first.times.empty());

  const std::string emails = key({"notify", "4:team", "emails"});
  EXPECT_EQ(publish(emails, std::to_string(now_ms() + 60000)), 1);
  const int64_t later = now_ms() + 90000;
  EXPECT_EQ(publish(key({"notify", "4:team", "other"}), " " + std::to_string(later) + "\n"), 1);
  std::vector<int64_t> times;
  while (times.size() < 2) {
    WakeBatch b = next(*feed);
    EXPECT_FALSE(b.due_now);
    times.insert(times.end(), b.times.begin(), b.times.end());
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(times.back(), later);

  for (const std::string& payload : std::vector<std::string>{"abc", std::to_string(now_ms() - 10)}) {
    EXPECT_EQ(publish(emails, payload), 1);
    WakeBatch b = next(*feed);
    EXPECT_TRUE(b.due_now) << payload << ": a past time or no number means poll now";
    EXPECT_TRUE(b.times.empty());
  }
  // Other namespaces' and prefixes' channels are not ours.
  EXPECT_EQ(publish(key({"notify", "-", "emails"}), "1"), 0);
  EXPECT_EQ(publish(key({"notify", "4:teal", "emails"}), "1"), 0);
}

// The scheduler's loop sleeps on a signal of its own that the ready call
// raises, and then takes the wake-up without waiting: a wake-up queued
// without its call would wait for the loop's next deadline.
TEST_F(ListenerTest, EachWakeUpCallsTheReaderOnceItCanBeTakenWithoutWaiting) {
  ReadyCalls ready;  // outlives the feed, whose thread calls it
  auto feed = rs().listen_for_wakes(std::string("team"), {"emails"});
  ASSERT_TRUE(feed);
  ASSERT_TRUE(next(*feed).due_now);  // subscribed
  ASSERT_TRUE(feed->on_ready(ready.call()));
  const std::string emails = key({"notify", "4:team", "emails"});
  for (int round = 1; round <= 2; ++round) {
    const int64_t at = now_ms() + 60000 + round;
    EXPECT_EQ(publish(emails, std::to_string(at)), 1);
    auto b = ready.take_after_call(*feed);
    ASSERT_TRUE(b) << round;
    EXPECT_EQ(b->times, std::vector<int64_t>{at});
  }
}

TEST_F(ListenerTest, ALostServerIsRetriedWithBackOffAndReportedOnceAtErrorLevel) {
  constexpr std::string_view kLine = "push-dispatch: redis listener ";
  Proxy proxy;
  auto via = RedisStorage::open(proxy.url(), prefix_);
  ASSERT_TRUE(via) << via.error().message();
  auto feed = via->listen_for_wakes(std::nullopt, {"q"});
  ASSERT_TRUE(next(*feed).due_now);
  (void)take_logs(kLine);

  proxy.set_down(true);
  const int before = proxy.accepted();
  std::vector<LoggedLine> lines;
  // Failed again at least twice: the back-off goes on.
  ASSERT_TRUE(eventually([&] {
    for (LoggedLine& l : take_logs(kLine)) lines.push_back(std::move(l));
    return proxy.accepted() >= before + 2 && lines.size() >= 2;
  }));
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_TRUE(lines[0].message.starts_with("push-dispatch: redis listener pub/sub read failed: ")) << lines[0].message;
  EXPECT_NE(lines[0].message.find("; dispatch falls back to polling and the listener keeps retrying (up to every "
                                  "30s). If this Redis cannot SUBSCRIBE, turn push dispatch off (push_dispatch = "
                                  "false, or ORVANE_PUSH_DISPATCH=false on the server)"),
            std::string::npos)
      << lines[0].message;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, log::Level::Debug) << lines[i].message;
    EXPECT_NE(lines[i].message.find(" failed again: "), std::string::npos) << lines[i].message;
  }

  proxy.set_down(false);
  // Back: subscribed again (a poll first), and publishes arrive.
  WakeBatch again = next(*feed, milliseconds(60000));
  EXPECT_TRUE(again.due_now);
  const int64_t at = now_ms() + 60000;
  EXPECT_EQ(publish(key({"notify", "-", "q"}), std::to_string(at)), 1);
  EXPECT_EQ(next(*feed).times, std::vector<int64_t>{at});

  // The next failure after a good period is an error again.
  (void)take_logs(kLine);
  lines.clear();
  proxy.set_down(true);
  ASSERT_TRUE(eventually([&] {
    for (LoggedLine& l : take_logs(kLine)) lines.push_back(std::move(l));
    return !lines.empty();
  }));
  EXPECT_EQ(lines[0].level, log::Level::Error) << lines[0].message;
}

TEST_F(ListenerTest, DroppingTheFeedEndsTheListenerAndItsSubscription) {
  const std::string channel = key({"notify", "-", "q"});
  auto feed = rs().listen_for_wakes(std::nullopt, {"q"});
  ASSERT_TRUE(next(*feed).due_now);
  EXPECT_EQ(subscribers(channel), 1);
  feed.reset();  // joins the listener's thread
  EXPECT_TRUE(eventually([&] { return subscribers(channel) == 0; }));

  // Also while it backs off from a server that is away.
  Proxy proxy;
  auto via = RedisStorage::open(proxy.url(), prefix_);
  ASSERT_TRUE(via);
  proxy.set_down(true);
  auto waiting = via->listen_for_wakes(std::nullopt, {"q"});
  ASSERT_TRUE(eventually([&] { return proxy.accepted() >= 2; }));
  waiting.reset();  // returns once the thread has ended, back-off or not
}

TEST_F(ListenerTest, ASchedulerWithoutQueuesGetsAFeedThatNeverDelivers) {
  auto feed = rs().listen_for_wakes(std::nullopt, {});
  ASSERT_TRUE(feed);
  EXPECT_FALSE(feed->next(milliseconds(50)));
}

}  // namespace
}  // namespace orvane::storage::testing
