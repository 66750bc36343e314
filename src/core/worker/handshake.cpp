// The hello / hello_ack exchange of a remote executor.
#include "core/worker/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"

namespace orvane::executor {
namespace {

// Turns an open transport into an attached link by sending one hello and checking the single frame
// that answers it. The transport is split into streams and timeout controls, the streams are
// wrapped in a frame writer and reader, and all of these move into the AttachedLink on success. An
// early return hands back an AttachError that tells transport trouble, frame trouble and refusal
// apart.
constexpr const char* kHandshakeTarget = "orvane_core::worker::executor";

bool offers(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string AttachError::message() const {
  switch (kind_) {
    case Kind::Transport:
      // std::get throws if the variant holds another type; the factories keep kind and cause in
      // step.
      return fmt::format("attach transport failed: {}", std::get<IoError>(cause_).message);
    case Kind::Frame:
      return std::get<wire::FrameError>(cause_).message();
    case Kind::Refused:
      return "the scheduler refused the attach (check the attach token)";
  }
  return "attach failed";
}

std::expected<AttachedLink, AttachError> handshake(std::unique_ptr<AttachTransport> transport, ExecutorConfig config) {
  // Taken before the transport is split and dropped, because the log line and the link still need
  // it.
  std::string peer = transport->peer();
  // A token on plaintext TCP could be read by anyone on the path; only the
  // machine's own loopback is exempt.
  if (config.token && transport->exposes_secrets()) {
    return std::unexpected(AttachError::transport(IoError::invalid_input(
        fmt::format("the attach token is not sent in the clear to {}, which is not a loopback address; dial tls:// "
                    "instead",
                    peer))));
  }
  auto parts = transport->split();
  if (!parts) return std::unexpected(AttachError::transport(std::move(parts.error())));
  transport.reset();
  if (auto set = parts->write_timeout.set(config.write_timeout); !set) {
    return std::unexpected(AttachError::transport(std::move(set.error())));
  }
  // Bounds the wait for the scheduler's answer; it is lifted again once the hello_ack has been
  // accepted.
  if (auto set = parts->read_timeout.set(config.handshake_timeout); !set) {
    return std::unexpected(AttachError::transport(std::move(set.error())));
  }
  auto writer = wire::new_frame_writer(std::move(parts->write));
  auto reader = std::make_unique<wire::FrameReader>(std::move(parts->read));

  // The fields are copied, not moved, since config itself goes into the link at the end. The lease
  // capability added below therefore appears in the hello but not in the link's config.
  wire::Hello hello{
      .executor_id = config.executor_id,
      .sdk = config.sdk,
      .version = config.version,
      .tasks = config.tasks,
      .slots = config.slots,
      .protocol_version = wire::WORKER_PROTOCOL_VERSION,
      .capabilities = config.capabilities,
      .token = config.token ? std::optional<std::string>(config.token->reveal()) : std::nullopt,
  };
  if (!offers(hello.capabilities, wire::CAP_LEASE)) hello.capabilities.emplace_back(wire::CAP_LEASE);
  if (auto sent = wire::write_executor_frame(*writer, hello, ""); !sent) {
    return std::unexpected(AttachError::frame(std::move(sent.error())));
  }

  auto frame = wire::read_scheduler_frame(*reader);
  if (!frame) {
    // PeerClosed means the stream ended before a single byte of an answer, which is taken as a
    // refusal. A stream that breaks off inside the header stays a frame error.
    if (frame.error().kind() == wire::FrameError::Kind::PeerClosed) return std::unexpected(AttachError::refused());
    return std::unexpected(AttachError::frame(std::move(frame.error())));
  }
  // Points into frame, which must stay alive until the link has taken the strings out of it.
  auto* ack = std::get_if<wire::HelloAck>(&frame->message);
  if (ack == nullptr) return std::unexpected(AttachError::frame(wire::FrameError::unexpected_frame("hello_ack")));
  // The versions must be equal; neither side falls back to an older one.
  if (ack->protocol_version != wire::WORKER_PROTOCOL_VERSION) {
    return std::unexpected(
        AttachError::frame(wire::FrameError::version_mismatch(wire::WORKER_PROTOCOL_VERSION, ack->protocol_version)));
  }
  // Without this, the handshake limit would go on applying to reads on the attached link.
  if (auto set = parts->read_timeout.set(std::nullopt); !set) {
    return std::unexpected(AttachError::transport(std::move(set.error())));
  }

  ORVANE_LOG_INFO(kHandshakeTarget, "[orvane] executor {} attached to scheduler {} at {} with {} slot(s)",
                  config.executor_id, ack->scheduler_id, peer, config.slots);
  // A missing side channel is only logged and the attach still succeeds. Both log calls come
  // before the return because that moves config, peer and the ack's strings away.
  if (!offers(ack->capabilities, CAP_SIDE_CHANNEL)) {
    ORVANE_LOG_INFO(kHandshakeTarget,
                    "[orvane] scheduler {} advertises no side-channel; progress and task logs from tasks on executor "
                    "{} will be dropped",
                    ack->scheduler_id, config.executor_id);
  }
  return AttachedLink{
      .config = std::move(config),
      .scheduler_id = std::move(ack->scheduler_id),
      .scheduler_capabilities = std::move(ack->capabilities),
      .peer = std::move(peer),
      .reader = std::move(reader),
      .writer = std::move(writer),
      .read_timeout = std::move(parts->read_timeout),
      .write_timeout = std::move(parts->write_timeout),
      .close = std::move(parts->close),
  };
}

}  // namespace orvane::executor
