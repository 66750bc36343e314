// Connecting to a scheduler over TCP and TLS: the handshake within its time
// limit, trust in exactly the given CA, and the server name always verified.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/worker/attach_dial.hpp"
#include "core/worker/attach_transport.hpp"
#include "core/worker/tls.hpp"
#include "executor/test_peers.hpp"

namespace orvane::executor {
namespace {

using namespace std::chrono_literals;
using testing::Listener;
using testing::TestCa;
using testing::TlsServer;

class TlsConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa("test-ca");
    ca_->issue("server", "DNS:localhost,IP:127.0.0.1");
    ca_->issue("elsewhere", "DNS:elsewhere.test");
    ca_->issue("client", "DNS:client.test", /*client=*/true);
    other_ca_ = new TestCa("other-ca");
    other_ca_->issue("server", "DNS:localhost,IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
  }
  static tls::TlsOptions trust(const TestCa& ca) { return tls::TlsOptions{.ca_path = ca.ca_pem()}; }
  static IoResult<std::unique_ptr<AttachTransport>> dial(const std::string& address, const tls::TlsOptions& opts,
                                                         std::chrono::milliseconds timeout = 5s) {
    auto parsed = parse_attach_address(address);
    EXPECT_TRUE(parsed.has_value());
    return connect(*parsed, timeout, &opts);
  }
  static TestCa* ca_;
  static TestCa* other_ca_;
};
TestCa* TlsConnect::ca_ = nullptr;
TestCa* TlsConnect::other_ca_ = nullptr;

// Echoes one line with "pong " in front, so both halves are exercised.
void echo(SSL* ssl) {
  std::string line = "pong " + testing::ssl_read_line(ssl);
  SSL_write(ssl, line.data(), static_cast<int>(line.size()));
}

std::string read_all(wire::ByteSource& source) {
  std::string out;
  char buf[256];
  for (;;) {
    auto got = source.read(buf, sizeof buf);
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return out;
    }
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

TEST_F(TlsConnect, ASignedServerIsReachedByAddressAndByNameAndCarriesBytesBothWays) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    TlsServer server(ca_->path("server.pem"), ca_->path("server.key"), echo);
    auto transport = dial(fmt::format("tls://{}:{}", host, server.port()), trust(*ca_));
    ASSERT_TRUE(transport.has_value()) << host << ": " << transport.error().message;
    EXPECT_EQ((*transport)->peer(), fmt::format("tls:127.0.0.1:{}", server.port()));
    EXPECT_FALSE((*transport)->exposes_secrets());
    auto parts = (*transport)->split();
    ASSERT_TRUE(parts.has_value());
    ASSERT_TRUE(parts->write->write_all("ping\n").has_value());
    // The server's close notification ends the stream cleanly.
    EXPECT_EQ(read_all(*parts->read), "pong ping\n");
    parts->close();
    parts->close();
  }
}

TEST_F(TlsConnect, AClientCertificateIsPresentedWhenTheServerAsksForOne) {
  TlsServer server(ca_->path("server.pem"), ca_->path("server.key"), echo, ca_->ca_pem());
  tls::TlsOptions opts = trust(*ca_);
  opts.cert_path = ca_->path("client.pem");
  opts.key_path = ca_->path("client.key");
  auto transport = dial(fmt::format("tls://127.0.0.1:{}", server.port()), opts);
  ASSERT_TRUE(transport.has_value()) << transport.error().message;
  auto parts = (*transport)->split();
  ASSERT_TRUE(parts->write->write_all("hi\n").has_value());
  EXPECT_EQ(read_all(*parts->read), "pong hi\n");
  server.join();
  EXPECT_TRUE(server.handshake_ok());
}

TEST_F(TlsConnect, AServerTheGivenCaDidNotSignIsRefused) {
  // The other CA's server, and the right server checked against the other CA:
  // the system store is not consulted beside the CA file.
  struct Case {
    const TestCa* server_ca;
    const TestCa* trusted;
  } cases[] = {{other_ca_, ca_}, {ca_, other_ca_}};
  for (const Case& c : cases) {
    TlsServer server(c.server_ca->path("server.pem"), c.server_ca->path("server.key"), nullptr);
    auto transport = dial(fmt::format("tls://127.0.0.1:{}", server.port()), trust(*c.trusted));
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(transport.error().message, "certificate verify failed: unable to get local issuer certificate");
  }
}

