// The webhook sink against a real HTTP server of the test's own on
// 127.0.0.1: bodies and content types of both modes, the bearer and
// signature headers checked by the server with the shared secret, every
// status class, time limits, retries through the hub, redirects left
// unfollowed, names whose answer is refused never connected to, and the
// building errors.
#include "core/events/http_sink.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/events/build_sink.hpp"
#include "core/events/cloudevent.hpp"
#include "core/events/event_hub.hpp"
#include "http/test_http_server.hpp"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using events::Batch;
using events::DeliveryOutcome;
using events::JobEvent;
using testing::Reply;
using testing::Request;
using testing::TestHttpServer;

// Gives the event the id "job-<i>" and the two-byte payload "hi". Tests rely on both: responders
// look for the id in the body, and "hi" in base64 is "aGk=".
JobEvent sample(int i) {
  JobEvent e = JobEvent::make(events::EventKind::Completed, fmt::format("job-{}", i), std::nullopt, "emails", "send");
  e.attempt = 1;
  e.payload = std::vector<uint8_t>{'h', 'i'};
  return e;
}

// Numbers the events from first to first + n - 1, so batch_of(3, 1) holds job-1, job-2 and job-3.
Batch batch_of(int n, int first = 0) {
  Batch b;
  for (int i = first; i < first + n; ++i) b.push_back(std::make_shared<const JobEvent>(sample(i)));
  return b;
}

events::HttpSinkConfig hook(const std::string& url, uint64_t max_batch = 1) {
  events::HttpSinkConfig c;
  c.name = "hook";
  c.url = url;
  c.allow = {"127.0.0.1"};
  c.allow_loopback = true;
  c.delivery.max_batch = max_batch;
  return c;
}

// For configs that are expected to build: an error is recorded as a test failure with its text,
// and null is returned. Expected errors go through build_error instead.
std::unique_ptr<HttpSink> build(const events::HttpSinkConfig& c, ClientSeams seams = {}) {
  auto s = sink_from_config(c, "/svc", std::move(seams));
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// Success comes back as the word "built", so one string comparison covers both results.
std::string build_error(const events::HttpSinkConfig& c) {
  auto s = sink_from_config(c, "/svc");
  return s ? std::string("built") : s.error().text();
}

// Sets a variable for the lifetime of the object. The destructor unsets it and does not restore an
// earlier value, so use names that belong to the tests alone.
struct Env {
  std::string name;
  Env(std::string n, const char* value) : name(std::move(n)) { setenv(name.c_str(), value, 1); }
  ~Env() { unsetenv(name.c_str()); }
};

// Computes HMAC-SHA256 with OpenSSL directly, so the server side checks the sink's signature
// against a separate calculation. The digest is 32 bytes and the result 64 lowercase hex digits.
std::string hmac_hex(const std::string& key, const std::string& text) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &n);
  std::string hex;
  // The width of two keeps leading zeros: byte 0x0a must give "0a", or the text would come out
  // short and never match.
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

