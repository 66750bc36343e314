// The pool and the opening of the Redis backend where they meet the network:
// unreachable and stalled servers bounded by the connect and command limits,
// the idle list's cap, a broken connection emptying it, a server restart,
// fork, URL refusals and the PING failure text. Each test that stops, kills or
// restarts a server runs a redis-server of its own on a free port; the
// shared server is only read.
#include "core/storage/redis_backend/pool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/lost_claims.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"
#include "core/storage/unsupported.hpp"
#include "support/free_port.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::ConnectInfo;
using redis_backend::Connection;
using redis_backend::Pool;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Headroom over a time limit on a loaded machine: the tests pin that a call
// ends because of the limit, not how fast the machine is.
constexpr auto kSlack = std::chrono::seconds(10);

using orvane::testing::free_port;

// The pid of the redis-server answering on `port`, from its INFO (after an
// AUTH with `password`, unless empty); -1 when none answers. A port handed out free can be bound by another test's
// server before ours binds it: only the pid tells whose server answers.
pid_t serving_pid(int port, const std::string& password) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string ask = "*2\r\n$4\r\nINFO\r\n$6\r\nserver\r\n";
    if (!password.empty()) {
      ask = fmt::format("*2\r\n$4\r\nAUTH\r\n${}\r\n{}\r\n", password.size(), password) + ask;
    }
    if (::write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
        const auto at = got.find("\r\nprocess_id:");
        if (at != std::string::npos && got.find("\r\n", at + 2) != std::string::npos) {
          pid = std::atoi(got.c_str() + at + 13);
          break;
        }
      }
    }
  }
  ::close(fd);
  return pid;
}

// A redis-server of the test's own: no persistence, stopped at the end.
class OwnRedis {
 public:
  explicit OwnRedis(std::vector<std::string> extra = {}) : port_(free_port()), extra_(std::move(extra)) { start(true); }
  ~OwnRedis() {
    resume();
    stop();
  }

  // `may_move`: a server that could not bind its port (taken meanwhile by
  // another test's server) starts again on another; a restart keeps its port.
  void start(bool may_move = false) {
    for (int attempt = 0;; ++attempt) {
      launch();
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      bool exited = false;
      while (serving_pid(port_, password()) != pid_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited = true;
          pid_ = -1;
          break;
        }
        ASSERT_LT(Clock::now(), deadline) << "redis-server did not start";
        std::this_thread::sleep_for(milliseconds(20));
      }
      if (!exited) return;
      ASSERT_TRUE(may_move && attempt < 5) << "redis-server exited at start";
      port_ = free_port();
    }
  }
  std::string password() const {
    auto it = std::ranges::find(extra_, "--requirepass");
    return it != extra_.end() && it + 1 != extra_.end() ? *(it + 1) : std::string();
  }
  void launch() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<std::string> args = {
          "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",  "--save", "",
          "--appendonly", "no",     "--daemonize",         "no",     "--loglevel", "warning"};
      args.insert(args.end(), extra_.begin(), extra_.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void pause() {
    ::kill(pid_, SIGSTOP);
    paused_ = true;
  }
  void resume() {
    if (paused_ && pid_ > 0) ::kill(pid_, SIGCONT);
    paused_ = false;
  }

  int port() const { return port_; }
  std::string url(std::string_view query = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + std::string(query);
  }
  ConnectInfo info(milliseconds command_timeout = milliseconds(5000)) const {
    ConnectInfo i;
    i.host = "127.0.0.1";
    i.port = port_;
    i.command_timeout = command_timeout;
    return i;
  }

 private:
  int port_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// A hiredis write to a socket the server has closed would raise SIGPIPE; the
// Python interpreter ignores it, and so does this test process.
class RedisPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

int64_t client_id(Connection& c) {
  auto r = c.command({"CLIENT", "ID"});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->integer : -1;
}

int64_t connected_clients(Connection& c) {
  auto r = c.command({"INFO", "clients"});
  EXPECT_TRUE(r) << r.error().message();
  const std::string key = "connected_clients:";
  const size_t at = r->text.find(key);
  return std::stoll(r->text.substr(at + key.size()));
}

// A listener whose backlog is full: the kernel drops further SYNs, so a
// connect to it waits as for a host that never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill_.push_back(c);
    }
    std::this_thread::sleep_for(milliseconds(100));  // the handshakes settle; harmless if short
  }
  ~SilentListener() {
    for (int c : fill_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fill_;
};

TEST_F(RedisPoolTest, AServerThatNeverAnswersTheConnectFailsAtTheConnectLimit) {
  SilentListener silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  const auto started = Clock::now();
  auto opened = RedisStorage::open("redis://" + address + "/0", "t:");
  ASSERT_FALSE(opened);
  EXPECT_LT(Clock::now() - started, milliseconds(2000) + kSlack);
  // A store that does not answer, at open as later from the pool.
  EXPECT_EQ(opened.error().code(), ErrorCode::StoreUnavailable);
  EXPECT_EQ(opened.error().message(), "Redis connection error: " + address + ": connect timed out after 2000 ms");

  ConnectInfo info;
  info.host = "127.0.0.1";
  info.port = silent.port();
  auto pool = std::make_shared<Pool>(info);
  auto conn = pool->get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code(), ErrorCode::StoreUnavailable);
  EXPECT_EQ(conn.error().message(), "Redis connection error: " + address + ": connect timed out after 2000 ms");
}

