// TLS over OpenSSL with memory BIOs: the engine never touches the socket
// itself, so the read half can wait on the socket without the engine's lock
// while the write half encrypts and sends under it.
#include "core/worker/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/runtime/mutex.hpp"

namespace orvane::tls {

using executor::IoError;
using executor::IoResult;
using executor::Socket;

// The largest TLS record with its overhead: one receive takes at most one.
constexpr size_t kReceiveChunk = 16640;

// Shared by the two transport halves and the close callback, each holding a shared_ptr, so the
// engine and this socket reference live until the last of them is gone. It is created after the
// handshake; until then a single thread owns the engine and needs no lock.
struct TlsCore {
  TlsCore(Engine e, std::shared_ptr<Socket> s) : socket(std::move(s)), ssl(std::move(e)) {}
  const std::shared_ptr<Socket> socket;
  runtime::Mutex mu;
  // State below is protected by mu.
  Engine ssl GUARDED_BY(mu);
  // Set by the reader once the socket has no more input. The next pass through the engine then
  // tells a proper TLS close from a cut connection.
  bool socket_eof GUARDED_BY(mu) = false;
  // Keeps the closing alert to one attempt, however often the close callback runs.
  bool close_sent GUARDED_BY(mu) = false;
};

// Freeing the engine also frees the two memory BIOs, which SSL_set_bio handed to it.
void EngineFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

namespace {

using Clock = std::chrono::steady_clock;

// The reason of the newest queued OpenSSL error, with the verification result
// when the failure was the server's certificate; clears the queue.
std::string tls_error_text(const SSL* ssl) {
  // With an empty queue e is 0 and the text is plain "TLS error". Callers clear the queue before
  // the OpenSSL call they test, so that the entry found here belongs to that call.
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason != nullptr ? reason : (e != 0 ? fmt::format("TLS error {:#x}", e) : "TLS error");
  if (ssl != nullptr && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    // The queued reason says only that verification failed; the verify result adds the cause, such
    // as an expired certificate.
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text = fmt::format("{}: {}", text, X509_verify_cert_error_string(v));
  }
  ERR_clear_error();
  return text;
}

// Kinds without a name of their own are reported as "os error"; the message is passed on
// unchanged.
wire::FrameError frame_io(const IoError& e) {
  const char* kind = e.kind == executor::IoErrorKind::UnexpectedEof ? "unexpected end of file"
                     : e.kind == executor::IoErrorKind::InvalidData ? "invalid data"
                     : e.kind == executor::IoErrorKind::TimedOut    ? "timed out"
                                                                    : "os error";
  return wire::FrameError::io(kind, e.message);
}

// Sends every TLS record the engine has queued.
IoResult<void> flush_records(SSL* ssl, const Socket& socket) {
  // Once the engine is shared, callers hold the core's lock: records must reach the socket in the
  // order in which they were encrypted, because TLS numbers them implicitly.
  BIO* out = SSL_get_wbio(ssl);
  char chunk[kReceiveChunk];
  while (BIO_ctrl_pending(out) > 0) {
    int n = BIO_read(out, chunk, sizeof chunk);
    if (n <= 0) break;
    std::string_view bytes(chunk, static_cast<size_t>(n));
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // could end the process.
      ssize_t put = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        // On a blocking socket these codes mean that the send timeout ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(IoError::timed_out("TLS write timed out"));
        return std::unexpected(IoError::os(errno));
      }
      // send may take only part of the bytes, so the loop goes on with the remainder.
      bytes.remove_prefix(static_cast<size_t>(put));
    }
  }
  return {};
}

// A memory BIO grows as needed. Callers pass at most one receive chunk, so the length fits an int.
void feed(SSL* ssl, const char* bytes, size_t n) { BIO_write(SSL_get_rbio(ssl), bytes, static_cast<int>(n)); }

// The reader alternates between the engine, used under the lock, and the socket, read without it.
// The chunk buffer has no lock, so only one thread may read at a time.
class TlsReadHalf final : public wire::ByteSource {
 public:
  explicit TlsReadHalf(std::shared_ptr<TlsCore> core) : core_(std::move(core)), chunk_(kReceiveChunk) {}