TEST(HttpSink, StructuredModePostsOneEnvelopeAndRefusesLargerBatches) {
  TestHttpServer server;
  auto sink = build(hook(server.url()));
  const Batch one = batch_of(1);
  auto out = sink->deliver(one);
  ASSERT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  // An oversized batch is refused before anything is sent, which is why the server still counts
  // one request below.
  auto two = sink->deliver(batch_of(2));
  EXPECT_EQ(two.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(two.message, "structured mode sends one event per request, got 2");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook");
  EXPECT_EQ(reqs[0].header("content-type"), "application/cloudevents+json");
  // The expected text comes from the same serializer. Its last argument is false here because
  // hook() leaves include_payload alone, and true in the batch test, which sets it.
  EXPECT_EQ(reqs[0].body, event::to_cloudevent_text(*one[0], "/svc", false));
  // No token or secret variable is named in this config, so none of their headers may appear.
  // libcurl can add "Expect: 100-continue" by itself, so that header is checked too.
  for (const char* absent : {"authorization", "x-orvane-event-timestamp", "x-orvane-event-signature", "expect"})
    EXPECT_EQ(reqs[0].headers.count(absent), 0u) << absent;
}

TEST(HttpSink, BatchModePostsAnArrayEvenOfOneEvent) {
  TestHttpServer server;
  // The mode follows max_batch and not the number of events at hand, so a receiver set up for
  // arrays gets an array even for a single event.
  auto config = hook(server.url(), 10);
  config.include_payload = true;
  auto sink = build(config);
  const Batch one = batch_of(1), three = batch_of(3, 1);
  ASSERT_EQ(sink->deliver(one).kind, DeliveryOutcome::Kind::Delivered);
  ASSERT_EQ(sink->deliver(three).kind, DeliveryOutcome::Kind::Delivered);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("content-type"), "application/cloudevents-batch+json");
  EXPECT_EQ(reqs[0].body, "[" + event::to_cloudevent_text(*one[0], "/svc", true) + "]");
  std::string want = "[";
  for (size_t i = 0; i < three.size(); ++i) want += (i ? "," : "") + event::to_cloudevent_text(*three[i], "/svc", true);
  EXPECT_EQ(reqs[1].body, want + "]");
  EXPECT_NE(reqs[1].body.find("\"payload_base64\":\"aGk=\""), std::string::npos);
  // One connection served both: the client keeps it.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpSink, SendsTheBearerTokenAndASignatureTheServerCanCheck) {
  // The token holds a tab and two bytes above 0x7F. These are accepted in a header value and must
  // arrive byte for byte, unlike the line feed refused in the building test below.
  Env token("ORVANE_TEST_HOOK_TOKEN", "t0k\ten-\xC3\xA9");
  Env secret("ORVANE_TEST_HOOK_SECRET", "shared secret");
  // The server does the checking and reports through its status: a failed check gives 401, which
  // the sink turns into Reject, so the loop below fails.
  TestHttpServer server([](const Request& r) {
    const std::string ts = r.header("x-orvane-event-timestamp");
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The timestamp is in milliseconds since the epoch and may differ from the server's clock by
    // less than a minute. The empty check must come first, because std::stoll throws on an empty
    // string.
    const bool fresh = !ts.empty() && std::llabs(std::stoll(ts) - now_ms) < 60000;
    // The signed text is the timestamp, a dot and the exact body, so a change to either one breaks
    // the signature.
    const bool signed_ok = r.header("x-orvane-event-signature") == "v1=" + hmac_hex("shared secret", ts + "." + r.body);
    const bool bearer_ok = r.header("authorization") == "Bearer t0k\ten-\xC3\xA9";
    return Reply{fresh && signed_ok && bearer_ok ? 204 : 401};
  });
  auto config = hook(server.url(), 5);
  config.bearer_token_env = "ORVANE_TEST_HOOK_TOKEN";
  config.hmac_secret_env = "ORVANE_TEST_HOOK_SECRET";
  auto sink = build(config);
  // Batches of one, two and three events give different bodies, so a signature kept from an
  // earlier request would be answered with 401.
  for (int round = 0; round < 3; ++round) {
    auto out = sink->deliver(batch_of(round + 1));
    EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

struct StatusCase {
  int status;
  DeliveryOutcome::Kind kind;
};

class HttpSinkStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpSinkStatus, DecidesTheOutcome) {
  const int status = GetParam().status;
  // Any other path answers 200, so a followed redirect would show up as Delivered and as a second
  // request. The Location header goes out with every status but only matters for the 3xx ones.
  TestHttpServer server([status](const Request& r) {
    if (r.target != "/hook") return Reply{200};
    return Reply{status, {"Location: /elsewhere"}};
  });
  auto sink = build(hook(server.url()));
  auto out = sink->deliver(batch_of(1));
  EXPECT_EQ(out.kind, GetParam().kind);
  EXPECT_EQ(out.message, GetParam().kind == DeliveryOutcome::Kind::Delivered ? "" : fmt::format("HTTP {}", status));
  // Redirects included, the server is asked exactly once.
  EXPECT_EQ(server.requests().size(), 1u);
}

// 2xx delivers up to its edge at 299, redirects and most client errors are rejected, and 5xx is
// retried. 408 and 429 are the 4xx codes here that are retried. The status is also the test's
// name, so each value may be listed only once.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpSinkStatus,
    ::testing::Values(StatusCase{200, DeliveryOutcome::Kind::Delivered},
                      StatusCase{204, DeliveryOutcome::Kind::Delivered},
                      StatusCase{299, DeliveryOutcome::Kind::Delivered}, StatusCase{301, DeliveryOutcome::Kind::Reject},
                      StatusCase{302, DeliveryOutcome::Kind::Reject}, StatusCase{307, DeliveryOutcome::Kind::Reject},
                      StatusCase{400, DeliveryOutcome::Kind::Reject}, StatusCase{401, DeliveryOutcome::Kind::Reject},
                      StatusCase{404, DeliveryOutcome::Kind::Reject}, StatusCase{422, DeliveryOutcome::Kind::Reject},
                      StatusCase{408, DeliveryOutcome::Kind::Retry}, StatusCase{429, DeliveryOutcome::Kind::Retry},
                      StatusCase{500, DeliveryOutcome::Kind::Retry}, StatusCase{503, DeliveryOutcome::Kind::Retry}),
    [](const auto& info) { return std::to_string(info.param.status); });

