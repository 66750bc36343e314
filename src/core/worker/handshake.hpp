// The executor's handshake: the hello with its token and capabilities, and
// the scheduler's hello_ack, which turn an open transport into an attached
// link. Runs on the calling thread; the link it returns is owned by that
// caller until the link's threads are started.
//
//   unconnected --connect--> connected (AttachTransport)
//   connected --handshake--> attached (AttachedLink): the write timeout holds
//       for the life of the link, reads block indefinitely
//   connected --handshake fails--> closed (every part dropped)
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/worker/attach_transport.hpp"
#include "core/worker/executor_config.hpp"
#include "core/worker/frame_io.hpp"

namespace orvane::executor {

inline constexpr std::string_view CAP_SIDE_CHANNEL = "side_channel";

class AttachError {
 public:
  // Variant order is part of the contract.
  enum class Kind { Transport, Frame, Refused };

  static AttachError transport(IoError e) { return AttachError(Kind::Transport, std::move(e)); }
  static AttachError frame(wire::FrameError e) { return AttachError(Kind::Frame, std::move(e)); }
  static AttachError refused() { return AttachError(Kind::Refused, std::monostate{}); }

  Kind kind() const { return kind_; }
  const wire::FrameError* frame_error() const { return std::get_if<wire::FrameError>(&cause_); }
  std::string message() const;

 private:
  AttachError(Kind k, std::variant<std::monostate, IoError, wire::FrameError> cause)
      : kind_(k), cause_(std::move(cause)) {}
  Kind kind_;
  std::variant<std::monostate, IoError, wire::FrameError> cause_;
};

struct AttachedLink {
  ExecutorConfig config;
  std::string scheduler_id;
  std::vector<std::string> scheduler_capabilities;
  std::string peer;
  std::unique_ptr<wire::FrameReader> reader;
  std::unique_ptr<wire::FrameWriter> writer;
  TimeoutControl read_timeout;
  TimeoutControl write_timeout;
  std::function<void()> close;
};

// The hello announces "lease" after the configured capabilities (once). A
// token is never sent over plaintext TCP to a peer that is not loopback.
std::expected<AttachedLink, AttachError> handshake(std::unique_ptr<AttachTransport> transport, ExecutorConfig config);

}  // namespace orvane::executor