TEST_F(TlsConnect, ACertificateForAnotherNameIsRefused) {
  {
    TlsServer server(ca_->path("elsewhere.pem"), ca_->path("elsewhere.key"), nullptr);
    auto transport = dial(fmt::format("tls://127.0.0.1:{}", server.port()), trust(*ca_));
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error().message, "certificate verify failed: IP address mismatch");
  }
  {
    TlsServer server(ca_->path("elsewhere.pem"), ca_->path("elsewhere.key"), nullptr);
    auto transport = dial(fmt::format("tls://localhost:{}", server.port()), trust(*ca_));
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error().message, "certificate verify failed: hostname mismatch");
  }
}

TEST_F(TlsConnect, AServerThatNeverAnswersTheHandshakeTimesOut) {
  Listener silent;  // accepts in the kernel's backlog, never speaks TLS
  auto started = std::chrono::steady_clock::now();
  auto transport = dial(fmt::format("tls://127.0.0.1:{}", silent.port()), trust(*ca_), 300ms);
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(transport.error().message, "TLS handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(TlsConnect, BadOptionsAndAddressesFailWithTheirMessagesBeforeAnyConnection) {
  std::string ca = ca_->ca_pem();
  std::string missing = ca_->path("missing.pem");
  std::string key_only = ca_->path("server.key");
  std::string cert = ca_->path("client.pem");
  std::string other_key = ca_->path("server.key");
  struct Case {
    std::string address;
    tls::TlsOptions opts;
    std::string message;
  } cases[] = {
      {"tls://127.0.0.1:1", {.ca_path = missing}, missing + ": No such file or directory (os error 2)"},
      {"tls://127.0.0.1:1", {.ca_path = key_only}, key_only + " holds no PEM certificates"},
      {"tls://127.0.0.1:1",
       {.ca_path = ca, .cert_path = cert},
       "a client certificate and its key are set together or not at all"},
      {"tls://127.0.0.1:1",
       {.ca_path = ca, .key_path = other_key},
       "a client certificate and its key are set together or not at all"},
      {"tls://127.0.0.1:1",
       {.ca_path = ca, .cert_path = cert, .key_path = ca_->path("nope.key")},
       ca_->path("nope.key") + ": No such file or directory (os error 2)"},
      {"tls://bad_name!:1", {.ca_path = ca}, "'bad_name!' is not a valid TLS server name: invalid dns name"},
      {"127.0.0.1:1",
       {.ca_path = ca},
       "TLS options are set, but 'tcp://127.0.0.1:1' is a plaintext address \u2014 dial tls://127.0.0.1:1 instead"},
      {"tcp://127.0.0.1:1",
       {.cert_path = cert},
       "TLS options are set, but 'tcp://127.0.0.1:1' is a plaintext address \u2014 dial tls://127.0.0.1:1 instead"},
      {"127.0.0.1:http", {}, "'127.0.0.1:http' is not a valid host:port: invalid port value"},
  };
  for (const Case& c : cases) {
    auto transport = dial(c.address, c.opts);
    ASSERT_FALSE(transport.has_value()) << c.address;
    EXPECT_EQ(transport.error().kind, IoErrorKind::InvalidInput) << c.message;
    EXPECT_EQ(transport.error().message, c.message);
  }
  // A certificate with somebody else's key.
  auto config = tls::client_config({.ca_path = ca, .cert_path = cert, .key_path = other_key});
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().message.starts_with(
      fmt::format("the client certificate {} and key {} do not form a pair: ", cert, other_key)))
      << config.error().message;
}

TEST(TcpConnect, APlainConnectionLabelsItsPeerAndAClosedPortFailsWithTheOsError) {
  Listener listener;
  auto transport = connect(*parse_attach_address(fmt::format(":{}", listener.port())), 2s, nullptr);
  ASSERT_TRUE(transport.has_value()) << transport.error().message;
  EXPECT_EQ((*transport)->peer(), fmt::format("tcp:127.0.0.1:{}", listener.port()));
  EXPECT_FALSE((*transport)->exposes_secrets());

  uint16_t closed_port = 0;
  {
    Listener gone;
    closed_port = gone.port();
  }
  auto refused = connect(*parse_attach_address(fmt::format("tcp://127.0.0.1:{}", closed_port)), 2s, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Connection refused (os error 111)");
}

}  // namespace
}  // namespace orvane::executor
