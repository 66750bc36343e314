// The Redis streams sink against real servers: the entries and their fields,
// the classification of failures, and an outage of a server this test starts
// and stops itself (the test server, support/redis_server.hpp, is never
// stopped).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "core/events/cloudevent.hpp"
#include "core/events/event_hub.hpp"
#include "core/events/redis_streams_sink.hpp"
#include "events/own_server.hpp"
#include "support/eventually.hpp"
#include "support/redis_server.hpp"

namespace orvane::events {
namespace {

using namespace std::chrono_literals;
using storage::testing::redis_port;

struct Conn {
  redisContext* c;
  explicit Conn(int port) : c(redisConnect(storage::testing::kRedisHost, port)) {
    if (c == nullptr || c->err) throw std::runtime_error("redis on port " + std::to_string(port) + " is not reachable");
  }
  ~Conn() { redisFree(c); }
  redisReply* cmd(const char* fmt, const char* a = nullptr) {
    return static_cast<redisReply*>(a ? redisCommand(c, fmt, a) : redisCommand(c, fmt));
  }
};

std::string unique_key(const char* what) {
  return fmt::format("orvane-test:{}:{}:{}", what, getpid(), std::random_device{}());
}

// Deletes a test's key on the test server on every way out of the test, a
// failed assertion included. It never throws: it runs in unwinding.
struct DeletedAtEnd {
  std::string key;
  ~DeletedAtEnd() {
    redisContext* c = redisConnect(storage::testing::kRedisHost, redis_port());
    if (c != nullptr && c->err == 0) freeReplyObject(redisCommand(c, "DEL %s", key.c_str()));
    if (c == nullptr || c->err != 0) ADD_FAILURE() << "could not delete " << key;
    redisFree(c);
  }
};

JobEvent streams_event(int i, std::optional<std::string> ns = std::nullopt) {
  JobEvent e = JobEvent::make(EventKind::Completed, "job-" + std::to_string(i), std::move(ns), "emails", "send");
  e.attempt = 1;
  e.claim_epoch = 7;
  e.payload = std::vector<uint8_t>{'x'};
  return e;
}

Batch streams_batch(std::vector<JobEvent> events) {
  Batch b;
  for (auto& e : events) b.push_back(std::make_shared<const JobEvent>(std::move(e)));
  return b;
}

RedisConnectionInfo local(int port) {
  auto info = parse_redis_url(fmt::format("redis://127.0.0.1:{}/0", port));
  EXPECT_TRUE(info);
  return *info;
}

TEST(RedisStreamsSink, AppendsOneEntryPerEventWithTheEightFieldsInOrder) {
  const std::string key = unique_key("stream");
  DeletedAtEnd cleanup{key};
  RedisStreamsSink sink(local(redis_port()), key, "/svc", 100000, false);
  const std::vector<JobEvent> sent = {streams_event(1), streams_event(2, "tenant"), streams_event(3)};
  auto out = sink.deliver(streams_batch(sent));
  ASSERT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  Conn r(redis_port());
  redisReply* rep = r.cmd("XRANGE %s - +", key.c_str());
  ASSERT_EQ(rep->type, REDIS_REPLY_ARRAY);
  ASSERT_EQ(rep->elements, 3u);
  const char* names[] = {"id", "type", "source", "time", "namespace", "queue", "task", "event"};
  for (size_t i = 0; i < 3; ++i) {
    redisReply* fields = rep->element[i]->element[1];
    ASSERT_EQ(fields->elements, 16u);
    for (size_t f = 0; f < 8; ++f) EXPECT_STREQ(fields->element[2 * f]->str, names[f]);
    const JobEvent& e = sent[i];
    EXPECT_EQ(std::string(fields->element[1]->str), event::event_id(e));
    EXPECT_STREQ(fields->element[3]->str, "org.kelvarin.orvane.job.completed");
    EXPECT_STREQ(fields->element[5]->str, "/svc");
    EXPECT_STREQ(fields->element[9]->str, i == 1 ? "tenant" : "default");
    EXPECT_STREQ(fields->element[11]->str, "emails");
    EXPECT_STREQ(fields->element[13]->str, "send");
    const std::string body = fields->element[15]->str;
    EXPECT_EQ(body, event::to_cloudevent_text(e, "/svc", false));
    EXPECT_EQ(body.find("payload_base64"), std::string::npos);
    EXPECT_EQ(std::string(fields->element[7]->str), event::rfc3339_millis(e.time_ms));
  }
  freeReplyObject(rep);
}

TEST(RedisStreamsSink, TrimsApproximatelyToMaxLen) {
  const std::string key = unique_key("trim");
  DeletedAtEnd cleanup{key};
  RedisStreamsSink sink(local(redis_port()), key, "/s", 10, true);
  std::vector<JobEvent> many;
  for (int i = 0; i < 500; ++i) many.push_back(streams_event(i));
  ASSERT_EQ(sink.deliver(streams_batch(std::move(many))).kind, DeliveryOutcome::Kind::Delivered);
  Conn r(redis_port());
  redisReply* len = r.cmd("XLEN %s", key.c_str());
  EXPECT_GE(len->integer, 10);
  EXPECT_LT(len->integer, 500);
  freeReplyObject(len);
}

TEST(RedisStreamsSink, AKeyOfAnotherTypeIsRejectedAndAClosedPortRetried) {
  const std::string key = unique_key("wrongtype");
  DeletedAtEnd cleanup{key};
  Conn r(redis_port());
  freeReplyObject(r.cmd("SET %s x", key.c_str()));
  RedisStreamsSink sink(local(redis_port()), key, "/s", 10, false);
  auto out = sink.deliver(streams_batch({streams_event(1)}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(out.message, "redis refused the batch: WRONGTYPE");

  RedisStreamsSink nowhere(local(1), key, "/s", 10, false);
  out = nowhere.deliver(streams_batch({streams_event(1)}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(out.message, "redis unavailable: I/O error");
}

TEST(RedisStreamsSink, UrlsAreParsedAndRefusedWithoutShowingThem) {
  auto info = parse_redis_url("redis://user:p%40ss@example.com:6380/3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->host, "example.com");
  EXPECT_EQ(info->port, 6380);
  EXPECT_EQ(info->username, "user");
  EXPECT_EQ(info->password, "p@ss");
  EXPECT_EQ(info->db, 3);
  EXPECT_EQ(parse_redis_url("redis://:secret@h")->password, "secret");
  EXPECT_EQ(parse_redis_url("redis://[::1]:7000")->host, "::1");
  EXPECT_TRUE(parse_redis_url("unix:///tmp/redis.sock?db=2")->unix_socket);
  for (const char* bad : {"http://h", "redis://", "redis://h:0", "redis://h:x", "h:6379"})
    EXPECT_EQ(parse_redis_url(bad).error(), "invalid client config") << bad;
  EXPECT_EQ(parse_redis_url("rediss://h").error(), "TLS (rediss://) is not supported");
  EXPECT_EQ(parse_redis_url("redis://h/abc").error(), "the database must be a number");

  RedisSinkConfig c;
  c.name = "r";
  c.url_env = "ORVANE_TEST_REDIS_URL";
  c.stream = "s";
  ::setenv("ORVANE_TEST_REDIS_URL", "   ", 1);
  EXPECT_EQ(redis_streams_client(c, "/s").error().text(),
            "events sink 'r': url_env names 'ORVANE_TEST_REDIS_URL', which is unset or empty");
  ::setenv("ORVANE_TEST_REDIS_URL", "redis://:hunter2@h:notaport", 1);
  const std::string text = redis_streams_client(c, "/s").error().text();
  EXPECT_EQ(text, "events sink 'r': url is not a usable redis:// URL (invalid client config)");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// A redis-server of this test's own, on `port`.
testing::OwnServer own_redis(int port) {
  return testing::OwnServer(
      [port](const std::string& dir) {
        return std::vector<std::string>{"redis-server",
                                        "--port",
                                        std::to_string(port),
                                        "--bind",
                                        "127.0.0.1",
                                        "--save",
                                        "",
                                        "--appendonly",
                                        "no",
                                        "--dir",
                                        dir,
                                        "--logfile",
                                        dir + "/redis.log"};
      },
      [port] {
        redisContext* c = redisConnect("127.0.0.1", port);
        const bool up = c && !c->err;
        redisFree(c);
        return up;
      });
}

TEST(RedisStreamsSink, AnOutageIsRetriedWithBackOffAndDeliveredOnceTheServerReturns) {
  const int port = testing::free_port();
  testing::OwnServer server = own_redis(port);
  server.start();
  ::setenv("ORVANE_TEST_OUTAGE_URL", fmt::format("redis://127.0.0.1:{}", port).c_str(), 1);
  RedisSinkConfig rc;
  rc.name = "outage";
  rc.url_env = "ORVANE_TEST_OUTAGE_URL";
  rc.stream = "events";
  rc.delivery = {1000, 50, 10};
  EventsConfig config;
  config.sinks.push_back(rc);
  auto hub = EventHub::start(config);
  ASSERT_TRUE(hub) << hub.error().text();
  for (int i = 0; i < 20; ++i) (*hub)->emit(streams_event(i));
  orvane::testing::eventually([&] { return (*hub)->stats()[0].delivered >= 20; });
  ASSERT_EQ((*hub)->stats()[0].delivered, 20u);

  server.stop();
  for (int i = 20; i < 40; ++i) (*hub)->emit(streams_event(i));
  std::this_thread::sleep_for(700ms);  // several attempts fail meanwhile
  EXPECT_EQ((*hub)->stats()[0].delivered, 20u);
  server.start();
  (*hub)->shutdown(20s);
  auto row = (*hub)->stats()[0];
  EXPECT_EQ(row.delivered, 40u);
  EXPECT_EQ(row.dropped_failed + row.dropped_shutdown + row.dropped_rejected, 0u);
  Conn r(port);
  redisReply* len = r.cmd("XLEN events");
  EXPECT_EQ(len->integer, 20);  // the server came back empty: these are the 20 sent during the outage
  freeReplyObject(len);
  redisReply* first = r.cmd("XRANGE events - + COUNT 1");
  ASSERT_EQ(first->elements, 1u);
  EXPECT_EQ(std::string(first->element[0]->element[1]->element[1]->str), event::event_id(streams_event(20)));
  freeReplyObject(first);
}

}  // namespace
}  // namespace orvane::events
