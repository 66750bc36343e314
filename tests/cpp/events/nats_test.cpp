// The NATS sink against the machine's NATS server with JetStream: messages,
// headers and subjects in both modes, exactly-once delivery of a worker-sized
// run read back through a JetStream consumer, the failure texts, and the
// building checks (server lists, credentials, CA files).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/events/cloudevent.hpp"
#include "core/events/event_hub.hpp"
#include "core/events/nats_sink.hpp"
#include "core/events/sink_tls.hpp"
#include "events/own_server.hpp"
#include "executor/test_peers.hpp"
#include "support/eventually.hpp"

namespace orvane::events {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNatsUrl = "nats://127.0.0.1:4222";

std::string unique(const char* what) {
  return fmt::format("orvane_test_{}_{}_{}", what, getpid(), std::random_device{}());
}

struct Server {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  Server() {
    if (natsConnection_ConnectTo(&nc, kNatsUrl) != NATS_OK) throw std::runtime_error("NATS on 4222 is not reachable");
    if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) throw std::runtime_error("JetStream is not available");
  }
  ~Server() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  void add_stream(const std::string& name, const std::string& subject) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    const char* subjects[] = {subject.c_str()};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, &code), NATS_OK) << nats_GetLastError(nullptr);
    jsStreamInfo_Destroy(si);
  }
  void delete_stream(const std::string& name) { js_DeleteStream(js, name.c_str(), nullptr, nullptr); }
  // Every message of the stream, through a pull consumer.
  std::vector<natsMsg*> read_all(const std::string& subject, size_t expected) {
    natsSubscription* sub = nullptr;
    EXPECT_EQ(js_PullSubscribe(&sub, js, subject.c_str(), "reader", nullptr, nullptr, nullptr), NATS_OK)
        << nats_GetLastError(nullptr);
    std::vector<natsMsg*> out;
    while (out.size() < expected) {
      natsMsgList list{};
      if (natsSubscription_Fetch(&list, sub, 256, 2000, nullptr) != NATS_OK) break;
      for (int i = 0; i < list.Count; ++i) {
        natsMsg_Ack(list.Msgs[i], nullptr);
        out.push_back(list.Msgs[i]);
        list.Msgs[i] = nullptr;
      }
      natsMsgList_Destroy(&list);
    }
    natsSubscription_Destroy(sub);
    return out;
  }
};

std::string header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK) return "<none>";
  return v;
}

JobEvent nats_event(int i, std::string queue = "emails") {
  JobEvent e = JobEvent::make(EventKind::Completed, "job-" + std::to_string(i), std::nullopt, std::move(queue), "send");
  e.attempt = 1;
  e.claim_epoch = 2;
  return e;
}

Batch nats_batch(std::vector<JobEvent> events) {
  Batch b;
  for (auto& e : events) b.push_back(std::make_shared<const JobEvent>(std::move(e)));
  return b;
}

NatsSinkConfig nats_config(const std::string& subject, NatsMode mode) {
  NatsSinkConfig c;
  c.name = "n";
  c.url_env = "ORVANE_TEST_NATS_URL";
  c.subject = subject;
  c.mode = mode;
  c.timeout_ms = 5000;
  ::setenv("ORVANE_TEST_NATS_URL", kNatsUrl, 1);
  return c;
}