TEST_F(RedisPoolTest, AClosedLocalPortIsRefusedAtOnceNamingTheAddress) {
  const std::string address = "127.0.0.1:" + std::to_string(free_port());
  auto opened = RedisStorage::open("redis://" + address, "t:");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Redis connection error: " + address + ": Connection refused");
  EXPECT_TRUE(opened.error().store_unavailable());
}

TEST_F(RedisPoolTest, AServerThatRefusesThePasswordIsAMistakeOfTheSetUpNotAnOutage) {
  OwnRedis server;
  auto opened = RedisStorage::open("redis://:not-the-password@127.0.0.1:" + std::to_string(server.port()), "t:");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ErrorCode::Config);
  EXPECT_TRUE(opened.error().message().starts_with(
      "config error: Redis connection error: 127.0.0.1:" + std::to_string(server.port()) + ": ERR AUTH"))
      << opened.error().message();
  EXPECT_FALSE(opened.error().store_unavailable());
}

TEST_F(RedisPoolTest, AnUnroutableAddressFailsWithinTheLimitsNamingTheAddress) {
  // Where the network stays silent the connect limit ends it; where something
  // on the path answers in place of the host (a proxy), the command limit
  // or the reply's protocol error does. Either way: bounded, and named.
  const auto started = Clock::now();
  auto opened = RedisStorage::open("redis://10.255.255.1:6379/0?timeout=1", "t:");
  ASSERT_FALSE(opened);
  EXPECT_LT(Clock::now() - started, milliseconds(2000 + 1000) + kSlack);
  EXPECT_EQ(opened.error().code(), ErrorCode::StoreUnavailable);
  const std::string text = opened.error().message();
  EXPECT_TRUE(text.starts_with("Redis ")) << text;
  EXPECT_NE(text.find("10.255.255.1:6379: "), std::string::npos) << text;
}

TEST_F(RedisPoolTest, AStalledServerFailsACommandWithinTheCommandLimitAndBreaksTheConnection) {
  OwnRedis server;
  auto pool = std::make_shared<Pool>(server.info(milliseconds(300)));
  {
    auto warm = pool->get();
    ASSERT_TRUE(warm) << warm.error().message();
    ASSERT_TRUE(warm->command({"PING"}));
  }
  ASSERT_EQ(pool->idle_count(), 1u);
  server.pause();
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn) << conn.error().message();
    const auto started = Clock::now();
    auto r = conn->command({"SET", "k", "v"});
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - started, milliseconds(300) + kSlack);
    EXPECT_EQ(r.error().message(),
              "redis error: 127.0.0.1:" + std::to_string(server.port()) + ": command timed out after 300 ms");
    EXPECT_TRUE(conn->broken());
    EXPECT_TRUE(conn->sent_unanswered()) << "the request went out whole: the server may run it";
  }
  EXPECT_EQ(pool->idle_count(), 0u) << "a timed-out connection is out of step with its server and never reused";

  // A new connection to the stalled server is accepted by the kernel and
  // then bounded by the same limit in its handshake.
  auto opened = RedisStorage::open(server.url("/0?timeout=0.3"), "t:");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "Redis ping failed: 127.0.0.1:" + std::to_string(server.port()) + ": command timed out after 300 ms");
  EXPECT_TRUE(opened.error().store_unavailable());

  server.resume();
  auto again = pool->get();
  ASSERT_TRUE(again) << again.error().message();
  auto pong = again->command({"PING"});
  EXPECT_TRUE(pong) << pong.error().message();
}

