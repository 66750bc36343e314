// The hello / hello_ack exchange against a scheduler peer on 127.0.0.1, over
// TCP and over TLS.
#include "core/worker/handshake.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/worker/attach_dial.hpp"
#include "core/worker/tls.hpp"
#include "executor/test_peers.hpp"

namespace orvane::executor {
namespace {

using namespace std::chrono_literals;
using testing::ExecutorLogs;
using testing::Listener;

// How the peer answers a hello. The tests expect Ack and AckWithoutSideChannel to give a link; the
// other four must each end in an AttachError and are paired with its kind and text in the
// parameterised suite below.
enum class Reply { Ack, AckWithoutSideChannel, Close, JobFirst, Version2, Silent };

// Accepts one executor, reads its hello and answers as `reply` says; with
// Ack it then sends one cancel frame 300 ms later, past the handshake timeout.
class PlainPeer {
 public:
  explicit PlainPeer(Reply reply) {
    // Started from the constructor body rather than the initialiser list, so hello_, which is
    // declared after thread_, is already built when the thread writes to it.
    thread_ = std::thread([this, reply] {
      int fd = listener_.accept();
      ASSERT_GE(fd, 0);
      // The reader works on a duplicate of the descriptor, so reader and writer hold one each and
      // neither loses its own when the other is closed.
      wire::FrameReader reader(wire::fd_source(::dup(fd), true));
      auto writer = wire::new_frame_writer(wire::fd_sink(fd, true));
      auto frame = wire::read_executor_frame(reader);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      hello_ = std::get<wire::Hello>(frame->message);
      auto send = [&](const wire::SchedulerMessage& m) { ASSERT_TRUE(write_scheduler_frame(*writer, m, "")); };
      switch (reply) {
        case Reply::Ack:
          send(wire::HelloAck{"sched-1", 1, {"side_channel", "steps"}});
          std::this_thread::sleep_for(300ms);
          send(wire::Cancel{"job-after-handshake"});
          break;
        case Reply::AckWithoutSideChannel:
          send(wire::HelloAck{"sched-2", 1, {}});
          break;
        case Reply::Close:
          break;
        case Reply::JobFirst:
          // A valid frame in the wrong place: the executor must insist on an ack before it takes
          // any job.
          send(wire::Job{.id = "j", .task_name = "t", .queue = "default", .timeout_ms = 1000});
          break;
        case Reply::Version2:
          send(wire::HelloAck{"sched-3", 2, {}});
          break;
        case Reply::Silent:
          // Holds the connection open until the executor gives up.
          char c;
          (void)reader.read_exact(&c, 1);
          break;
      }
    });
  }
  // The thread uses listener_ and hello_, so it has to finish before those members are destroyed.
  ~PlainPeer() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  // Joins the peer thread before returning, so hello_ is complete and needs no lock. With
  // Reply::Ack this also waits until the late cancel has been sent.
  const wire::Hello& hello() {
    if (thread_.joinable()) thread_.join();
    return hello_;
  }

