// The Kafka sink against librdkafka's in-process mock cluster (there is no
// Kafka server here): every record read back from the partition murmur2
// chooses, with its key, value, header and timestamp; broker errors retried
// by the client inside a call and by the delivery thread across calls; the
// failure texts; SASL and TLS (a TLS server of the test's own stands in for
// a broker, to see that the handshake verifies); and the building checks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/events/build_sink.hpp"
#include "core/events/cloudevent.hpp"
#include "core/events/event_hub.hpp"
#include "core/events/kafka_error.hpp"
#include "core/events/kafka_sink.hpp"
#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "events/log_capture.hpp"
#include "executor/test_peers.hpp"

namespace orvane::events {
namespace {

using namespace std::chrono_literals;
using kafka::partition_for;

// The protocol's API key of Produce requests, which the mock cluster's
// error injection is keyed by.
constexpr int16_t kProduce = 0;

void quiet(const rd_kafka_t*, int, const char*, const char*) {}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A mock cluster and a consumer that reads a topic back from the start.
class MockCluster {
 public:
  explicit MockCluster(int brokers = 3) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quiet);
    char err[512];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk_ == nullptr) throw std::runtime_error(err);
    mc_ = rd_kafka_mock_cluster_new(rk_, brokers);
    if (mc_ == nullptr) throw std::runtime_error("the mock cluster did not start");
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  rd_kafka_mock_cluster_t* get() const { return mc_; }
  std::vector<std::string> brokers() const {
    std::vector<std::string> out;
    std::string all = rd_kafka_mock_cluster_bootstraps(mc_);
    for (size_t pos = 0; pos <= all.size();) {
      const size_t comma = std::min(all.find(',', pos), all.size());
      out.push_back(all.substr(pos, comma - pos));
      pos = comma + 1;
    }
    return out;
  }
  void create_topic(const std::string& name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  struct Consumed {
    int32_t partition;
    std::string key, value, content_type;
    int64_t timestamp;
  };
  // Every record of the topic's partitions, or as many as came within 5 s.
  std::vector<Consumed> read_all(const std::string& topic, int partitions, size_t expected) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(mc_), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "orvane-test-reader", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    rd_kafka_conf_set_log_cb(conf, quiet);
    rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p)
      rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(c, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    std::vector<Consumed> out;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < expected && std::chrono::steady_clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(c, 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        Consumed r{m->partition,
                   std::string(static_cast<const char*>(m->key), m->key_len),
                   std::string(static_cast<const char*>(m->payload), m->len),
                   {},
                   rd_kafka_message_timestamp(m, nullptr)};
        rd_kafka_headers_t* h = nullptr;
        const void* v = nullptr;
        size_t n = 0;
        if (rd_kafka_message_headers(m, &h) == RD_KAFKA_RESP_ERR_NO_ERROR &&
            rd_kafka_header_get_last(h, "content-type", &v, &n) == RD_KAFKA_RESP_ERR_NO_ERROR)
          r.content_type.assign(static_cast<const char*>(v), n);
        out.push_back(std::move(r));
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(c);
    rd_kafka_destroy(c);
    return out;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
};

std::string unique_topic(const char* what) {
  return fmt::format("orvane-test.{}.{}.{}", what, getpid(), std::random_device{}() % 100000);
}

JobEvent sample(const std::string& job, EventKind kind = EventKind::Completed, int64_t time_ms = 1700000000123) {
  JobEvent e = JobEvent::make(kind, job, "billing", "emails", "send");
  e.time_ms = time_ms;
  e.attempt = 1;
  return e;
}

Batch batch_of(std::vector<JobEvent> events) {
  Batch b;
  for (auto& e : events) b.push_back(std::make_shared<const JobEvent>(std::move(e)));
  return b;
}

std::string job_id(int i) { return fmt::format("0190a8f2-7c3e-7d4b-9a1f-{:012d}", i); }

KafkaSinkConfig config_for(const MockCluster& cluster, const std::string& topic, uint64_t timeout_ms = 5000) {
  KafkaSinkConfig c;
  c.name = "k";
  c.brokers = cluster.brokers();
  c.topic = topic;
  c.timeout_ms = timeout_ms;
  return c;
}

std::unique_ptr<EventSink> build(const KafkaSinkConfig& c) {
  auto sink = build_sink(c, "/orvane");
  EXPECT_TRUE(sink) << sink.error().text();
  return sink ? std::move(*sink) : nullptr;
}

std::string error_of(const KafkaSinkConfig& c) {
  auto sink = build_sink(c, "/orvane");
  return sink ? std::string("(built)") : sink.error().text();
}

// Kafka's own published murmur2 values (signed, as the Java client computes
// them); the partition is their positive part modulo the count.
TEST(KafkaPartitioner, MatchesTheJavaClientsMurmur2) {
  const std::pair<std::string, int32_t> vectors[] = {
      {"21", -973932308},
      {"foobar", -790332482},
      {"a-little-bit-long-string", -985981536},
      {"a-little-bit-longer-string", -1486304829},
      {"lkjh234lh9fiuh90y23oiuhsafujhadof229phr9h19h89h8", -58897971},
      {"abc", 479470107},
  };
  for (const auto& [key, hash] : vectors) {
    const int32_t positive = static_cast<int32_t>(static_cast<uint32_t>(hash) & 0x7fffffff);
    EXPECT_EQ(partition_for(bytes_of(key), INT32_MAX), positive % INT32_MAX) << key;
    EXPECT_EQ(partition_for(bytes_of(key), 7), positive % 7) << key;
    EXPECT_EQ(partition_for(bytes_of(key), 1), 0) << key;
  }
  // And librdkafka's Java-compatible partitioner agrees on every length and count.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, quiet);
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, "t", nullptr);
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    std::string key(rng() % 50, '\0');
    for (auto& c : key) c = static_cast<char>(rng());
    const int32_t count = 1 + static_cast<int32_t>(rng() % 64);
    EXPECT_EQ(partition_for(bytes_of(key), count),
              rd_kafka_msg_partitioner_murmur2(rkt, key.data(), key.size(), count, nullptr, nullptr));
  }
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(rk);
}

