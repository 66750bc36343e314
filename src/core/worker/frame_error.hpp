// FrameError, the error of every framing and protocol step, with its fixed
// display texts. Plain value; safe to move between threads.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::wire {

inline constexpr uint64_t kMaxHeaderBytes = 65536;      // the newline included
inline constexpr uint64_t kMaxPayloadBytes = 67108864;  // 64 MiB

class FrameError {
 public:
  // Variant order is part of the contract.
  enum class Kind {
    Io,
    PeerClosed,
    HeaderTooLarge,
    PayloadTooLarge,
    MalformedHeader,
    LengthMismatch,
    VersionMismatch,
    UnexpectedFrame,
  };

  // Io carries the I/O error's kind (e.g. "unexpected end of file") and text.
  static FrameError io(std::string io_kind, std::string text);
  static FrameError peer_closed();
  static FrameError header_too_large();
  static FrameError payload_too_large(uint64_t declared);
  static FrameError malformed_header(std::string reader_error);
  static FrameError length_mismatch(uint64_t declared, uint64_t supplied);
  static FrameError version_mismatch(uint32_t ours, uint32_t peer);
  static FrameError unexpected_frame(std::string expected_type);

  Kind kind() const { return kind_; }
  const std::string& io_kind() const { return io_kind_; }
  const std::string& detail() const { return text_; }
  uint64_t number1() const { return n1_; }
  uint64_t number2() const { return n2_; }

  std::string message() const;

 private:
  explicit FrameError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string io_kind_;
  std::string text_;
  uint64_t n1_ = 0;
  uint64_t n2_ = 0;
};

}  // namespace orvane::wire
