// Peers for the attach tests, all on 127.0.0.1: a listener, a TLS server over
// OpenSSL, and a certificate authority made at run time with the openssl
// command in a temporary directory.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace orvane::executor::testing {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline void run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

// A CA and leaf certificates it signs, as PEM files in a fresh directory.
class TestCa {
 public:
  explicit TestCa(const std::string& name) {
    char tmpl[] = "/tmp/orvane-ca-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    name_ = name;
    run(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN={0} "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                    "-keyout {1}/{0}.key -out {1}/{0}.pem",
                    name, dir_));
  }
  ~TestCa() { std::filesystem::remove_all(dir_); }

  std::string ca_pem() const { return fmt::format("{}/{}.pem", dir_, name_); }
  std::string path(const std::string& file) const { return fmt::format("{}/{}", dir_, file); }

  // Issues `leaf`.pem and `leaf`.key with the given subjectAltName list.
  void issue(const std::string& leaf, const std::string& san, bool client = false) const {
    std::ofstream(path(leaf + ".ext")) << "subjectAltName=" << san
                                       << "\nextendedKeyUsage=" << (client ? "clientAuth" : "serverAuth") << "\n";
    run(
        fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN={1} -keyout {0}/{1}.key "
                    "-out {0}/{1}.csr",
                    dir_, leaf));
    run(
        fmt::format("openssl x509 -req -in {0}/{1}.csr -CA {0}/{2}.pem -CAkey {0}/{2}.key -CAcreateserial -days 2 "
                    "-extfile {0}/{1}.ext -out {0}/{1}.pem",
                    dir_, leaf, name_));
  }

 private:
  std::string dir_;
  std::string name_;
};

// A TLS server for one connection. `serve` runs on the accepted stream after
// the handshake; the outcome of the handshake is kept for the test to read.
class TlsServer {
 public:
  using Serve = std::function<void(SSL*)>;
  TlsServer(const std::string& cert, const std::string& key, Serve serve, const std::string& client_ca = "") {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    if (!client_ca.empty()) {
      EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_, client_ca.c_str(), nullptr), 1);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = listener_.accept();
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      handshake_ok_ = SSL_accept(ssl) == 1;
      if (handshake_ok_ && serve) serve(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TlsServer() {
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return listener_.port(); }
  void join() { thread_.join(); }
  bool handshake_ok() const { return handshake_ok_; }

 private:
  Listener listener_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  bool handshake_ok_ = false;
};

// Reads up to the first newline from a server-side TLS stream.
inline std::string ssl_read_line(SSL* ssl) {
  std::string line;
  char c;
  while (SSL_read(ssl, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace orvane::executor::testing

#include <mutex>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::executor::testing {

// Records of the executor's log target, as "level|message". One sink per
// process (the facade takes one), installed on first use.
class ExecutorLogs final : public log::Sink {
 public:
  static ExecutorLogs& get() {
    static ExecutorLogs* sink = [] {
      auto* s = new ExecutorLogs;
      log::install_sink(s, log::Level::Debug);
      return s;
    }();
    return *sink;
  }
  void write(const log::Record& r) override {
    if (r.target != "orvane_core::worker::executor") return;
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{}|{}", static_cast<int>(r.level), r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::executor::testing