  wire::FrameResult<size_t> read(char* buf, size_t n) override {
    for (;;) {
      {
        // The engine is asked before the socket, because input that arrived with the last
        // handshake bytes may already be waiting in its BIO. The lock ends with this block, so a
        // writer can work while recv waits.
        runtime::MutexLock lock(core_->mu);
        SSL* ssl = core_->ssl.get();
        // SSL_get_error also looks at this thread's error queue; an old entry there could make a
        // harmless WANT_READ look like a failure.
        ERR_clear_error();
        int r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
        // The outcome is taken before the flush, since SSL_get_error must directly follow the call
        // it explains.
        int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        // Reading can queue records of our own (a key update's answer); a
        // failure to send them surfaces on the next write.
        (void)flush_records(ssl, *core_->socket);
        if (r > 0) return static_cast<size_t>(r);
        // The peer sent close_notify, so this is an orderly end of the stream, reported as 0
        // bytes.
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        // WANT_READ is the one outcome that leads on to the socket: the engine needs more input
        // for a whole record. Anything else ends the read with an error.
        if (err != SSL_ERROR_WANT_READ) return std::unexpected(frame_io(IoError::invalid_data(tls_error_text(ssl))));
        // Checked only after SSL_read has used up the input already fed, so complete records are
        // still delivered. An end without close_notify is an error, because the data may have been
        // cut short.
        if (core_->socket_eof) {
          return std::unexpected(
              frame_io(IoError::unexpected_eof("peer closed connection without sending TLS close_notify")));
        }
      }
      ssize_t got = ::recv(core_->socket->fd(), chunk_.data(), chunk_.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      // ENOTCONN and ESHUTDOWN are treated like an end of input, so they take the same route as a
      // recv of 0 bytes.
      if (got < 0 && errno != ENOTCONN && errno != ESHUTDOWN) {
        return std::unexpected(frame_io(IoError::os(errno)));
      }
      // The lock is needed again because the input BIO belongs to the engine. The loop then
      // retries SSL_read with the new bytes or the end-of-input flag.
      runtime::MutexLock lock(core_->mu);
      if (got > 0) {
        feed(core_->ssl.get(), chunk_.data(), static_cast<size_t>(got));
      } else {
        core_->socket_eof = true;
      }
    }
  }

 private:
  std::shared_ptr<TlsCore> core_;
  std::vector<char> chunk_;
};

class TlsWriteHalf final : public wire::ByteSink {
 public:
  explicit TlsWriteHalf(std::shared_ptr<TlsCore> core) : core_(std::move(core)) {}

  wire::FrameResult<void> write_all(std::string_view bytes) override {
    // Held across encryption and sending, so the records of concurrent writers, and those the
    // reader flushes, do not mix or change order.
    runtime::MutexLock lock(core_->mu);
    SSL* ssl = core_->ssl.get();
    while (!bytes.empty()) {
      ERR_clear_error();
      // At most 1 MiB goes into one SSL_write, which also keeps the length within an int. A write
      // of 2.5 MiB takes at least three rounds.
      int put = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (put <= 0) return std::unexpected(frame_io(IoError::invalid_data(tls_error_text(ssl))));
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    // The output BIO collects the records of the whole message before the first is sent. Empty
    // input skips the loop but still sends records queued earlier.
    if (auto sent = flush_records(ssl, *core_->socket); !sent) return std::unexpected(frame_io(sent.error()));
    return {};
  }

 private:
  std::shared_ptr<TlsCore> core_;
};

// Reads one PEM file whole; "{path}: {reason}" when it cannot be read.
IoResult<std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", path, IoError::os(errno).message)));
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end of the file and on failure; ferror tells them apart.
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", path, IoError::os(err).message)));
  return data;
}

// This reason means that no further PEM block was found. After at least one certificate it is the
// normal end of the file; for a key it means there is none.
bool is_pem_end(unsigned long e) { return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE; }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Returns the certificates in file order, which matters to callers that treat the first one as
// their own certificate.
IoResult<std::vector<Cert>> load_certs(const std::string& path) {
  auto data = read_file(path);
  if (!data) return std::unexpected(std::move(data.error()));
  // The BIO reads directly from data without copying, so data must outlive it; the order of
  // declaration ensures that.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())),
                                                &BIO_free);
  std::vector<Cert> certs;
  for (;;) {
    ERR_clear_error();
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // Only the end of the PEM blocks stops the loop quietly. A damaged block fails the whole
      // load, so no partial list is returned.
      if (is_pem_end(ERR_peek_last_error())) break;
      return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", path, tls_error_text(nullptr))));
    }
    certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  if (certs.empty()) return std::unexpected(IoError::invalid_input(fmt::format("{} holds no PEM certificates", path)));
  return certs;
}