TEST_F(RedisPoolTest, AClaimWhoseReplyWasLostIsTakenByItsOwnersNextClaimAndOnlyThen) {
  // Regression: the server ran a claim whose reply never came, and its job stayed Running under a claim its owner
  // did not know it held, with nobody running it, until its time-out (for ever without one).
  OwnRedis server;
  auto opened = RedisStorage::open(server.url("/0?timeout=0.3"), "t:");
  ASSERT_TRUE(opened) << opened.error().message();
  const RedisStorage& rs = *opened;
  const std::string_view owner = "w:1";
  auto claim = [&](std::string_view who) { return rs.claim_batch({"q"}, now_ms(), std::nullopt, 5, {}, who); };
  // Loads the claim script first: a stalled EVALSHA the server later answered with NOSCRIPT would claim nothing.
  ASSERT_TRUE(claim(owner));
  NewJob in;
  in.queue = "q";
  in.task_name = "t";
  auto job = rs.enqueue(in);
  ASSERT_TRUE(job) << job.error().message();

  server.pause();  // the kernel still takes the request; its reply never comes
  auto lost = claim(owner);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("command timed out after 300 ms"), std::string::npos) << lost.error().message();
  server.resume();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto status_of = [&] {
    auto j = rs.get_job(job->id, std::nullopt);
    return j && *j ? std::optional<JobStatus>((*j)->status) : std::nullopt;
  };
  while (status_of() != JobStatus::Running && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(status_of(), JobStatus::Running) << "the server ran the claim it was sent";

  auto other = claim("w:2");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->claimed.empty()) << "another owner's claim takes nothing of it";
  std::optional<ClaimOutcome> got;
  while (!got && Clock::now() < deadline) {
    auto c = claim(owner);
    if (c && !c->claimed.empty()) {
      got = std::move(*c);
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ASSERT_TRUE(got) << "the owner never took the job its lost claim had claimed";
  ASSERT_EQ(got->claimed.size(), 1u);
  EXPECT_EQ(got->claimed[0].id, job->id);
  EXPECT_EQ(got->claimed[0].status, JobStatus::Running);
  ASSERT_EQ(got->epochs.size(), 1u);
  auto conn = rs.pool().get();
  ASSERT_TRUE(conn);
  auto value = conn->command({"GET", "t:exec_claim:" + job->id});
  ASSERT_TRUE(value && value->as_text());
  EXPECT_TRUE(value->as_text()->ends_with("." + std::to_string(got->epochs[0]))) << *value->as_text();
  EXPECT_TRUE(value->as_text()->starts_with("w:1:")) << *value->as_text();
  auto again = claim(owner);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->claimed.empty()) << "taken once";
}

