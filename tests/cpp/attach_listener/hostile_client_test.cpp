// The attach listener against clients that never become executors, over raw
// sockets on 127.0.0.1: connections that open and close by the thousand,
// floods of idle ones, first frames that are not a hello or declare a large
// payload, hellos that trickle in, and connection threads that cannot start.
// Whatever they do, the listener's threads and memory stay bounded and a real
// executor still attaches afterwards.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

#include "attach_listener/listener_logs.hpp"
#include "attach_listener/peer_executor.hpp"
#include "core/attach_listener/attach_listener.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/storage.hpp"
#include "core/worker/attach_dial.hpp"
#include "core/worker/messages.hpp"
#include "executor/test_peers.hpp"
#include "support/eventually.hpp"

namespace orvane::attach_listener {
namespace {

using namespace std::chrono_literals;
using orvane::testing::eventually;
using testing::ListenerLogs;
using testing::PeerExecutor;
using testing::PeerJob;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostileToken = "attach-s3cret";

// A field of /proc/self/status in KiB ("VmSize", "VmRSS").
int64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Memory mappings of this process (a thread's stack is one until joined).
size_t mappings() {
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Live threads of this process with the given name.
size_t threads_named(std::string_view name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

// The refusal summaries logged so far: how many lines, how many refusals
// they count, and how many of those for `reason`.
struct Refusals {
  size_t lines = 0;
  uint64_t total = 0;
  uint64_t of_reason = 0;
};
Refusals refusals(std::string_view reason = {}) {
  static const std::regex shape(R"(\[orvane\] refused ([0-9]+) executor connection\(s\), the last from [^ ]+: .+)");
  Refusals r;
  for (const std::string& line : ListenerLogs::get().containing("executor connection(s), the last from")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    if (m.empty()) continue;
    ++r.lines;
    r.total += std::stoull(m[1]);
    if (reason.empty()) continue;
    const std::string key = std::string(reason) + " (";
    if (size_t at = line.find(key); at != std::string::npos) r.of_reason += std::stoull(line.substr(at + key.size()));
  }
  return r;
}

std::string header(const wire::ExecutorMessage& m) { return wire::encode_header(m) + "\n"; }

// A client that speaks no protocol: it sends what the test says.
class RawClient {
 public:
  explicit RawClient(const std::string& host_port) {
    size_t colon = host_port.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
    ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // False once the listener has closed its end.
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }
  // Whether the listener closes the connection within `limit` (bytes it sends
  // first are read past).
  bool closed_by_peer(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      char buf[256];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-hostile-{:x}", rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir_);
    auto s = storage::SqliteStorage::open((dir_ / "orvane.db").string());
    ASSERT_TRUE(s) << s.error().message();
    storage_.emplace(*s);
    ListenerLogs::get().clear();
  }
  void TearDown() override {
    listener_.reset();
    storage_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ListenerConfig config() {
    ListenerConfig c;
    c.listen = "tcp://127.0.0.1:0";
    c.token = executor::Secret(kHostileToken);
    c.scheduler_id = "sched-hostile";
    c.claim_owner = "w-hostile";
    // Long enough that no refusal below comes from the deadline unless the
    // test is about the deadline.
    c.handshake_timeout = 60s;
    return c;
  }
  void listen(ListenerConfig c, ListenerSeams seams = {}) {
    auto l = AttachListener::start(std::move(c), *storage_, std::move(seams));
    ASSERT_TRUE(l) << l.error().message();
    listener_ = *l;
  }
  // A real executor attaches (the listener still accepts and admits).
  void expect_an_executor_attaches() {
    PeerExecutor::Options o;
    o.address = "tcp://" + listener_->address();
    o.token = kHostileToken;
    o.id = "after";
    auto p = PeerExecutor::attach(o, [](PeerExecutor&, const PeerJob&) {});
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(eventually([&] { return listener_->attached() == 1; }));
  }

  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
  std::shared_ptr<AttachListener> listener_;
};

// Regression: every connection's thread was joined only at shutdown, so each
// one that opened and closed kept its stack mapped, and about 30,000 of them
// aborted the process with an uncaught std::system_error from the accept loop.
TEST_F(HostileClientTest, ConnectionsThatOpenAndCloseByTheThousandLeaveNoThreadOrStackBehind) {
  listen(config());
  const size_t maps_before = mappings();
  for (int i = 0; i < 1000; ++i) {
    RawClient c(listener_->address());
    if (i % 2 == 1) c.send("{\"type\":");  // half of them leave inside a header
    c.close();
    if (i % 250 == 0) {
      // At most 64 in their handshake, and some more on their way out.
      EXPECT_LE(threads_named("orvane-link"), 128u);
    }
  }
  // Each unjoined thread keeps its stack mapped; the slack is for malloc's
  // per-thread arenas, at most eight per core.
  EXPECT_TRUE(eventually([&] { return mappings() < maps_before + 400; }))
      << mappings() - maps_before << " more memory mappings than before";
  EXPECT_TRUE(eventually([&] { return threads_named("orvane-link") == 0; }));
  EXPECT_TRUE(eventually([&] { return listener_->connection_threads() == 0; }));
  expect_an_executor_attaches();
}

// Regression: every refused connection wrote its own warning, so 40,003
// connect/close cycles wrote 40,289 lines: a peer could fill the disk.
TEST_F(HostileClientTest, AFloodOfRefusedConnectionsIsSummarisedByReasonOncePerInterval) {
  const auto began = Clock::now();
  listen(config());
  const std::string tokenless = header(wire::Hello{"x", "test", "0", {"work"}, 1, 1, {"lease"}, std::nullopt});
  constexpr int kCycles = 4000;
  for (int i = 0; i < kCycles; ++i) {
    RawClient c(listener_->address());
    if (i % 2 == 1) c.send(tokenless);
    c.close();
  }
  // Every connection is refused once, for whatever reason its race with the
  // listener gives it (no hello, no token, the handshake bound); the summary
  // written at the stop counts the last ones.
  ASSERT_TRUE(eventually([&] { return listener_->connection_threads() == 0; }));
  expect_an_executor_attaches();
  listener_->shutdown();
  const auto took = Clock::now() - began;
  const Refusals r = refusals();
  EXPECT_EQ(r.total, uint64_t{kCycles});
  // The first at once, one per interval after it, and the one at the stop.
  EXPECT_GE(r.lines, 2u);
  EXPECT_LE(r.lines, 2u + static_cast<size_t>(took / log::TallyLine::kInterval));
  EXPECT_TRUE(ListenerLogs::get().containing("refused an executor attach").empty());
}

// Regression: nothing bounded the connections in their handshake, so idle
// connections each held a thread and a buffer until their timeout.
TEST_F(HostileClientTest, ConnectionsBeyondTheHandshakeBoundAreClosedAtOnceWithALogLine) {
  ListenerConfig c = config();
  c.max_handshakes = 3;
  listen(std::move(c));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawClient>(listener_->address()));
  ASSERT_TRUE(eventually([&] { return threads_named("orvane-link") == 3; }));

  RawClient over(listener_->address());
  EXPECT_TRUE(over.closed_by_peer(20s));
  EXPECT_TRUE(eventually(
      [&] { return !ListenerLogs::get().containing("executor connection(s), the last from 127.0.0.1:").empty(); }));
  auto lines = ListenerLogs::get().containing("connection(s) were already in their handshake");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("[orvane] refused 1 executor connection(s), the last from 127.0.0.1:"))
      << lines.front();
  EXPECT_TRUE(lines.front().ends_with(": 3 connection(s) were already in their handshake (1)")) << lines.front();
  for (const auto& i : idle) EXPECT_FALSE(i->closed_by_peer(10ms));  // those admitted to the handshake wait on

  // A freed place takes the next connection in.
  idle.front()->close();
  ASSERT_TRUE(eventually([&] { return threads_named("orvane-link") == 2; }));
  expect_an_executor_attaches();
}

// Regression: a connection thread that could not start threw out of the
// accept loop and aborted the process.
TEST_F(HostileClientTest, AConnectionWhoseThreadCannotStartIsClosedAndAcceptingGoesOn) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ListenerSeams seams;
  seams.start_thread = [calls](std::function<void()> body) {
    if (calls->fetch_add(1) == 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  };
  listen(config(), std::move(seams));
  RawClient first(listener_->address());
  EXPECT_TRUE(first.closed_by_peer(20s));
  auto lines = ListenerLogs::get().containing("could not start a thread for the executor connection from 127.0.0.1:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("; closed it")) << lines[0];
  EXPECT_EQ(listener_->connection_threads(), 0u);
  expect_an_executor_attaches();
}

struct FirstFrame {
  const char* name;
  std::string bytes;
  const char* reason;
};

class FirstFrameTest : public HostileClientTest, public ::testing::WithParamInterface<FirstFrame> {};

// Regression: the first frame was read whole, payload included, before its
// type was checked, into a buffer of the declared length allocated before a
// byte arrived: 16 connections took the worker from 40 MB to 1 GB.
TEST_P(FirstFrameTest, IsRefusedAtOnceAndNothingItDeclaresIsAllocated) {
  ListenerSeams seams;
  seams.refusal_report_interval = 50ms;
  listen(config(), std::move(seams));
  const FirstFrame& f = GetParam();
  const int64_t rss_before = status_kib("VmRSS");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(listener_->address()));
    clients.back()->send(f.bytes);  // and nothing more
  }
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer(20s));
  EXPECT_LT(status_kib("VmRSS") - rss_before, 64 * 1024);
  EXPECT_TRUE(eventually([&] { return refusals(f.reason).of_reason == 16; }))
      << refusals(f.reason).of_reason << " refusals logged";
  expect_an_executor_attaches();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstFrameTest,
    ::testing::Values(
        FirstFrame{"SuccessDeclaring64MiB", header(wire::Success{"j", uint64_t{67108864}, "work", 1, std::nullopt}),
                   "its first frame was 'success', not a hello"},
        FirstFrame{"StepCommitDeclaring64MiB",
                   header(wire::StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 67108864, std::nullopt}),
                   "its first frame was 'step_commit', not a hello"},
        FirstFrame{"UnknownTypeDeclaring64MiB", "{\"type\":\"upload\",\"payload_len\":67108864}\n",
                   "its first frame was 'upload', not a hello"},
        // Under the 64 KiB frame header limit, over what a hello may have.
        FirstFrame{"LongLineWithoutNewline", std::string(40 * 1024, 'x'),
                   "its first frame exceeds the 32768 bytes a hello may have"}),
    [](const auto& info) { return std::string(info.param.name); });

// Regression: the handshake timeout bounded each read, not the hello, so a
// client sending a byte every few seconds kept its connection forever.
TEST_F(HostileClientTest, AHelloSentAByteASecondIsCutAtTheHandshakeDeadline) {
  ListenerConfig c = config();
  c.handshake_timeout = 3s;
  listen(std::move(c));
  const std::string hello =
      header(wire::Hello{"slow", "test", "0", {"work"}, 1, 1, {"lease"}, std::string(kHostileToken)});
  RawClient slow(listener_->address());
  bool closed = false;
  // Each byte comes well within the handshake timeout of the one before.
  for (size_t i = 0; i + 1 < hello.size() && !closed; ++i) {
    slow.send(hello.substr(i, 1));
    closed = slow.closed_by_peer(1s);
    if (i > 30) break;  // 30 s: far past the deadline
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(
      eventually([] { return ListenerLogs::get().containing("its handshake did not finish within 3 s").size() == 1; }));
  expect_an_executor_attaches();
}

// The same over TLS, where one read of the link can wait on the socket many
// times: the deadline still ends it.
TEST_F(HostileClientTest, AHelloTricklingInOverTlsIsCutAtTheHandshakeDeadline) {
  executor::testing::TestCa ca("attach-ca");
  ca.issue("sched", "IP:127.0.0.1");
  ListenerConfig c = config();
  c.listen = "tls://127.0.0.1:0";
  c.tls_cert = ca.path("sched.pem");
  c.tls_key = ca.path("sched.key");
  c.handshake_timeout = 3s;
  listen(std::move(c));
  auto address = executor::parse_attach_address("tls://" + listener_->address());
  ASSERT_TRUE(address);
  tls::TlsOptions options;
  options.ca_path = ca.ca_pem();
  auto transport = executor::connect(*address, 5s, &options);
  ASSERT_TRUE(transport) << transport.error().message;
  auto parts = (*transport)->split();
  ASSERT_TRUE(parts);
  const std::string hello =
      header(wire::Hello{"slow", "test", "0", {"work"}, 1, 1, {"lease"}, std::string(kHostileToken)});
  auto reader = std::make_unique<wire::FrameReader>(std::move(parts->read));
  std::atomic<bool> closed{false};
  std::thread watch([&] {
    bool eof = false;
    (void)reader->read_line(1024, eof);  // returns when the listener closes
    closed = true;
  });
  for (size_t i = 0; i + 1 < hello.size() && !closed && i <= 30; ++i) {
    (void)parts->write->write_all(hello.substr(i, 1));
    eventually([&] { return closed.load(); }, 1s);
  }
  EXPECT_TRUE(closed.load());
  parts->close();
  watch.join();
  EXPECT_TRUE(
      eventually([] { return ListenerLogs::get().containing("its handshake did not finish within 3 s").size() == 1; }));
}

}  // namespace
}  // namespace orvane::attach_listener
