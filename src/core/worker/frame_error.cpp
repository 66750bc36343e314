// Display texts of FrameError.
#include "core/worker/frame_error.hpp"

#include <fmt/format.h>

namespace orvane::wire {

// Builds protocol errors and renders them as text. Each factory fixes the kind and stores only the
// details that kind needs, and message() later reads them back by kind. The shared fields n1_, n2_
// and text_ therefore change meaning with the kind, so a factory and its case in message() must be
// changed together. The io_kind_ set here does not appear in the text.
FrameError FrameError::io(std::string io_kind, std::string text) {
  FrameError e(Kind::Io);
  e.io_kind_ = std::move(io_kind);
  e.text_ = std::move(text);
  return e;
}
FrameError FrameError::peer_closed() { return FrameError(Kind::PeerClosed); }
FrameError FrameError::header_too_large() { return FrameError(Kind::HeaderTooLarge); }
FrameError FrameError::payload_too_large(uint64_t declared) {
  FrameError e(Kind::PayloadTooLarge);
  e.n1_ = declared;
  return e;
}
FrameError FrameError::malformed_header(std::string reader_error) {
  FrameError e(Kind::MalformedHeader);
  e.text_ = std::move(reader_error);
  return e;
}
// The order matters, as both values have the same type: 10 declared and 8 supplied reads "frame
// declared 10 payload bytes but 8 were supplied".
FrameError FrameError::length_mismatch(uint64_t declared, uint64_t supplied) {
  FrameError e(Kind::LengthMismatch);
  e.n1_ = declared;
  e.n2_ = supplied;
  return e;
}
// Our version goes in n1_ and the peer's in n2_, the order message() prints them.
FrameError FrameError::version_mismatch(uint32_t ours, uint32_t peer) {
  FrameError e(Kind::VersionMismatch);
  e.n1_ = ours;
  e.n2_ = peer;
  return e;
}
FrameError FrameError::unexpected_frame(std::string expected_type) {
  FrameError e(Kind::UnexpectedFrame);
  e.text_ = std::move(expected_type);
  return e;
}

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("protocol I/O error: {}", text_);
    case Kind::PeerClosed:
      return "peer closed the connection";
    case Kind::HeaderTooLarge:
      return fmt::format("frame header exceeds {} bytes", kMaxHeaderBytes);
    case Kind::PayloadTooLarge:
      return fmt::format("frame payload of {} bytes exceeds the {} byte limit", n1_, kMaxPayloadBytes);
    case Kind::MalformedHeader:
      return fmt::format("malformed frame header: {}", text_);
    case Kind::LengthMismatch:
      return fmt::format("frame declared {} payload bytes but {} were supplied", n1_, n2_);
    case Kind::VersionMismatch:
      return fmt::format("protocol version mismatch: we speak {}, peer speaks {}", n1_, n2_);
    case Kind::UnexpectedFrame:
      return fmt::format("expected a {} frame", text_);
  }
  // Reached only when kind_ matches no case above.
  return "protocol error";
}

}  // namespace orvane::wire