IoResult<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> load_key(const std::string& path) {
  auto data = read_file(path);
  if (!data) return std::unexpected(std::move(data.error()));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())),
                                                &BIO_free);
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) {
    // The reason is read before the queue is cleared, because is_pem_end and tls_error_text both
    // depend on the newest entry.
    std::string why = is_pem_end(ERR_peek_last_error()) ? "no PEM private key" : tls_error_text(nullptr);
    ERR_clear_error();
    return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", path, why)));
  }
  return key;
}

// Decides whether new_engine checks the certificate against an address or a host name. Brackets
// are not accepted, so "[::1]" counts as neither.
bool is_ip_address(const std::string& name) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

// Letters, digits, '-' and '_' in labels of 1 to 63 bytes, no label starting
// or ending with '-', at most 253 bytes; one trailing dot allowed.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen. "a.." loses one dot and
  // becomes "a."; after label "a" start is 2, equal to the size, and the empty label is refused.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Drives the engine's handshake over `socket` until it is done or `deadline`.
IoResult<void> run_handshake(SSL* ssl, const Socket& socket, Clock::time_point deadline) {
  // Each round lets the engine advance, sends what it queued, then waits for input, all against
  // one fixed deadline, so a peer sending a byte at a time cannot extend it.
  if (auto nd = socket.set_nodelay(); !nd) return std::unexpected(std::move(nd.error()));
  std::vector<char> chunk(kReceiveChunk);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    // Rounding up keeps a remainder of 0.3 ms at 1 ms. As a socket timeout, 0 would mean waiting
    // without limit. The check follows the handshake call, so even a handshake completed after the
    // deadline counts as timed out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(IoError::timed_out("TLS handshake timed out"));
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      std::string why = tls_error_text(ssl);
      (void)flush_records(ssl, socket);  // the alert, so the peer learns why
      return std::unexpected(IoError::invalid_data(std::move(why)));
    }
    if (auto set = socket.set_timeout(SO_SNDTIMEO, left); !set) return std::unexpected(std::move(set.error()));
    if (auto sent = flush_records(ssl, socket); !sent) {
      if (sent.error().kind == executor::IoErrorKind::TimedOut) {
        return std::unexpected(IoError::timed_out("TLS handshake timed out"));
      }
      return std::unexpected(std::move(sent.error()));
    }
    // Leaving only after the flush matters: the step that completes the handshake can itself queue
    // records the peer still needs.
    if (r == 1) break;
    // The time left is set anew each round, so an EINTR or a short read does not restart the full
    // wait.
    if (auto set = socket.set_timeout(SO_RCVTIMEO, left); !set) return std::unexpected(std::move(set.error()));
    ssize_t got = ::recv(socket.fd(), chunk.data(), chunk.size(), 0);
    if (got > 0) {
      feed(ssl, chunk.data(), static_cast<size_t>(got));
    } else if (got == 0) {
      return std::unexpected(IoError::unexpected_eof("the peer closed the connection during the TLS handshake"));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(IoError::timed_out("TLS handshake timed out"));
    } else if (errno != EINTR) {
      return std::unexpected(IoError::os(errno));
    }
  }
  // Removes the handshake's timeouts, which would otherwise stay on the socket and interrupt later
  // reads and writes.
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (auto set = socket.set_timeout(option, std::nullopt); !set) return std::unexpected(std::move(set.error()));
  }
  return {};
}

