// Frames over a byte stream: one compact JSON header line, a newline, then
// exactly the declared number of payload bytes. Readers enforce the header and
// payload limits before allocating, and grow a payload's buffer as its bytes
// arrive instead of allocating the declared length ahead of them; writers refuse, before writing a byte, any
// frame the reading end would refuse, so a bad frame fails alone instead of
// ending the link. A FrameReader or FrameWriter is used by one thread at a
// time (callers serialise writers per stream); the functions hold no state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/worker/frame_error.hpp"
#include "core/worker/messages.hpp"

namespace orvane::wire {

template <class T>
using FrameResult = std::expected<T, FrameError>;

// Raw byte streams under the buffers. read() returns 0 at end of stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual FrameResult<size_t> read(char* buf, size_t n) = 0;
};
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual FrameResult<void> write_all(std::string_view bytes) = 0;
};

// A file descriptor (pipe or socket). Retries EINTR; sockets are written with
// MSG_NOSIGNAL so a vanished peer is an error, not a signal. Closes the fd
// when `owns` is set.
std::unique_ptr<ByteSource> fd_source(int fd, bool owns);
std::unique_ptr<ByteSink> fd_sink(int fd, bool owns);

class FrameReader {
 public:
  static constexpr size_t kBufferSize = 8192;
  explicit FrameReader(std::unique_ptr<ByteSource> src);

  // Up to and including the first newline, never more than `cap` bytes.
  // Sets `hit_eof` when the stream ended first.
  FrameResult<std::string> read_line(size_t cap, bool& hit_eof);
  FrameResult<void> read_exact(char* out, size_t n);

 private:
  std::unique_ptr<ByteSource> src_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

class FrameWriter {
 public:
  static constexpr size_t kBufferSize = 8192;
  explicit FrameWriter(std::unique_ptr<ByteSink> sink);
  FrameResult<void> write(std::string_view bytes);
  FrameResult<void> flush();

 private:
  std::unique_ptr<ByteSink> sink_;
  std::string buf_;
};

std::unique_ptr<FrameWriter> new_frame_writer(std::unique_ptr<ByteSink> sink);

FrameResult<void> write_executor_frame(FrameWriter& w, const ExecutorMessage& m, std::string_view payload);
// With `flush` false the frame may stay in the writer's buffer, to go out in
// one write with the next frame (a frame that must never arrive alone).
FrameResult<void> write_scheduler_frame(FrameWriter& w, const SchedulerMessage& m, std::string_view payload,
                                        bool flush = true);

FrameResult<std::string> read_header_line(FrameReader& r);
FrameResult<std::string> read_payload(FrameReader& r, uint64_t n);

template <class M>
struct Frame {
  M message;
  std::string payload;
};
struct UnknownFrame {
  std::string type;
};

FrameResult<Frame<SchedulerMessage>> read_scheduler_frame(FrameReader& r);
FrameResult<std::variant<Frame<SchedulerMessage>, UnknownFrame>> read_scheduler_frame_tolerant(FrameReader& r);
FrameResult<Frame<ExecutorMessage>> read_executor_frame(FrameReader& r);

// Marker appended where the writer shortened a text field to fit the header limit.
inline constexpr std::string_view kTruncatedMarker = " [truncated]";

}  // namespace orvane::wire