TEST(HttpSink, ASlowServerIsRetriedAtTheTimeLimit) {
  // The answer comes after 1500 ms, the sink's limit is 200 ms and the test allows 1200 ms. A sink
  // that waited for the answer would miss the bound, while a slow machine still has a second to
  // spare.
  TestHttpServer server([](const Request&) { return Reply{200, {}, 1500ms}; });
  auto config = hook(server.url());
  config.timeout_ms = 200;
  auto sink = build(config);
  const auto start = std::chrono::steady_clock::now();
  auto out = sink->deliver(batch_of(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_TRUE(out.message.starts_with("request failed: ")) << out.message;
  EXPECT_NE(out.message.find("timed out"), std::string::npos) << out.message;
}

TEST(HttpSink, AServerThatIsNotListeningIsRetried) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back. The socket never listens, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);  // the port is now closed
  auto sink = build(hook(fmt::format("http://127.0.0.1:{}/hook", ntohs(a.sin_port))));
  auto out = sink->deliver(batch_of(1));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_TRUE(out.message.starts_with("request failed: ")) << out.message;
}

// Fault pinned: libcurl silently resends a request whose reused connection
// closed without an answer; the server would then see the same batch twice
// in one delivery.
TEST(HttpSink, NeverSendsARequestTwiceInOneDelivery) {
  // Counts requests across all deliveries. The second is closed without an answer and every other
  // gets 200, so a silent resend would be request three, succeed, and turn the expected Retry into
  // Delivered.
  std::atomic<int> seen{0};
  TestHttpServer server([&](const Request&) { return ++seen == 2 ? Reply{200, {}, 0ms, true} : Reply{200}; });
  auto sink = build(hook(server.url()));
  ASSERT_EQ(sink->deliver(batch_of(1)).kind, DeliveryOutcome::Kind::Delivered);
  auto out = sink->deliver(batch_of(1, 1));
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(out.message, "request failed: the connection closed before the request was answered");
  EXPECT_EQ(server.requests().size(), 2u);
  // The next delivery goes out on a fresh connection.
  EXPECT_EQ(sink->deliver(batch_of(1, 1)).kind, DeliveryOutcome::Kind::Delivered);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpSink, ANameThatResolvesToARefusedAddressIsNeverConnectedTo) {
  TestHttpServer server;
  // https, so that loopback is not needed for the URL; the system resolves
  // localhost to a loopback address, which this policy refuses.
  auto config = hook(fmt::format("https://localhost:{}/hook", server.port()));
  config.allow = {"localhost"};
  config.allow_loopback = false;
  auto sink = build(config);
  auto out = sink->deliver(batch_of(1));
  // Retry and not Reject: the refusal rests on the answer to a lookup, which can differ at the
  // next attempt.
  EXPECT_EQ(out.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_TRUE(out.message.starts_with("request failed: host 'localhost' resolves to ")) << out.message;
  EXPECT_TRUE(out.message.ends_with(", a loopback address, which needs \"allow_loopback\": true")) << out.message;
  // Connections are counted, not requests: a TLS handshake with this plain http server would
  // produce no request, but would still be a connection.
  EXPECT_EQ(server.connections(), 0);
}

// Answers a scripted list of addresses per lookup (the last repeats).
struct ScriptedDns {
  std::mutex mutex;
  std::deque<std::vector<const char*>> answers;
  int lookups = 0;
  // The returned function holds a pointer to this object, so the ScriptedDns must outlive the
  // sink. The tests declare it first, which makes it the last to be destroyed.
  resolver::LookupFn fn() {
    return [this](const std::string&) -> resolver::LookupResult {
      std::lock_guard lock(mutex);
      ++lookups;
      std::vector<net::IpAddress> out;
      // The parse result is dereferenced unchecked, so the script may hold only well-formed
      // addresses.
      for (const char* a : answers.front()) out.push_back(*net::parse_ip(a));
      // The last answer is never removed, so front() stays valid as long as the script starts with
      // at least one answer.
      if (answers.size() > 1) answers.pop_front();
      return out;
    };
  }
};

TEST(HttpSink, AChangedAnswerIsCheckedBeforeAnyConnection) {
  TestHttpServer server;
  ScriptedDns dns;
  // One answer per delivery: an allowed address, then a refused one, then an allowed one together
  // with the refused one written as an IPv4-mapped IPv6 address.
  dns.answers = {{"127.0.0.1"}, {"169.254.169.254"}, {"127.0.0.1", "::ffff:169.254.169.254"}};
  auto config = hook(fmt::format("http://localhost:{}/hook", server.port()));
  config.allow = {"localhost"};
  // With a pin time of zero each delivery looks the name up again. Otherwise the first answer
  // would be reused and the later ones never checked.
  auto sink = build(config, ClientSeams{dns.fn(), 0ms});
  ASSERT_EQ(sink->deliver(batch_of(1)).kind, DeliveryOutcome::Kind::Delivered);
  auto rebound = sink->deliver(batch_of(1));
  EXPECT_EQ(rebound.message,
            "request failed: host 'localhost' resolves to 169.254.169.254, which is never a valid destination");
  auto mixed = sink->deliver(batch_of(1));
  EXPECT_EQ(mixed.message,
            "request failed: host 'localhost' resolves to ::ffff:169.254.169.254, which is never a valid destination");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpSink, AnAnswerIsPinnedForLaterDeliveriesUntilARequestFails) {
  TestHttpServer server;
  ScriptedDns dns;
  dns.answers = {{"127.0.0.1"}};
  auto config = hook(fmt::format("http://localhost:{}/hook", server.port()));
  config.allow = {"localhost"};
  // Sixty seconds is far longer than the test runs, so a second lookup can only come from the
  // failed request, not from the pin expiring.
  auto sink = build(config, ClientSeams{dns.fn(), 60s});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sink->deliver(batch_of(1)).kind, DeliveryOutcome::Kind::Delivered);
  EXPECT_EQ(dns.lookups, 1);
  server.set_responder([](const Request&) { return Reply{200, {}, 0ms, true}; });
  EXPECT_EQ(sink->deliver(batch_of(1)).kind, DeliveryOutcome::Kind::Retry);
  server.set_responder([](const Request&) { return Reply{200}; });
  EXPECT_EQ(sink->deliver(batch_of(1)).kind, DeliveryOutcome::Kind::Delivered);
  // Five deliveries need two lookups: the first serves three successes and the failure, which
  // drops the pin, and the second serves the delivery after it.
  EXPECT_EQ(dns.lookups, 2);
}

