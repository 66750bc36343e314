// The hello / hello_ack exchange, from the scheduler's side.
#include "core/attach_listener/admission.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace orvane::attach_listener {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// At least 1 ms: a zero timeout would mean none at all.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The first frame, which must be a hello: its header line is read up to
// kMaxHelloBytes and its type checked before anything else, so a stranger's
// frame that declares a payload never gets one read.
std::expected<wire::Hello, std::string> read_hello(wire::FrameReader& reader) {
  bool eof = false;
  auto line = reader.read_line(kMaxHelloBytes, eof);
  if (!line) return std::unexpected(fmt::format("no hello arrived: {}", line.error().message()));
  if (line->empty()) {
    return std::unexpected(fmt::format("no hello arrived: {}", wire::FrameError::peer_closed().message()));
  }
  if (line->back() != '\n') {
    if (line->size() == kMaxHelloBytes) {
      return std::unexpected(fmt::format("its first frame exceeds the {} bytes a hello may have", kMaxHelloBytes));
    }
    return std::unexpected("no hello arrived: it closed the connection inside its first frame");
  }
  auto message = wire::decode_executor_message(*line);
  if (!message) {
    auto preamble = wire::decode_preamble(*line);
    if (preamble && preamble->type != "hello") {
      return std::unexpected(fmt::format("its first frame was '{}', not a hello", preamble->type));
    }
    return std::unexpected(fmt::format("its hello is malformed: {}", message.error()));
  }
  auto* hello = std::get_if<wire::Hello>(&*message);
  if (hello == nullptr) {
    return std::unexpected(fmt::format("its first frame was '{}', not a hello", wire::tag_of(*message)));
  }
  return std::move(*hello);
}

}  // namespace

bool same_token(std::string_view presented, std::string_view expected) {
  // Digests first: equal lengths whatever was presented, so the comparison
  // says nothing of the expected token's length either.
  Digest a = sha256(presented);
  Digest b = sha256(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<Admitted, std::string> admit(std::shared_ptr<executor::Socket> socket, const ListenerConfig& config,
                                           const tls::ServerConfig* tls,
                                           std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<executor::AttachTransport> transport;
  if (tls != nullptr) {
    auto stream = tls::accept_with_timeout(std::move(socket), *tls, time_left(deadline));
    if (!stream) return std::unexpected(fmt::format("the TLS handshake failed: {}", stream.error().message));
    transport = std::move(*stream);
  } else {
    if (auto nd = socket->set_nodelay(); !nd) return std::unexpected(nd.error().message);
    transport = executor::tcp_transport(std::move(socket));
  }
  std::string peer = transport->peer();
  auto parts = transport->split();
  if (!parts) return std::unexpected(parts.error().message);
  transport.reset();
  // A refusal closes in order (TLS: with a close notification), so the
  // executor reads it as the end of the stream, its sign of a refused attach.
  struct CloseUnlessAdmitted {
    std::function<void()>* close;
    ~CloseUnlessAdmitted() {
      if (close != nullptr) (*close)();
    }
  } guard{&parts->close};
  if (auto set = parts->write_timeout.set(config.write_timeout); !set) return std::unexpected(set.error().message);
  // A slow hello is cut at the deadline by the listener; this timeout only
  // ends the read itself there rather than up to a poll period later.
  if (auto set = parts->read_timeout.set(time_left(deadline)); !set) return std::unexpected(set.error().message);
  auto writer = wire::new_frame_writer(std::move(parts->write));
  auto reader = std::make_unique<wire::FrameReader>(std::move(parts->read));

  auto hello_read = read_hello(*reader);
  if (!hello_read) return std::unexpected(std::move(hello_read.error()));
  wire::Hello* hello = &*hello_read;
  std::vector<std::string> offered(std::begin(kOfferedCapabilities), std::end(kOfferedCapabilities));
  wire::HelloAck ack{config.scheduler_id, wire::WORKER_PROTOCOL_VERSION, std::move(offered)};
  if (hello->protocol_version != wire::WORKER_PROTOCOL_VERSION) {
    (void)wire::write_scheduler_frame(*writer, ack, "");
    return std::unexpected(fmt::format("it speaks protocol version {}, this scheduler speaks {}",
                                       hello->protocol_version, wire::WORKER_PROTOCOL_VERSION));
  }
  if (config.token && (!hello->token || !same_token(*hello->token, config.token->reveal()))) {
    return std::unexpected(hello->token ? "its attach token does not match" : "it presented no attach token");
  }
  if (hello->slots == 0) return std::unexpected("it offers no job slots");
  if (auto sent = wire::write_scheduler_frame(*writer, ack, ""); !sent) {
    return std::unexpected(fmt::format("its hello could not be answered: {}", sent.error().message()));
  }
  if (auto set = parts->read_timeout.set(config.link_timeout); !set) return std::unexpected(set.error().message);
  guard.close = nullptr;
  return Admitted{std::move(*hello), std::move(peer), std::move(reader), std::move(writer), std::move(parts->close)};
}

}  // namespace orvane::attach_listener