TEST_F(RedisPoolTest, OneJobClaimsAfterSeveralLostOnesTakeEachOfTheirJobsInTurn) {
  // Regression: a one-job claim that found the jobs of several lost claims returned the first and dropped the
  // others, left Running under claims of their owner that nobody ran.
  OwnRedis server;
  auto opened = RedisStorage::open(server.url("/0?timeout=0.3"), "t:");
  ASSERT_TRUE(opened) << opened.error().message();
  const RedisStorage& rs = *opened;
  const std::string_view owner = "w:1";
  auto dequeue = [&] { return rs.dequeue({"q"}, now_ms(), std::nullopt, {}, owner); };
  ASSERT_TRUE(dequeue());  // loads the claim script
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    NewJob in;
    in.queue = "q";
    in.task_name = "t";
    auto job = rs.enqueue(in);
    ASSERT_TRUE(job) << job.error().message();
    ids.push_back(job->id);
  }
  {
    // Connections open before the server stalls: each lost claim and the
    // look-up after the first go out on one of them (a new connection's
    // handshake would time out before sending anything).
    std::vector<Connection> warm;
    for (int i = 0; i < 3; ++i) {
      auto c = rs.pool().get();
      ASSERT_TRUE(c) << c.error().message();
      ASSERT_TRUE(c->command({"PING"}));
      warm.push_back(std::move(*c));
    }
  }
  server.pause();
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(dequeue()) << "claim " << i << " was answered";
  server.resume();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto running = [&] {
    int n = 0;
    for (const std::string& id : ids) {
      auto j = rs.get_job(id, std::nullopt);
      n += j && *j && (*j)->status == JobStatus::Running ? 1 : 0;
    }
    return n;
  };
  while (running() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(running(), 2) << "the server ran both claims it was sent";
  // Past the second look of both: the next claim finds both due at once.
  std::this_thread::sleep_for(LostClaims::kLookAgainAfter + milliseconds(100));

  std::vector<std::string> taken;
  while (taken.size() < 2 && Clock::now() < deadline) {
    auto c = dequeue();
    ASSERT_TRUE(c) << c.error().message();
    if (c->claimed) {
      taken.push_back(c->claimed->id);
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  std::sort(taken.begin(), taken.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(taken, ids) << "each lost claim's job taken once";
  auto again = dequeue();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->claimed);
}

TEST_F(RedisPoolTest, TheSeventeenthIdleConnectionIsClosed) {
  OwnRedis server;
  auto pool = std::make_shared<Pool>(server.info());
  {
    std::vector<Connection> held;
    for (int i = 0; i < 17; ++i) {
      auto c = pool->get();
      ASSERT_TRUE(c) << c.error().message();
      ASSERT_TRUE(c->command({"PING"}));
      held.push_back(std::move(*c));
    }
  }
  EXPECT_EQ(pool->idle_count(), Pool::kMaxIdle);
  // The server sees the surplus socket close, not just the pool forget it.
  auto c = pool->get();
  ASSERT_TRUE(c);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (connected_clients(*c) != 16 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(connected_clients(*c), 16);
}

TEST_F(RedisPoolTest, ABrokenReturnClosesEveryIdleConnection) {
  OwnRedis server;
  auto pool = std::make_shared<Pool>(server.info());
  {
    std::optional<Connection> b(std::move(*pool->get()));
    std::optional<Connection> c(std::move(*pool->get()));
    std::optional<Connection> d(std::move(*pool->get()));
    const int64_t d_id = client_id(*d);
    ASSERT_TRUE(b->command({"CLIENT", "KILL", "ID", std::to_string(d_id)}));
    EXPECT_FALSE(d->command({"PING"}));
    EXPECT_TRUE(d->broken());
    b.reset();
    c.reset();
    ASSERT_EQ(pool->idle_count(), 2u);
    d.reset();
    EXPECT_EQ(pool->idle_count(), 0u);
  }
  auto fresh = pool->get();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->command({"PING"}));
}

TEST_F(RedisPoolTest, AfterAServerRestartTheNextOperationFailsOnceAndLaterOnesSucceed) {
  OwnRedis server;
  auto opened = RedisStorage::open(server.url("/0"), "t:");
  ASSERT_TRUE(opened) << opened.error().message();
  Pool& pool = opened->pool();
  {
    std::vector<Connection> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*pool.get()));
  }
  ASSERT_EQ(pool.idle_count(), 3u);
  server.stop();
  server.start();

  std::vector<bool> outcomes;
  std::string first_error;
  for (int i = 0; i < 4; ++i) {
    auto conn = pool.get();
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = conn->command({"PING"});
    if (!r && first_error.empty()) first_error = r.error().message();
    outcomes.push_back(static_cast<bool>(r));
  }
  EXPECT_EQ(outcomes, (std::vector<bool>{false, true, true, true}));
  EXPECT_TRUE(first_error.starts_with("redis error: 127.0.0.1:" + std::to_string(server.port()) + ": ")) << first_error;
}