 private:
  Listener listener_;
  std::thread thread_;
  wire::Hello hello_;
};

// The settings shared by these tests. "lease" is left out of the capabilities on purpose: the
// handshake adds it to the hello, as the first test checks.
ExecutorConfig config_of() {
  ExecutorConfig c("python", "2.1.0");
  c.tasks = {"send_mail", "resize"};
  c.capabilities = {"steps"};
  c.slots = 4;
  // Must stay below the 300 ms pause in Reply::Ack, or the first test would no longer prove that
  // the timeout is lifted. It also bounds how long the Silent case takes.
  c.handshake_timeout = 200ms;
  return c;
}

std::expected<AttachedLink, AttachError> attach(uint16_t port, ExecutorConfig config) {
  auto transport = connect(*parse_attach_address(fmt::format(":{}", port)), 2s, nullptr);
  EXPECT_TRUE(transport.has_value()) << transport.error().message;
  return handshake(std::move(*transport), std::move(config));
}

TEST(Handshake, AnAcknowledgedHelloGivesALinkWhoseReadsNoLongerTimeOut) {
  // Throws away lines captured by earlier tests, since the log is compared as a whole further
  // down.
  ExecutorLogs::get().take();
  PlainPeer peer(Reply::Ack);
  ExecutorConfig config = config_of();
  config.token = Secret("s3cret-token");
  // The constructor has already chosen an id, as config_of sets none. It is kept here to check
  // that the link and the hello carry the same one.
  std::string id = config.executor_id;
  auto link = attach(peer.port(), config);
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_EQ(link->scheduler_id, "sched-1");
  EXPECT_EQ(link->scheduler_capabilities, (std::vector<std::string>{"side_channel", "steps"}));
  EXPECT_EQ(link->peer, fmt::format("tcp:127.0.0.1:{}", peer.port()));
  EXPECT_EQ(link->config.executor_id, id);

  // The cancel comes 300 ms after the ack, past the 200 ms handshake timeout.
  auto next = wire::read_scheduler_frame(*link->reader);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(std::get<wire::Cancel>(next->message).job_id, "job-after-handshake");

  const wire::Hello& hello = peer.hello();
  // The configured capabilities were just "steps"; "lease" is appended behind it. The token may
  // travel as plain text here because the peer is on loopback.
  EXPECT_EQ(hello, (wire::Hello{.executor_id = id,
                                .sdk = "python",
                                .version = "2.1.0",
                                .tasks = {"send_mail", "resize"},
                                .slots = 4,
                                .protocol_version = 1,
                                .capabilities = {"steps", "lease"},
                                .token = "s3cret-token"}));
  auto logs = ExecutorLogs::get().take();
  EXPECT_EQ(logs, (std::vector<std::string>{fmt::format("3|[orvane] executor {} attached to scheduler sched-1 at "
                                                        "tcp:127.0.0.1:{} with 4 slot(s)",
                                                        id, peer.port())}));
  // The token did go out in the hello, so this checks that attaching does not also write it to the
  // log.
  for (const auto& line : logs) EXPECT_EQ(line.find("s3cret-token"), std::string::npos);
  link->close();
}

TEST(Handshake, LeaseIsAnnouncedOnceAndAMissingSideChannelIsLogged) {
  ExecutorLogs::get().take();
  PlainPeer peer(Reply::AckWithoutSideChannel);
  ExecutorConfig config = config_of();
  // "lease" is already listed, and in front. The hello must keep that order and add no second
  // entry, where {"steps"} would become {"steps", "lease"}.
  config.capabilities = {"lease", "steps"};
  auto link = attach(peer.port(), config);
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_EQ(peer.hello().capabilities, (std::vector<std::string>{"lease", "steps"}));
  // With no token configured the field is absent from the hello, not an empty string.
  EXPECT_EQ(peer.hello().token, std::nullopt);
  auto logs = ExecutorLogs::get().take();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], fmt::format("3|[orvane] scheduler sched-2 advertises no side-channel; progress and task logs "
                                 "from tasks on executor {} will be dropped",
                                 config.executor_id));
}

// One refusal and the exact error it must produce. The message is compared in full, so rewording
// it in the handshake means changing it here too.
struct RefusalCase {
  Reply reply;
  AttachError::Kind kind;
  const char* message;
};

class HandshakeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HandshakeRefusal, EndsTheAttachWithItsError) {
  // With Reply::Silent the peer's destructor waits in read_exact until the executor's end goes
  // away, so the test also depends on a failed handshake letting go of its connection.
  PlainPeer peer(GetParam().reply);
  auto link = attach(peer.port(), config_of());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind(), GetParam().kind);
  EXPECT_EQ(link.error().message(), GetParam().message);
}

// A close without an ack counts as Refused, because that is how a scheduler turns down a token.
// The others are Frame errors: a wrong message, version 2 against our 1, and a read that ran into
// the receive timeout, which Linux reports as EAGAIN, error 11.
INSTANTIATE_TEST_SUITE_P(
    Answers, HandshakeRefusal,
    ::testing::Values(RefusalCase{Reply::Close, AttachError::Kind::Refused,
                                  "the scheduler refused the attach (check the attach token)"},
                      RefusalCase{Reply::JobFirst, AttachError::Kind::Frame, "expected a hello_ack frame"},
                      RefusalCase{Reply::Version2, AttachError::Kind::Frame,
                                  "protocol version mismatch: we speak 1, peer speaks 2"},
                      RefusalCase{Reply::Silent, AttachError::Kind::Frame,
                                  "protocol I/O error: Resource temporarily unavailable (os error 11)"}));