std::unique_ptr<nats::NatsSink> build_nats(const NatsSinkConfig& c) {
  auto s = nats::sink_from_config(c, "/svc");
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

TEST(NatsSink, JetStreamStoresEveryEventOnceWithItsHeaders) {
  Server server;
  const std::string stream = unique("js");
  server.add_stream(stream, stream + ".>");
  auto sink = build_nats(nats_config(stream + ".{queue}.{type}", NatsMode::JetStream));
  std::vector<JobEvent> events;
  for (int i = 0; i < 20; ++i) events.push_back(nats_event(i, i % 2 ? "a.b c" : "emails"));
  const Batch batch = nats_batch(events);
  auto out = sink->deliver(batch);
  ASSERT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  // A retried batch carries the same ids: the stream keeps one copy.
  ASSERT_EQ(sink->deliver(batch).kind, DeliveryOutcome::Kind::Delivered);
  auto msgs = server.read_all(stream + ".>", 20);
  ASSERT_EQ(msgs.size(), 20u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(header(msgs[i], "Nats-Msg-Id"), event::event_id(events[i]));
    EXPECT_EQ(header(msgs[i], "content-type"), "application/cloudevents+json");
    EXPECT_EQ(std::string(natsMsg_GetSubject(msgs[i])),
              stream + (i % 2 ? ".a_b_c.job.completed" : ".emails.job.completed"));
    EXPECT_EQ(std::string(natsMsg_GetData(msgs[i]), natsMsg_GetDataLength(msgs[i])),
              event::to_cloudevent_text(events[i], "/svc", false));
    natsMsg_Destroy(msgs[i]);
  }
  server.delete_stream(stream);
}

TEST(NatsSink, CorePublishesAndFlushes) {
  Server server;
  const std::string subject = unique("core");
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, server.nc, (subject + ".>").c_str()), NATS_OK);
  natsConnection_Flush(server.nc);
  auto sink = build_nats(nats_config(subject + ".{type}", NatsMode::Core));
  auto out = sink->deliver(nats_batch({nats_event(1), nats_event(2)}));
  ASSERT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  for (int i = 1; i <= 2; ++i) {
    natsMsg* m = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&m, sub, 5000), NATS_OK);
    EXPECT_EQ(header(m, "Nats-Msg-Id"), event::event_id(nats_event(i)));
    natsMsg_Destroy(m);
  }
  natsSubscription_Destroy(sub);
  // Nobody listens on this one: still delivered.
  auto lonely = build_nats(nats_config(unique("nobody") + ".x", NatsMode::Core));
  EXPECT_EQ(lonely->deliver(nats_batch({nats_event(3)})).kind, DeliveryOutcome::Kind::Delivered);
}