TEST(KafkaRecord, CarriesTheJobIdTheEnvelopeOneHeaderAndTheEventTime) {
  JobEvent e = sample(job_id(1));
  e.payload = std::vector<uint8_t>{'h', 'i'};
  const auto r = kafka::record(e, "/billing", true);
  EXPECT_EQ(r.key, job_id(1));
  EXPECT_EQ(r.value, event::to_cloudevent_text(e, "/billing", true));
  EXPECT_NE(r.value.find("payload_base64"), std::string::npos);
  EXPECT_EQ(r.headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/cloudevents+json"}}));
  EXPECT_EQ(r.timestamp_ms, 1700000000123);
  EXPECT_EQ(kafka::record(e, "/billing", false).value.find("payload_base64"), std::string::npos);
  // A time a record cannot carry takes the clock.
  const int64_t before = now_ms();
  const auto old = kafka::record(sample(job_id(1), EventKind::Completed, -5000), "/billing", false);
  EXPECT_GE(old.timestamp_ms, before);
  EXPECT_LE(old.timestamp_ms, now_ms());
}

TEST(KafkaDescribeError, EachFailureKindAndBrokerCodeHasItsOutcomeAndText) {
  using K = kafka::ClientFailure::Kind;
  using O = DeliveryOutcome::Kind;
  struct Case {
    kafka::ClientFailure failure;
    O kind;
    std::string text;
  };
  const Case cases[] = {
      {{K::SaslBroken, 0}, O::Retry, "kafka connection broke during the SASL handshake"},
      {{K::SaslRefused, 0}, O::Reject, "kafka refused the SASL credentials"},
      {{K::Connect, 0}, O::Retry, "kafka brokers unreachable"},
      {{K::RequestIo, 0}, O::Retry, "kafka connection broke"},
      {{K::Request, 0}, O::Reject, "kafka request could not be encoded or its reply read"},
      {{K::InvalidResponse, 0}, O::Retry, "kafka sent a response that did not fit the request"},
      {{K::RetriesExhausted, 0}, O::Retry, "kafka stayed unavailable for the whole batch budget"},
      {{K::Timeout, 0}, O::Retry, "kafka timed out"},
      {kafka::ClientFailure::server(6), O::Retry, "kafka error: NotLeaderOrFollower"},
      {kafka::ClientFailure::server(19), O::Retry, "kafka error: NotEnoughReplicas"},
      {kafka::ClientFailure::server(3), O::Retry, "kafka error: UnknownTopicOrPartition"},
      {kafka::ClientFailure::server(100), O::Retry, "kafka error: UnknownTopicId"},
      {kafka::ClientFailure::server(10), O::Reject, "kafka refused the batch: MessageTooLarge"},
      {kafka::ClientFailure::server(72), O::Reject, "kafka refused the batch: ListenerNotFound"},
      {kafka::ClientFailure::server(17), O::Reject, "kafka refused the batch: InvalidTopicException"},
      {kafka::ClientFailure::server(105), O::Reject, "kafka refused the batch: TransactionalIdNotFound"},
      {kafka::ClientFailure::server(-1), O::Reject, "kafka refused the batch: UnknownServerError"},
      {kafka::ClientFailure::server(120), O::Reject, "kafka refused the batch: Unknown(120)"},
      {kafka::ClientFailure::server(0), O::Reject, "kafka refused the batch: Unknown(0)"},
  };
  for (const auto& c : cases) {
    const auto out = kafka::describe_error(c.failure);
    EXPECT_EQ(out.kind, c.kind) << c.text;
    EXPECT_EQ(out.message, c.text);
  }
  // librdkafka's own reports map onto the kinds.
  EXPECT_EQ(kafka::describe_error(kafka::failure_of(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, false)).message,
            "kafka stayed unavailable for the whole batch budget");
  EXPECT_EQ(kafka::describe_error(kafka::failure_of(RD_KAFKA_RESP_ERR__AUTHENTICATION, true)).message,
            "kafka refused the SASL credentials");
  EXPECT_EQ(kafka::describe_error(kafka::failure_of(RD_KAFKA_RESP_ERR__TRANSPORT, true)).message,
            "kafka brokers unreachable");
  EXPECT_EQ(kafka::describe_error(kafka::failure_of(RD_KAFKA_RESP_ERR__TRANSPORT, false)).message,
            "kafka connection broke");
  EXPECT_EQ(kafka::describe_error(kafka::failure_of(RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION, false)).message,
            "kafka error: UnknownTopicOrPartition");
}

TEST(KafkaSink, EveryEventLandsOnThePartitionItsJobIdHashesToInBatchOrder) {
  MockCluster cluster;
  const std::string topic = unique_topic("partitions");
  cluster.create_topic(topic, 6);
  auto sink = build(config_for(cluster, topic));
  ASSERT_TRUE(sink);
  std::vector<JobEvent> events;
  const EventKind kinds[] = {EventKind::Enqueued, EventKind::Started, EventKind::Completed};
  for (EventKind k : kinds)
    for (int j = 0; j < 20; ++j) events.push_back(sample(job_id(j), k, 1700000000000 + j));
  const Batch first = batch_of(events);
  auto out = sink->deliver(first);
  ASSERT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  // A second batch goes over the connections the first one made.
  const Batch second = batch_of({sample(job_id(0), EventKind::Dead), sample(job_id(7), EventKind::Dead)});
  out = sink->deliver(second);
  ASSERT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;

  auto got = cluster.read_all(topic, 6, 62);
  ASSERT_EQ(got.size(), 62u);
  std::map<std::string, std::vector<std::string>> by_key;
  std::set<int32_t> used;
  for (const auto& r : got) {
    EXPECT_EQ(r.partition, partition_for(bytes_of(r.key), 6)) << r.key;
    EXPECT_EQ(r.content_type, "application/cloudevents+json");
    by_key[r.key].push_back(r.value);
    used.insert(r.partition);
  }
  EXPECT_GT(used.size(), 2u);  // twenty ids spread over the partitions
  // Each job's records in emit order, exactly as the envelope renders them.
  for (int j = 0; j < 20; ++j) {
    std::vector<std::string> want;
    for (EventKind k : kinds)
      want.push_back(event::to_cloudevent_text(sample(job_id(j), k, 1700000000000 + j), "/orvane", false));
    if (j == 0 || j == 7) want.push_back(event::to_cloudevent_text(*second[j == 0 ? 0 : 1], "/orvane", false));
    EXPECT_EQ(by_key[job_id(j)], want) << j;
  }
  for (const auto& r : got) {
    if (r.key == job_id(3)) {
      EXPECT_EQ(r.timestamp, 1700000000003);
    }
  }
}

TEST(KafkaSink, ABrokerErrorIsRetriedByTheClientWithinTheCallsBudget) {
  MockCluster cluster;
  const std::string topic = unique_topic("retry");
  cluster.create_topic(topic, 1);
  auto sink = build(config_for(cluster, topic));
  ASSERT_TRUE(sink);
  rd_kafka_mock_push_request_errors(cluster.get(), kProduce, 3, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
                                    RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION, RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT);
  const auto out = sink->deliver(batch_of({sample(job_id(1)), sample(job_id(2))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  EXPECT_EQ(cluster.read_all(topic, 1, 2).size(), 2u);
}

TEST(KafkaSink, AnErrorOutlastingTheBudgetIsRetriedByTheDeliveryThreadUntilDelivered) {
  MockCluster cluster;
  const std::string topic = unique_topic("outlast");
  cluster.create_topic(topic, 2);
  KafkaSinkConfig c = config_for(cluster, topic, 250);
  c.delivery = {1000, 20, 10};
  // About a second of refusals at the client's 100 ms pace: more than one
  // call's 250 ms budget, so the delivery thread has to offer the batch again.
  std::vector<rd_kafka_resp_err_t> errors(12, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  rd_kafka_mock_push_request_errors_array(cluster.get(), kProduce, errors.size(), errors.data());
  EventsConfig config;
  config.sinks.push_back(c);
  auto hub = EventHub::start(config);
  ASSERT_TRUE(hub) << hub.error().text();
  for (int i = 0; i < 5; ++i) (*hub)->emit(sample(job_id(i)));
  for (int i = 0; i < 400 && (*hub)->stats()[0].delivered < 5; ++i) std::this_thread::sleep_for(20ms);
  (*hub)->shutdown(5s);
  const auto row = (*hub)->stats()[0];
  EXPECT_EQ(row.delivered, 5u);
  EXPECT_EQ(row.dropped_failed + row.dropped_rejected + row.dropped_shutdown, 0u);
  EXPECT_EQ(row.kind, "kafka");
  EXPECT_EQ(cluster.read_all(topic, 2, 5).size(), 5u);  // a refused produce stored nothing
}

TEST(KafkaSink, ARefusalThatNeverPassesIsRejectedAtOnce) {
  MockCluster cluster;
  const std::string topic = unique_topic("reject");
  cluster.create_topic(topic, 1);
  auto sink = build(config_for(cluster, topic));
  ASSERT_TRUE(sink);
  rd_kafka_mock_push_request_errors(cluster.get(), kProduce, 1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  const auto start = std::chrono::steady_clock::now();
  auto out = sink->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(out.message, "kafka refused the batch: MessageTooLarge");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A record the client will not send at all is refused with the same text.
  JobEvent huge = sample(job_id(2));
  huge.payload = std::vector<uint8_t>(2'000'000, 'x');
  KafkaSinkConfig c = config_for(cluster, topic);
  c.include_payload = true;
  auto with_payload = build(c);
  out = with_payload->deliver(batch_of({huge}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(out.message, "kafka refused the batch: MessageTooLarge");
  // The sink connects anew after a failure and goes on.
  out = sink->deliver(batch_of({sample(job_id(3))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
}

TEST(KafkaSink, ConnectFailuresAreRetriedWithTheirTexts) {
  MockCluster cluster;
  const std::string topic = unique_topic("connect");
  auto sink = build(config_for(cluster, topic, 3000));
  ASSERT_TRUE(sink);
  auto out = sink->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(out.message, fmt::format("kafka topic '{}' is not in the cluster metadata", topic));

  cluster.create_topic(topic, 2);
  rd_kafka_mock_topic_set_error(cluster.get(), topic.c_str(), RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE);
  out = sink->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(out.message, "kafka error: LeaderNotAvailable");
  rd_kafka_mock_topic_set_error(cluster.get(), topic.c_str(), RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  out = sink->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(out.message, "kafka refused the batch: TopicAuthorizationFailed");
  rd_kafka_mock_topic_set_error(cluster.get(), topic.c_str(), RD_KAFKA_RESP_ERR_NO_ERROR);
  out = sink->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;

  // No broker listens: the call ends well before its 3 s bound.
  KafkaSinkConfig c = config_for(cluster, topic, 3000);
  c.brokers = {"127.0.0.1:1"};
  auto nowhere = build(c);
  const auto start = std::chrono::steady_clock::now();
  out = nowhere->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(out.message, "kafka brokers unreachable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(KafkaSink, ABrokerSlowerThanTheTimeoutEndsTheCallAtTheBound) {
  MockCluster cluster(1);
  const std::string topic = unique_topic("slow");
  cluster.create_topic(topic, 1);
  auto sink = build(config_for(cluster, topic, 400));
  ASSERT_TRUE(sink);
  rd_kafka_mock_broker_set_rtt(cluster.get(), 1, 3000);
  const auto start = std::chrono::steady_clock::now();
  const auto out = sink->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(out.message, "kafka did not answer within 400 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(KafkaSink, SaslThatTheBrokerCannotDoIsRefusedWithoutShowingTheSecret) {
  // The sink's log lines, to show a secret never reaches them.
  testing::EventLogs& logs = testing::EventLogs::get();
  MockCluster cluster(1);
  const std::string topic = unique_topic("sasl");
  cluster.create_topic(topic, 1);
  ::setenv("ORVANE_TEST_KAFKA_USER", "events-writer", 1);
  ::setenv("ORVANE_TEST_KAFKA_PASSWORD", "s3cr3t-hunter2", 1);
  KafkaSinkConfig c = config_for(cluster, topic, 3000);
  c.sasl = KafkaSasl{SaslMechanism::ScramSha256, "ORVANE_TEST_KAFKA_USER", "ORVANE_TEST_KAFKA_PASSWORD"};
  auto sink = build(c);
  ASSERT_TRUE(sink);
  const auto out = sink->deliver(batch_of({sample(job_id(1))}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(out.message, "kafka refused the SASL credentials");
  EXPECT_NE(logs.text().find("SASL"), std::string::npos);  // the client's lines did arrive
  EXPECT_EQ(logs.text().find("s3cr3t-hunter2"), std::string::npos);
}

TEST(KafkaSink, BuildingReadsTheSaslVariablesAndTheCaFileAndNothingElse) {
  KafkaSinkConfig c;
  c.name = "k";
  c.brokers = {"127.0.0.1:1"};
  c.topic = "t";
  EXPECT_EQ(error_of(c), "(built)");  // no TLS, no SASL: nothing read
  ::unsetenv("ORVANE_TEST_KAFKA_NO_USER");
  ::setenv("ORVANE_TEST_KAFKA_EMPTY", "", 1);
  ::setenv("ORVANE_TEST_KAFKA_SPACES", "   ", 1);
  c.sasl = KafkaSasl{SaslMechanism::ScramSha512, "ORVANE_TEST_KAFKA_NO_USER", "ORVANE_TEST_KAFKA_SPACES"};
  EXPECT_EQ(error_of(c),
            "events sink 'k': sasl.username_env names 'ORVANE_TEST_KAFKA_NO_USER', which is unset or empty");
  c.sasl = KafkaSasl{SaslMechanism::ScramSha512, "ORVANE_TEST_KAFKA_SPACES", "ORVANE_TEST_KAFKA_EMPTY"};
  EXPECT_EQ(error_of(c), "events sink 'k': sasl.password_env names 'ORVANE_TEST_KAFKA_EMPTY', which is unset or empty");
  c.sasl = KafkaSasl{SaslMechanism::ScramSha512, "ORVANE_TEST_KAFKA_SPACES", "ORVANE_TEST_KAFKA_SPACES"};
  EXPECT_EQ(error_of(c), "(built)");  // a value of spaces is a value

  // Plain SASL needs TLS, refused before anything is read.
  c.sasl = KafkaSasl{SaslMechanism::Plain, "ORVANE_TEST_KAFKA_NO_USER", "ORVANE_TEST_KAFKA_NO_USER"};
  EventsConfig config;
  config.sinks.push_back(c);
  auto hub = EventHub::start(config);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().text(), "events sink 'k': sasl mechanism 'plain' sends the password in clear, so it needs tls");

  c.sasl.reset();
  c.tls = true;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("orvane-kafka-ca-{}", getpid());
  std::filesystem::create_directories(dir);
  c.ca_file = (dir / "missing.pem").string();
  EXPECT_EQ(error_of(c), fmt::format("events sink 'k': ca_file '{}': No such file or directory", *c.ca_file));
  c.ca_file = (dir / "key.pem").string();
  std::ofstream(*c.ca_file) << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIB0=\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(error_of(c), fmt::format("events sink 'k': ca_file '{}' holds no certificates", *c.ca_file));
  c.ca_file.reset();
  EXPECT_EQ(error_of(c), "(built)");  // the system's trust store
  std::filesystem::remove_all(dir);
}

// A TLS server stands in for the broker: what it reads after the handshake
// is librdkafka's first request, which names the client.
struct TlsBroker {
  std::string received;
  executor::testing::TlsServer server;
  TlsBroker(const executor::testing::TestCa& ca, const std::string& leaf)
      : server(ca.path(leaf + ".pem"), ca.path(leaf + ".key"), [this](SSL* ssl) {
          char buf[512];
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) received.assign(buf, static_cast<size_t>(n));
        }) {}
};

DeliveryOutcome deliver_over_tls(uint16_t port, const std::optional<std::string>& ca_file) {
  KafkaSinkConfig c;
  c.name = "k";
  c.brokers = {fmt::format("127.0.0.1:{}", port)};
  c.topic = "t";
  c.tls = true;
  c.ca_file = ca_file;
  c.timeout_ms = 1500;
  auto sink = build(c);
  return sink->deliver(batch_of({sample(job_id(1))}));
}

// Regression: without a ca_file the sinks trusted only OpenSSL's compiled-in
// file and ignored SSL_CERT_FILE and SSL_CERT_DIR.
TEST(KafkaSink, WithoutACaFileTlsTrustsTheCasThatSslCertFileOrSslCertDirName) {
  executor::testing::TestCa ca("env-ca");
  ca.issue("broker", "IP:127.0.0.1");
  const std::string hashed = ca.path("hashed");
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(ca.ca_pem(), hashed + "/env-ca.pem");
  executor::testing::run("openssl rehash " + hashed);
  auto reached = [&] {
    TlsBroker broker(ca, "broker");
    deliver_over_tls(broker.server.port(), std::nullopt);
    broker.server.join();
    return broker.server.handshake_ok();
  };
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(reached()) << "the system store trusted the test's CA";
  ::setenv("SSL_CERT_FILE", ca.ca_pem().c_str(), 1);
  EXPECT_TRUE(reached()) << "SSL_CERT_FILE was ignored";
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", ("/nonexistent-dir:" + hashed).c_str(), 1);
  EXPECT_TRUE(reached()) << "SSL_CERT_DIR was ignored";
  ::setenv("SSL_CERT_DIR", ca.path("").c_str(), 1);  // the CA's file is there, but under no hashed name
  EXPECT_FALSE(reached());
  ::unsetenv("SSL_CERT_DIR");
}

TEST(KafkaSink, TlsTrustsExactlyTheCaFileAndChecksTheBrokersName) {
  executor::testing::TestCa ca("kafka-ca");
  executor::testing::TestCa other("other-ca");
  ca.issue("broker", "IP:127.0.0.1");
  ca.issue("misnamed", "DNS:elsewhere.example");
  // Two certificates in the file, the broker's own CA second.
  const std::string both = ca.path("both.pem");
  {
    std::ofstream out(both);
    out << std::ifstream(other.ca_pem()).rdbuf() << std::ifstream(ca.ca_pem()).rdbuf();
  }
  {
    TlsBroker broker(ca, "broker");
    deliver_over_tls(broker.server.port(), both);
    broker.server.join();
    EXPECT_TRUE(broker.server.handshake_ok());
    EXPECT_NE(broker.received.find("orvane-events"), std::string::npos);
  }
  {
    TlsBroker broker(ca, "broker");
    const auto out = deliver_over_tls(broker.server.port(), other.ca_pem());
    broker.server.join();
    EXPECT_FALSE(broker.server.handshake_ok());
    EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
    EXPECT_EQ(out.message, "kafka brokers unreachable");
  }
  {
    TlsBroker broker(ca, "misnamed");
    const auto out = deliver_over_tls(broker.server.port(), ca.ca_pem());
    broker.server.join();
    EXPECT_FALSE(broker.server.handshake_ok());
    EXPECT_EQ(out.message, "kafka brokers unreachable");
  }
}

}  // namespace
}  // namespace orvane::events