// A worker keeps the result of a job whose settle failed while the store was
// away and writes it again later; a result dropped instead leaves its job
// Running until its time-out, and then the finished job runs again. Once the
// server is gone, both ways an operation meets that must read as the store
// being away: the command on a pooled connection, then the new connection.
TEST_F(RedisPoolTest, AStoppedServerFailsOperationsAsAnOutageWhoseResultsAreKept) {
  OwnRedis server;
  auto opened = RedisStorage::open(server.url("/0"), "t:");
  ASSERT_TRUE(opened) << opened.error().message();
  Pool& pool = opened->pool();
  ASSERT_GE(pool.idle_count(), 1u);
  server.stop();

  // Every idle connection fails its command and is dropped; then the pool
  // must connect anew, and that fails too.
  std::optional<CoreError> command_error;
  std::optional<CoreError> connect_error;
  for (int i = 0; i < 64 && !connect_error; ++i) {
    auto conn = pool.get();
    if (!conn) {
      connect_error = conn.error();
      break;
    }
    auto r = conn->command({"PING"});
    ASSERT_FALSE(r);
    command_error = r.error();
  }
  ASSERT_TRUE(command_error);
  EXPECT_TRUE(command_error->store_unavailable()) << command_error->message();
  ASSERT_TRUE(connect_error);
  EXPECT_EQ(connect_error->message(),
            "Redis connection error: 127.0.0.1:" + std::to_string(server.port()) + ": Connection refused");
  EXPECT_TRUE(connect_error->store_unavailable());

  // The refusal of an operation the backend does not carry says nothing of
  // the server: it is not an outage.
  EXPECT_FALSE(storage::unsupported("retry_dead").store_unavailable());
}

// The one rule of an outage over the server's error replies: a server
// loading, busy or full answers the same command later; any other reply
// refuses it for good.
TEST(RedisReplyError, AServerThatCannotAnswerYetIsAnOutageAndARefusalIsNot) {
  const std::pair<const char*, bool> cases[] = {
      {"LOADING Redis is loading the dataset in memory", true},
      {"BUSY Redis is busy running a script", true},
      {"MASTERDOWN Link with MASTER is down", true},
      {"OOM command not allowed when used memory > 'maxmemory'", true},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", false},
      {"ERR unknown command 'FOO'", false},
      {"NOSCRIPT No matching script", false},
      {"BUSYKEY Target key name already exists", false},
  };
  for (const auto& [text, unavailable] : cases) {
    const CoreError e = redis_backend::reply_error(text);
    EXPECT_EQ(e.message(), std::string("redis error: ") + text);
    EXPECT_EQ(e.store_unavailable(), unavailable) << text;
  }
}

TEST_F(RedisPoolTest, AWriteToAConnectionTheServerClosedFailsTheCommandAndRaisesNoSigpipe) {
  // Regression: a large write on a connection the server had closed raised
  // SIGPIPE, which ends a process that keeps the default action (an
  // application may restore it) instead of failing the command.
  OwnRedis server;
  auto pool = std::make_shared<Pool>(server.info());
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    auto victim = pool->get();
    auto killer = pool->get();
    if (!victim || !killer) ::_exit(2);
    auto id = victim->command({"CLIENT", "ID"});
    if (!id || !killer->command({"CLIENT", "KILL", "ID", std::to_string(id->integer)})) ::_exit(3);
    const std::string big(8 << 20, 'x');
    for (int i = 0; i < 3; ++i) {
      auto r = victim->command({"SET", "k", big});
      if (r) ::_exit(4);
    }
    if (!victim->broken()) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RedisPoolTest, AForkedChildNeverUsesItsParentsConnections) {
  OwnRedis server;
  auto pool = std::make_shared<Pool>(server.info());
  int64_t parent_id = 0;
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
    parent_id = client_id(*c);
  }
  std::optional<Connection> held_across_fork;
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
    held_across_fork.emplace(std::move(*c));
  }
  ASSERT_EQ(pool->idle_count(), 0u);
  {
    auto c = pool->get();  // opens a second one; back idle below
    ASSERT_TRUE(c);
  }
  ASSERT_EQ(pool->idle_count(), 1u);
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit codes: 0 when the child worked on connections of its own only.
    auto c = pool->get();
    if (!c) ::_exit(2);
    auto id = c->command({"CLIENT", "ID"});
    if (!id || id->integer == parent_id) ::_exit(3);
    held_across_fork.reset();  // closed in the child, never pooled here
    if (pool->idle_count() != 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's connections were neither closed nor disturbed by the child.
  auto r = held_across_fork->command({"PING"});
  EXPECT_TRUE(r) << r.error().message();
  auto c = pool->get();
  ASSERT_TRUE(c);
  auto pong = c->command({"PING"});
  EXPECT_TRUE(pong) << pong.error().message();
}

struct Refused {
  std::string url;
  std::string message;
};

class RefusedUrl : public RedisPoolTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedUrl, FailsOpenWithAConfigurationErrorBeforeConnecting) {
  auto opened = RedisStorage::open(GetParam().url, "t:");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ErrorCode::Config);
  EXPECT_EQ(opened.error().message(), GetParam().message);
}