// An engine over two memory BIOs, so the socket is only ever touched by us.
IoResult<Engine> memory_engine(SSL_CTX* ctx) {
  ERR_clear_error();
  Engine ssl(SSL_new(ctx));
  if (!ssl) return std::unexpected(IoError::invalid_data(tls_error_text(nullptr)));
  // An empty memory BIO asks for a retry instead of reporting an end of file, which is what makes
  // the engine answer WANT_READ when it needs more bytes.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // BIO_free accepts null, so both are released whichever allocation failed.
    BIO_free(in);
    BIO_free(out);
    return std::unexpected(IoError::invalid_data(tls_error_text(nullptr)));
  }
  // The engine owns both BIOs from here on; they must not be freed separately.
  SSL_set_bio(ssl.get(), in, out);
  return ssl;
}

}  // namespace

IoResult<ClientConfig> client_config(const TlsOptions& options) {
  ClientConfig ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return std::unexpected(IoError::invalid_input(tls_error_text(nullptr)));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // Renegotiation exists only up to TLS 1.2; TLS 1.3 has key updates instead, which the read half
  // answers.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // Verification is never switched off: no option of this module clears it.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // A given CA file takes the place of the system trust store; the two are not combined.
  if (options.ca_path) {
    auto certs = load_certs(*options.ca_path);
    if (!certs) return std::unexpected(std::move(certs.error()));
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const Cert& cert : *certs) {
      ERR_clear_error();
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return std::unexpected(
            IoError::invalid_input(fmt::format("{}: {}", *options.ca_path, tls_error_text(nullptr))));
      }
    }
  } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
    return std::unexpected(IoError::invalid_input(fmt::format("system trust store: {}", tls_error_text(nullptr))));
  }
  // Checked before either file is read, so a half-set pair is reported as such and not as a file
  // error.
  if (options.cert_path.has_value() != options.key_path.has_value()) {
    return std::unexpected(IoError::invalid_input("a client certificate and its key are set together or not at all"));
  }
  if (options.cert_path) {
    const std::string& cert_path = *options.cert_path;
    const std::string& key_path = *options.key_path;
    auto chain = load_certs(cert_path);
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto key = load_key(key_path);
    if (!key) return std::unexpected(std::move(key.error()));
    ERR_clear_error();
    // The first certificate in the file must be the client's own, the one the key belongs to.
    // Those after it are sent along as its chain.
    if (SSL_CTX_use_certificate(c, (*chain)[0].get()) != 1) {
      return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", cert_path, tls_error_text(nullptr))));
    }
    for (size_t i = 1; i < chain->size(); ++i) {
      // The add1 form takes its own reference, so the vector can release its certificates when the
      // function returns.
      if (SSL_CTX_add1_chain_cert(c, (*chain)[i].get()) != 1) {
        return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", cert_path, tls_error_text(nullptr))));
      }
    }
    // The certificate must be set before this step, since the pair check compares the key with the
    // certificate already in the context.
    if (SSL_CTX_use_PrivateKey(c, key->get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
      return std::unexpected(
          IoError::invalid_input(fmt::format("the client certificate {} and key {} do not form a pair: {}", cert_path,
                                             key_path, tls_error_text(nullptr))));
    }
  }
  return ctx;
}

IoResult<Engine> new_engine(const ClientConfig& config, const std::string& server_name) {
  // The name is validated before an engine is made. It decides what the server's certificate must
  // match, because a valid chain alone does not tie the certificate to this host.
  bool ip = is_ip_address(server_name);
  if (!ip && !is_dns_name(server_name)) {
    return std::unexpected(
        IoError::invalid_input(fmt::format("'{}' is not a valid TLS server name: invalid dns name", server_name)));
  }
  auto made = memory_engine(config.get());
  if (!made) return std::unexpected(std::move(made.error()));
  Engine ssl = std::move(*made);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is matched against the certificate's IP entries and not sent as SNI, which carries
  // only host names. A host name is both sent and checked; the flag allows "*.example.org" but not
  // "w*.example.org".
  bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1
                  : (X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS),
                     SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) == 1 &&
                         SSL_set1_host(ssl.get(), server_name.c_str()) == 1);
  if (!named) return std::unexpected(IoError::invalid_data(tls_error_text(nullptr)));
  SSL_set_connect_state(ssl.get());
  return ssl;
}