// A transport whose peer is taken for a remote one, over a local socket pair.
class RemoteLookingTransport final : public AttachTransport {
 public:
  // Reads and writes go through a real TCP transport over the descriptor; just the two answers
  // below differ from it.
  explicit RemoteLookingTransport(int fd) : inner_(tcp_transport(std::make_shared<Socket>(fd))) {}
  std::string peer() const override { return "tcp:203.0.113.7:7000"; }
  // Tells the handshake that a secret would be readable on the way, which is what makes it hold
  // the token back.
  bool exposes_secrets() const override { return true; }
  IoResult<TransportParts> split() override { return inner_->split(); }

 private:
  std::unique_ptr<AttachTransport> inner_;
};

// Regression: a token on a plaintext address to another machine travelled in the clear.
TEST(Handshake, ATokenIsNeverWrittenToAPlaintextPeerOffThisMachine) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ExecutorConfig config = config_of();
  config.token = Secret("s3cret-token");
  auto link = handshake(std::make_unique<RemoteLookingTransport>(pair[0]), config);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind(), AttachError::Kind::Transport);
  EXPECT_EQ(link.error().message(),
            "attach transport failed: the attach token is not sent in the clear to tcp:203.0.113.7:7000, which is not "
            "a loopback address; dial tls:// instead");
  // Nothing reached the peer, and the connection is closed.
  char c;
  // A return of 0 means end of stream. Had the hello been written before the close, this would
  // return 1, and with the connection still open it would block.
  EXPECT_EQ(::recv(pair[1], &c, 1, 0), 0);
  ::close(pair[1]);

  // Without a token the same transport attaches as far as the peer lets it.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  // The other end is already closed, so this attach fails too, but with another kind of error.
  // That ties the Transport refusal above to the token and not to the address alone.
  auto untokened = handshake(std::make_unique<RemoteLookingTransport>(pair[0]), config_of());
  ASSERT_FALSE(untokened.has_value());
  EXPECT_NE(untokened.error().kind(), AttachError::Kind::Transport);
}

TEST(Handshake, RunsOverTlsAndAWrongTokenIsRefused) {
  testing::TestCa ca("handshake-ca");
  // The certificate names the address that is dialled below, and ca_path makes the client accept
  // its issuer.
  ca.issue("server", "IP:127.0.0.1");
  for (std::string token : {"right", "wrong"}) {
    testing::TlsServer server(ca.path("server.pem"), ca.path("server.key"), [](SSL* ssl) {
      std::string header = testing::ssl_read_line(ssl);
      auto hello = wire::decode_executor_message(header);
      ASSERT_TRUE(hello.has_value()) << hello.error();
      // The scheduler side closes on a bad token, answering nothing.
      if (std::get<wire::Hello>(*hello).token != "right") return;
      // encode_header leaves out the newline that ends a header line, so it is added here. An ack
      // has no payload to follow.
      std::string ack = wire::encode_header(wire::HelloAck{"tls-sched", 1, {"side_channel"}}) + "\n";
      SSL_write(ssl, ack.data(), static_cast<int>(ack.size()));
    });
    tls::TlsOptions opts{.ca_path = ca.ca_pem()};
    auto transport = connect(*parse_attach_address(fmt::format("tls://127.0.0.1:{}", server.port())), 2s, &opts);
    ASSERT_TRUE(transport.has_value()) << transport.error().message;
    ExecutorConfig config = config_of();
    config.token = Secret(token);
    auto link = handshake(std::move(*transport), config);
    if (token == "right") {
      ASSERT_TRUE(link.has_value()) << link.error().message();
      EXPECT_EQ(link->scheduler_id, "tls-sched");
      EXPECT_EQ(link->peer, fmt::format("tls:127.0.0.1:{}", server.port()));
      link->close();
    } else {
      ASSERT_FALSE(link.has_value());
      // Same text as for Reply::Close over plain TCP: the end of a TLS connection before the ack
      // is read as a refused token as well.
      EXPECT_EQ(link.error().message(), "the scheduler refused the attach (check the attach token)");
    }
  }
}

}  // namespace
}  // namespace orvane::executor