// Puts a single sink in the config, so its counters are the row at index 0.
events::EventsConfig hub_config(const std::string& url, uint32_t attempts) {
  auto c = hook(url);
  c.delivery.max_attempts = attempts;
  events::EventsConfig config;
  config.source = "/svc";
  config.sinks.push_back(c);
  return config;
}

TEST(HttpSink, TheHubRetriesRetryableAnswersAndDropsRejectedOnes) {
  std::atomic<int> calls{0};
  TestHttpServer server([&](const Request& r) {
    // Counts requests over all three events. The first two are job-1's failures and the third its
    // success, the fourth is job-2's rejection, and the fifth to eighth are job-3's four allowed
    // attempts.
    const int n = ++calls;
    if (r.body.find("job-1:") != std::string::npos) return Reply{n <= 2 ? 503 : 200};  // recovers on the third try
    if (r.body.find("job-2:") != std::string::npos) return Reply{400};
    return Reply{429};  // job-3: never recovers
  });
  auto hub = events::EventHub::start(hub_config(server.url(), 4));
  ASSERT_TRUE(hub) << hub.error().text();
  (*hub)->emit(sample(1));
  // Each wait lets one event use up its requests before the next is emitted, which keeps the
  // running count in step with the script. The last wait also keeps the shutdown limit from
  // cutting into job-3's back-offs.
  ASSERT_TRUE(server.wait_for(3));
  (*hub)->emit(sample(2));
  ASSERT_TRUE(server.wait_for(4));
  (*hub)->emit(sample(3));
  ASSERT_TRUE(server.wait_for(8));
  (*hub)->shutdown(5s);
  const auto row = (*hub)->stats().at(0);
  EXPECT_EQ(row.kind, "http");
  EXPECT_EQ(row.delivered, 1u);
  EXPECT_EQ(row.dropped_rejected, 1u);
  EXPECT_EQ(row.dropped_failed, 1u);
  EXPECT_EQ(row.queued, 0u);
  EXPECT_EQ(server.requests().size(), 8u);
}