IoResult<std::unique_ptr<TlsStream>> connect_with_timeout(std::shared_ptr<Socket> socket, Engine engine,
                                                          std::chrono::milliseconds timeout) {
  // The deadline is computed once and covers the whole handshake. A TlsStream is made only after
  // success; on failure the engine is freed.
  if (auto done = run_handshake(engine.get(), *socket, Clock::now() + timeout); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::make_unique<TlsStream>(std::make_shared<TlsCore>(std::move(engine), std::move(socket)));
}

IoResult<ServerConfig> server_config(const ServerOptions& options) {
  ServerConfig ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) return std::unexpected(IoError::invalid_input(tls_error_text(nullptr)));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // Unlike on the client side, a certificate and key are mandatory here.
  auto chain = load_certs(options.cert_path);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto key = load_key(options.key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  ERR_clear_error();
  // As for the client, the first certificate must be the one the key belongs to, and the rest form
  // the chain.
  if (SSL_CTX_use_certificate(c, (*chain)[0].get()) != 1) {
    return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", options.cert_path, tls_error_text(nullptr))));
  }
  for (size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, (*chain)[i].get()) != 1) {
      return std::unexpected(IoError::invalid_input(fmt::format("{}: {}", options.cert_path, tls_error_text(nullptr))));
    }
  }
  if (SSL_CTX_use_PrivateKey(c, key->get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return std::unexpected(
        IoError::invalid_input(fmt::format("the certificate {} and key {} do not form a pair: {}", options.cert_path,
                                           options.key_path, tls_error_text(nullptr))));
  }
  // Without a client CA file the verify mode keeps its default, and clients are not asked for a
  // certificate.
  if (options.client_ca_path) {
    auto anchors = load_certs(*options.client_ca_path);
    if (!anchors) return std::unexpected(std::move(anchors.error()));
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const Cert& cert : *anchors) {
      ERR_clear_error();
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return std::unexpected(
            IoError::invalid_input(fmt::format("{}: {}", *options.client_ca_path, tls_error_text(nullptr))));
      }
    }
    // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second flag
    // makes the handshake fail in that case.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

IoResult<std::unique_ptr<TlsStream>> accept_with_timeout(std::shared_ptr<Socket> socket, const ServerConfig& config,
                                                         std::chrono::milliseconds timeout) {
  auto engine = memory_engine(config.get());
  if (!engine) return std::unexpected(std::move(engine.error()));
  // The server role has to be set before the handshake, which otherwise does not know which side
  // to play.
  SSL_set_accept_state(engine->get());
  if (auto done = run_handshake(engine->get(), *socket, Clock::now() + timeout); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::make_unique<TlsStream>(std::make_shared<TlsCore>(std::move(*engine), std::move(socket)));
}

// Must be called before split(), which moves core_ away. Without a known address it gives
// "tls:unknown".
std::string TlsStream::peer() const { return fmt::format("tls:{}", core_->socket->peer_address().value_or("unknown")); }

// Can be called once per stream, as it leaves core_ empty. The parts share the core and do not
// need the TlsStream any more.
IoResult<executor::TransportParts> TlsStream::split() {
  std::shared_ptr<TlsCore> core = std::move(core_);
  auto close = [core] {
    {
      runtime::MutexLock lock(core->mu);
      if (!core->close_sent) {
        core->close_sent = true;
        ERR_clear_error();
        // With a memory BIO this only queues the close_notify; the flush after it sends it. The
        // peer's own close_notify is not awaited.
        SSL_shutdown(core->ssl.get());
        (void)flush_records(core->ssl.get(), *core->socket);
        ERR_clear_error();
      }
    }
    // Comes after the alert, which could not be sent on a socket already shut down. It also wakes
    // a reader waiting in recv, which then sees the end of input.
    core->socket->shutdown_both();
  };
  return executor::TransportParts{
      .read = std::make_unique<TlsReadHalf>(core),
      .write = std::make_unique<TlsWriteHalf>(core),
      .read_timeout = executor::TimeoutControl(core->socket, SO_RCVTIMEO),
      .write_timeout = executor::TimeoutControl(core->socket, SO_SNDTIMEO),
      .close = close,
  };
}

}  // namespace orvane::tls