TEST(NatsSink, FailuresHaveTheirFixedTexts) {
  // No stream captures the subject.
  auto sink = build_nats(nats_config(unique("nostream") + ".{type}", NatsMode::JetStream));
  auto out = sink->deliver(nats_batch({nats_event(1)}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(out.message, "jetstream refused the message: no stream found for given subject");
  // No server on the port: retried, and the next call connects anew.
  NatsSinkConfig c = nats_config("x.{type}", NatsMode::Core);
  ::setenv("ORVANE_TEST_NATS_DOWN", "127.0.0.1:1", 1);
  c.url_env = "ORVANE_TEST_NATS_DOWN";
  auto down = build_nats(c);
  out = down->deliver(nats_batch({nats_event(1)}));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(out.message, "nats unreachable: IO error");
  EXPECT_EQ(down->deliver(nats_batch({nats_event(1)})).message, "nats unreachable: IO error");
}

TEST(NatsSink, AHubDeliversAThousandJobsOfEventsExactlyOnce) {
  Server server;
  const std::string stream = unique("hub");
  server.add_stream(stream, stream + ".>");
  NatsSinkConfig c = nats_config(stream + ".{type}", NatsMode::JetStream);
  c.delivery = {10000, 5, 100};
  EventsConfig config;
  config.sinks.push_back(c);
  auto hub = EventHub::start(config);
  ASSERT_TRUE(hub) << hub.error().text();
  for (int i = 0; i < 1000; ++i) {
    JobEvent started = nats_event(i);
    started.kind = EventKind::Started;
    (*hub)->emit(started);
    (*hub)->emit(nats_event(i));
  }
  (*hub)->shutdown(30s);
  auto row = (*hub)->stats()[0];
  EXPECT_EQ(row.delivered, 2000u);
  EXPECT_EQ(row.kind, "nats");
  auto msgs = server.read_all(stream + ".>", 2000);
  std::set<std::string> ids;
  for (auto* m : msgs) {
    ids.insert(header(m, "Nats-Msg-Id"));
    natsMsg_Destroy(m);
  }
  EXPECT_EQ(msgs.size(), 2000u);
  EXPECT_EQ(ids.size(), 2000u);
  server.delete_stream(stream);
}

std::string local_url(int port) { return fmt::format("nats://127.0.0.1:{}", port); }

// A nats-server with JetStream of this test's own, on `port`.
testing::OwnServer own_nats(int port) {
  return testing::OwnServer(
      [port](const std::string& dir) {
        return std::vector<std::string>{
            "/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", std::to_string(port), "-js", "-sd", dir, "-l",
            dir + "/nats.log"};
      },
      [port] {
        natsConnection* nc = nullptr;
        if (natsConnection_ConnectTo(&nc, local_url(port).c_str()) != NATS_OK) return false;
        natsConnection_Destroy(nc);
        return true;
      });
}

bool takes_tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The NATS client adds OpenSSL's default paths (which read both variables) to
// the anchors it is given, so this held before the trust anchors read them;
// it pins the whole path against a TLS server of the test's own.
TEST(NatsSink, WithoutACaFileTlsTrustsTheCasThatSslCertFileOrSslCertDirName) {
  executor::testing::TestCa ca("nats-env-ca");
  ca.issue("server", "IP:127.0.0.1");
  const std::string hashed = ca.path("hashed");
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(ca.ca_pem(), hashed + "/ca.pem");
  executor::testing::run("openssl rehash " + hashed);
  const int port = 15222 + static_cast<int>(getpid() % 1000);
  testing::OwnServer server(
      [&](const std::string& dir) {
        return std::vector<std::string>{"/usr/sbin/nats-server",
                                        "-a",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(port),
                                        "--tls",
                                        "--tlscert",
                                        ca.path("server.pem"),
                                        "--tlskey",
                                        ca.path("server.key"),
                                        "-l",
                                        dir + "/nats.log"};
      },
      [port] { return takes_tcp(port); });
  server.start();
  auto delivered = [&] {
    NatsSinkConfig c = nats_config("x.{type}", NatsMode::Core);
    c.url_env = "ORVANE_TEST_NATS_TLS";
    c.timeout_ms = 2000;
    ::setenv("ORVANE_TEST_NATS_TLS", fmt::format("tls://127.0.0.1:{}", port).c_str(), 1);
    auto sink = build_nats(c);
    if (!sink) return false;
    return sink->deliver(nats_batch({nats_event(1)})).kind == DeliveryOutcome::Kind::Delivered;
  };
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(delivered()) << "the system store trusted the test's CA";
  ::setenv("SSL_CERT_FILE", ca.ca_pem().c_str(), 1);
  EXPECT_TRUE(delivered()) << "SSL_CERT_FILE was ignored";
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  EXPECT_TRUE(delivered()) << "SSL_CERT_DIR was ignored";
  ::unsetenv("SSL_CERT_DIR");
}

// Regression: without a ca_file the trust anchors of both sinks were only
// OpenSSL's compiled-in file; SSL_CERT_FILE and SSL_CERT_DIR were ignored.
TEST(SinkTls, WithoutACaFileTheAnchorsAreWhatSslCertFileAndSslCertDirName) {
  executor::testing::TestCa ca("anchors-ca");
  const std::string hashed = ca.path("hashed");
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(ca.ca_pem(), hashed + "/ca.pem");
  executor::testing::run("openssl rehash " + hashed);
  std::stringstream own;
  own << std::ifstream(ca.ca_pem()).rdbuf();
  auto anchors = [] {
    auto tls = sink_tls_config(std::nullopt);
    EXPECT_TRUE(tls) << tls.error();
    return tls ? (*tls)->anchors_pem : std::string();
  };
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  const std::string system = anchors();
  EXPECT_EQ(system.find(own.str()), std::string::npos);

  ::setenv("SSL_CERT_FILE", ca.ca_pem().c_str(), 1);
  EXPECT_EQ(anchors(), own.str()) << "SSL_CERT_FILE replaces the compiled-in file";
  ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  EXPECT_EQ(anchors(), own.str() + own.str()) << "the directory's hashed names are added";
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(anchors(), system + own.str());
  ::setenv("SSL_CERT_DIR", ca.path("").c_str(), 1);  // the CA is there, under no hashed name
  EXPECT_EQ(anchors(), system);
  ::unsetenv("SSL_CERT_DIR");

  ::setenv("SSL_CERT_FILE", ca.path("missing.pem").c_str(), 1);
  auto missing = sink_tls_config(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("TLS could not be configured: SSL_CERT_FILE '{}': No such file or directory",
                                         ca.path("missing.pem")));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(NatsSink, AnOutageIsRetriedAndDeliveredOnceTheServerReturns) {
  const int port = 14222 + static_cast<int>(getpid() % 1000);
  testing::OwnServer server = own_nats(port);
  server.start();
  const std::string stream = unique("outage");
  {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, local_url(port).c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream.c_str();
    const std::string subject = stream + ".>";
    const char* subjects[] = {subject.c_str()};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  NatsSinkConfig c = nats_config(stream + ".{type}", NatsMode::JetStream);
  ::setenv("ORVANE_TEST_NATS_OWN", local_url(port).c_str(), 1);
  c.url_env = "ORVANE_TEST_NATS_OWN";
  c.timeout_ms = 1000;
  c.delivery = {1000, 100, 10};
  EventsConfig config;
  config.sinks.push_back(c);
  auto hub = EventHub::start(config);
  ASSERT_TRUE(hub) << hub.error().text();
  for (int i = 0; i < 10; ++i) (*hub)->emit(nats_event(i));
  orvane::testing::eventually([&] { return (*hub)->stats()[0].delivered >= 10; });
  ASSERT_EQ((*hub)->stats()[0].delivered, 10u);
  server.stop();
  for (int i = 10; i < 20; ++i) (*hub)->emit(nats_event(i));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ((*hub)->stats()[0].delivered, 10u);
  server.start();
  (*hub)->shutdown(30s);
  auto row = (*hub)->stats()[0];
  EXPECT_EQ(row.delivered, 20u);
  EXPECT_EQ(row.dropped_failed + row.dropped_shutdown + row.dropped_rejected, 0u);
  // Repeats of the retried batch carry the same ids: the stream holds each once.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, local_url(port).c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr), NATS_OK);
  EXPECT_EQ(si->State.Msgs, 20u);
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

TEST(NatsSinkBuild, ChecksServersCredentialsAndTrust) {
  auto servers = nats::parse_servers(" 127.0.0.1:4222, tls://h.example:4443 ");
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::vector<std::string>{"nats://127.0.0.1:4222", "tls://h.example:4443"}));
  for (const char* bad : {"a:1,", "a:1,,b:2", "", "http://h:1", "h:port"})
    EXPECT_FALSE(nats::parse_servers(bad)) << bad;

  NatsSinkConfig c = nats_config("x.{type}", NatsMode::Core);
  auto error_of = [&](const NatsSinkConfig& cfg) {
    auto s = nats::sink_from_config(cfg, "/s");
    return s ? std::string("<built>") : s.error().text();
  };
  ::setenv("ORVANE_TEST_NATS_URL", "a:1,", 1);
  EXPECT_EQ(error_of(c), "events sink 'n': url is not a usable NATS server URL or comma-separated list");
  ::setenv("ORVANE_TEST_NATS_URL", "  ", 1);
  EXPECT_EQ(error_of(c), "events sink 'n': url_env names 'ORVANE_TEST_NATS_URL', which is unset or empty");
  ::setenv("ORVANE_TEST_NATS_URL", kNatsUrl, 1);
  c.credentials_env = "ORVANE_TEST_NATS_CREDS";
  ::setenv("ORVANE_TEST_NATS_CREDS", "/home/me/user.creds", 1);
  EXPECT_EQ(error_of(c), "events sink 'n': credentials are not a valid .creds file");
  ::unsetenv("ORVANE_TEST_NATS_CREDS");
  EXPECT_EQ(error_of(c), "events sink 'n': credentials_env names 'ORVANE_TEST_NATS_CREDS', which is unset or empty");
  c.credentials_env.reset();

  const auto dir = std::filesystem::temp_directory_path() / unique("ca");
  std::filesystem::create_directories(dir);
  c.ca_file = (dir / "missing.pem").string();
  EXPECT_EQ(error_of(c), fmt::format("events sink 'n': ca_file '{}': No such file or directory", *c.ca_file));
  c.ca_file = (dir / "key.pem").string();
  std::ofstream(*c.ca_file) << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIB0=\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(error_of(c), fmt::format("events sink 'n': ca_file '{}' holds no certificates", *c.ca_file));
  c.ca_file = (dir / "bad.pem").string();
  std::ofstream(*c.ca_file) << "-----BEGIN CERTIFICATE-----\n!!!!not base64!!!!\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(error_of(c).starts_with(fmt::format("events sink 'n': ca_file '{}': ", *c.ca_file))) << error_of(c);
  std::filesystem::remove_all(dir);

  auto system = sink_tls_config(std::nullopt);
  ASSERT_TRUE(system) << system.error();
  EXPECT_FALSE((*system)->from_ca_file);
  EXPECT_NE((*system)->anchors_pem.find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace orvane::events