std::string did_not_parse(std::string_view why) {
  return "config error: Redis connection error: Redis URL did not parse (" + std::string(why) +
         "); expected redis://[user[:password]@]host[:port][/db][?timeout=seconds]";
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RefusedUrl,
    ::testing::Values(
        Refused{"not a url", did_not_parse("invalid client config")},
        Refused{"http://127.0.0.1:6379", did_not_parse("invalid client config")},
        Refused{"redis://127.0.0.1:70000", did_not_parse("invalid client config")},
        // Regression: these said only "invalid client config", not what is wrong.
        Refused{"redis://127.0.0.1:6379/x", did_not_parse("the database must be a number")},
        Refused{"redis://127.0.0.1:6379/abc?timeout=1", did_not_parse("the database must be a number")},
        Refused{"rediss://127.0.0.1:6379",
                "config error: Redis connection error: TLS (rediss://) is not supported; use redis://host:port"},
        Refused{"rediss://user:pw@127.0.0.1:6379/x",
                "config error: Redis connection error: TLS (rediss://) is not supported; use redis://host:port"},
        Refused{"unix://",
                "config error: Redis connection error: Unix sockets are not supported; use "
                "redis://host:port"},
        Refused{"redis+unix:///tmp/redis.sock?db=1",
                "config error: Redis connection error: Unix sockets are not supported; use redis://host:port"},
        Refused{"redis://127.0.0.1:6379/0?timeout=0",
                did_not_parse("timeout must be a number of seconds between 0.001 and 86400, got '0'")},
        Refused{"redis://127.0.0.1:6379/0?timeout=-1",
                did_not_parse("timeout must be a number of seconds between 0.001 and 86400, got '-1'")},
        Refused{"redis://127.0.0.1:6379/0?timeout=soon",
                did_not_parse("timeout must be a number of seconds between 0.001 and 86400, got 'soon'")},
        Refused{"redis://127.0.0.1:6379/0?timeout=inf",
                did_not_parse("timeout must be a number of seconds between 0.001 and 86400, got 'inf'")},
        // Regression: the query of a redis:// URL was dropped unread, so a
        // misspelt setting was silently ignored.
        Refused{"redis://127.0.0.1:6379/0?timout=5", did_not_parse("unknown URL parameter 'timout' (known: timeout)")},
        Refused{"redis://0.0.0.0:6379",
                "config error: Redis connection error: 0.0.0.0 is a wildcard address, which names no server to "
                "connect to"},
        Refused{"redis://[::]:6379",
                "config error: Redis connection error: :: is a wildcard address, which names no server to connect "
                "to"},
        Refused{"unix:///tmp/redis.sock",
                "config error: Redis connection error: Unix sockets are not supported; use redis://host:port"}));

TEST_F(RedisPoolTest, TheTimeoutParameterSetsTheCommandLimitAndTheConnectLimitStaysTwoSeconds) {
  // A server of its own: opening writes the backfill marker under the prefix.
  OwnRedis server;
  auto opened = RedisStorage::open(server.url("/0?timeout=0.25"), "t:");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->pool().info().command_timeout, milliseconds(250));
  EXPECT_EQ(opened->pool().info().connect_timeout, milliseconds(2000));
  auto plain = RedisStorage::open(server.url("/0"), "t:");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->pool().info().command_timeout, milliseconds(5000));
}

TEST_F(RedisPoolTest, AServerThatRefusesPingFailsOpenWithThePingText) {
  OwnRedis server({"--requirepass", "s3cret"});
  auto opened = RedisStorage::open(server.url("/0"), "t:");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ErrorCode::Config);
  EXPECT_EQ(opened.error().message(), "config error: Redis ping failed: 127.0.0.1:" + std::to_string(server.port()) +
                                          ": NOAUTH Authentication required.");

  // A wrong password fails in the handshake, before PING.
  auto wrong = RedisStorage::open("redis://:nope@127.0.0.1:" + std::to_string(server.port()) + "/0", "t:");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with(
      "config error: Redis connection error: 127.0.0.1:" + std::to_string(server.port()) + ": WRONGPASS"))
      << wrong.error().message();
  auto right = RedisStorage::open("redis://:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/3", "t:");
  EXPECT_TRUE(right) << right.error().message();
}

}  // namespace
}  // namespace orvane::storage::testing