TEST(HttpSink, BuildingReportsEachFaultWithTheSinkName) {
  Env lf("ORVANE_TEST_HOOK_LF", "abc\ndef");
  Env empty("ORVANE_TEST_HOOK_EMPTY", "");
  unsetenv("ORVANE_TEST_HOOK_UNSET");
  // This base builds, so each error below comes from the fields that its copy changes.
  auto c = hook("http://127.0.0.1:9/hook");
  EXPECT_EQ(build_error(c), "built");

  auto bad_allow = c;
  bad_allow.allow = {"127.0.0.1", "10.0.0.0/33"};
  EXPECT_EQ(build_error(bad_allow),
            "events sink 'hook': allow: malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this "
            "address family");
  auto blank_allow = c;
  // Blank entries are skipped, not called malformed, so a list of nothing but blanks counts as
  // empty.
  blank_allow.allow = {" ", ""};
  EXPECT_EQ(build_error(blank_allow), "events sink 'hook': allow: allowlist is empty");

  auto remote = c;
  remote.url = "http://example.com/hook";
  // The host is put on the allowlist so that the https rule is the one that refuses it.
  remote.allow = {"example.com"};
  EXPECT_EQ(build_error(remote),
            "events sink 'hook': url host 'example.com' must be reached over https; cleartext http is allowed only to "
            "a loopback host with allow_loopback");
  auto no_loopback = c;
  // A literal address needs no lookup and is refused while building. A name such as localhost is
  // only refused at delivery, once it has been resolved.
  no_loopback.allow_loopback = false;
  EXPECT_EQ(build_error(no_loopback),
            "events sink 'hook': url host '127.0.0.1' is a loopback address, which needs \"allow_loopback\": true");

  auto unset = c;
  unset.bearer_token_env = "ORVANE_TEST_HOOK_UNSET";
  EXPECT_EQ(build_error(unset),
            "events sink 'hook': bearer_token_env names 'ORVANE_TEST_HOOK_UNSET', which is unset or empty");
  auto line_feed = c;
  // A line feed would end the header line early. The message says what is wrong without quoting
  // the token.
  line_feed.bearer_token_env = "ORVANE_TEST_HOOK_LF";
  EXPECT_EQ(build_error(line_feed), "events sink 'hook': bearer token is not a valid header value");
  auto no_secret = c;
  // A variable that is set but empty is treated like an unset one, so the sink never signs with an
  // empty secret.
  no_secret.hmac_secret_env = "ORVANE_TEST_HOOK_EMPTY";
  EXPECT_EQ(build_error(no_secret),
            "events sink 'hook': hmac_secret_env names 'ORVANE_TEST_HOOK_EMPTY', which is unset or empty");
}

}  // namespace
}  // namespace orvane::http
