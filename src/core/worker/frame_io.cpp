// Frame reading and writing over buffered byte streams.
#include "core/worker/frame_io.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::wire {
namespace {

// Moves frames between typed messages and raw descriptors in two layers. Writing checks the sizes,
// encodes the header, shortens one text field if the header is too long, and passes header and
// payload through FrameWriter's buffer to a ByteSink. Reading takes a header line from
// FrameReader, decodes it, then reads as many payload bytes as the header declared. FrameReader
// may already hold bytes of the next frame, so a stream must stay with the same reader. Failures
// come back as FrameError values; system errors become the Io kind with their errno text.
FrameError os_error(int err) {
  return FrameError::io("os error", fmt::format("{} (os error {})", std::strerror(err), err));
}

class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~FdSource() override {
    if (owns_) ::close(fd_);
  }
  FrameResult<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
  }

 private:
  int fd_;
  bool owns_;
};

// A pipe has no MSG_NOSIGNAL: block SIGPIPE on this thread for the write and
// swallow the one it raised, so a closed reader is EPIPE and the process-wide
// signal disposition stays the embedding application's.
ssize_t write_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write was not raised by it, so it is left pending
  // instead of being swallowed below.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t put = ::write(fd, bytes.data(), bytes.size());
  // The signal calls below may change errno, and write_all inspects it after the return, so the
  // write's own value is kept and restored.
  int saved = errno;
  if (put < 0 && saved == EPIPE && !was_pending) {
    // A zero timeout makes sigtimedwait a poll: it takes the pending signal or returns at once,
    // and is repeated only when interrupted.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Must come after the swallow, since unblocking a still pending SIGPIPE would deliver it.
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return put;
}

class FdSink final : public ByteSink {
 public:
  FdSink(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~FdSink() override {
    if (owns_) ::close(fd_);
  }
  FrameResult<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t put;
      if (use_send_) {
        put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // The first write finds out whether the descriptor is a socket. A send that fails with
        // ENOTSOCK has moved no bytes, so the same bytes are retried through write_pipe, and the
        // cleared flag spares later writes the failed call.
        if (put < 0 && errno == ENOTSOCK) {
          use_send_ = false;
          continue;
        }
      } else {
        put = write_pipe(fd_, bytes);
      }
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      // The kernel may accept only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

 private:
  int fd_;
  bool owns_;
  bool use_send_ = true;
};

// Cuts `text` so the header fits, at a UTF-8 boundary, marking the cut.
bool shrink_text(std::string& text, size_t excess) {
  // A text no longer than the marker cannot shrink further. Returning false also ends the caller's
  // loop once a text has been cut down to the bare marker.
  if (text.size() <= kTruncatedMarker.size()) return false;
  // Escaping can double a byte's size (or sextuple a control byte); cut raw
  // bytes generously and let the caller re-measure.
  size_t cut = excess + kTruncatedMarker.size();
  if (cut >= text.size()) cut = text.size();
  // With 1000 bytes of text and an excess of 100, cut is 112 and keep is 888, and the 12-byte
  // marker brings the text to 900. The loop below then steps back over UTF-8 continuation bytes so
  // no character is split.
  size_t keep = text.size() - cut;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += kTruncatedMarker;
  return true;
}

template <class M>
FrameResult<void> write_frame(FrameWriter& w, const M& m, std::string_view payload, bool flush = true) {
  uint64_t declared = declared_payload_len(m);
  // The reader finds the next header by counting declared bytes, so a payload of any other length
  // would put the whole stream out of step.
  if (declared != payload.size()) return std::unexpected(FrameError::length_mismatch(declared, payload.size()));
  if (declared > kMaxPayloadBytes) return std::unexpected(FrameError::payload_too_large(declared));
  std::string header = encode_header(m);
  // The newline counts towards the limit, so the longest header that passes is 65535 bytes.
  if (header.size() + 1 > kMaxHeaderBytes) {
    // A long error or log text must not end the link: shorten the one free-form
    // text of the message. Anything else that does not fit fails this frame alone.
    M copy = m;
    // Points into the copy, so the caller's message stays intact while encode_header sees the
    // shortened text. It stays null for messages without such a field, which then fail as
    // header_too_large.
    std::string* text = nullptr;
    if constexpr (std::is_same_v<M, ExecutorMessage>) {
      if (auto* f = std::get_if<Failure>(&copy)) text = &f->error;
      if (auto* t = std::get_if<TaskLog>(&copy)) text = &t->message;
    } else {
      if (auto* a = std::get_if<StepAck>(&copy); a && a->error) text = &*a->error;
    }
    while (text && header.size() + 1 > kMaxHeaderBytes) {
      if (!shrink_text(*text, header.size() + 1 - kMaxHeaderBytes)) break;
      header = encode_header(copy);
    }
    if (header.size() + 1 > kMaxHeaderBytes) return std::unexpected(FrameError::header_too_large());
  }
  header += '\n';
  if (auto r = w.write(header); !r) return r;
  if (auto r = w.write(payload); !r) return r;
  if (!flush) return {};
  return w.flush();
}

template <class M, class Decode>
FrameResult<Frame<M>> read_frame(FrameReader& r, Decode decode) {
  auto line = read_header_line(r);
  if (!line) return std::unexpected(line.error());
  auto msg = decode(*line);
  // The payload is still unread at this point, so after a malformed header the reader may not
  // stand at the start of a frame.
  if (!msg) return std::unexpected(FrameError::malformed_header(msg.error()));
  auto payload = read_payload(r, declared_payload_len(*msg));
  if (!payload) return std::unexpected(payload.error());
  return Frame<M>{std::move(*msg), std::move(*payload)};
}

// Used by the tolerant reader to tell a broken known message from an unknown one. A known tag left
// out here would have its malformed headers reported as UnknownFrame.
constexpr std::string_view kSchedulerTags[] = {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"};

}  // namespace

std::unique_ptr<ByteSource> fd_source(int fd, bool owns) { return std::make_unique<FdSource>(fd, owns); }
std::unique_ptr<ByteSink> fd_sink(int fd, bool owns) { return std::make_unique<FdSink>(fd, owns); }

FrameReader::FrameReader(std::unique_ptr<ByteSource> src)
    : src_(std::move(src)), buf_(std::make_unique<char[]>(kBufferSize)) {}

// Copies from the buffer up to the newline and refills as needed. Bytes after the newline stay
// buffered for read_exact. A return without a newline means either the end of the stream or a full
// cap.
FrameResult<std::string> FrameReader::read_line(size_t cap, bool& hit_eof) {
  std::string out;
  hit_eof = false;
  while (out.size() < cap) {
    if (pos_ == end_) {
      auto got = src_->read(buf_.get(), kBufferSize);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        hit_eof = true;
        return out;
      }
      pos_ = 0;
      end_ = *got;
    }
    // Limiting the search to the room left under the cap keeps a newline beyond it from being
    // found or consumed.
    size_t avail = std::min(end_ - pos_, cap - out.size());
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    out.append(start, take);
    pos_ += take;
    if (nl) return out;
  }
  return out;
}

// Drains the buffer first, then reads on. For 20000 bytes with 100 buffered, it copies 100 and
// reads the next 19900 directly into the destination; once less than 8192 remains, it refills the
// buffer, which may also pick up the start of the next frame.
FrameResult<void> FrameReader::read_exact(char* out, size_t n) {
  while (n > 0) {
    if (pos_ < end_) {
      size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.get() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
      continue;
    }
    // Large remainders go straight into the destination.
    auto got = n >= kBufferSize ? src_->read(out, n) : src_->read(buf_.get(), kBufferSize);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(FrameError::io("unexpected end of file", "unexpected end of file"));
    if (n >= kBufferSize) {
      out += *got;
      n -= *got;
    } else {
      pos_ = 0;
      end_ = *got;
    }
  }
  return {};
}

FrameWriter::FrameWriter(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) { buf_.reserve(kBufferSize); }

// Collects small pieces so that they leave in one sink write: a 200-byte header and a 5000-byte
// payload share the buffer. Bytes that do not fit force out the older ones first, which keeps the
// stream in order.
FrameResult<void> FrameWriter::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() <= kBufferSize) {
    buf_.append(bytes);
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= kBufferSize) return sink_->write_all(bytes);
  buf_.append(bytes);
  return {};
}

FrameResult<void> FrameWriter::flush() {
  if (buf_.empty()) return {};
  auto r = sink_->write_all(buf_);
  // Cleared on failure too, so a later flush does not send the same bytes again.
  buf_.clear();
  return r;
}

std::unique_ptr<FrameWriter> new_frame_writer(std::unique_ptr<ByteSink> sink) {
  return std::make_unique<FrameWriter>(std::move(sink));
}

FrameResult<void> write_executor_frame(FrameWriter& w, const ExecutorMessage& m, std::string_view payload) {
  return write_frame(w, m, payload);
}
FrameResult<void> write_scheduler_frame(FrameWriter& w, const SchedulerMessage& m, std::string_view payload,
                                        bool flush) {
  return write_frame(w, m, payload, flush);
}

FrameResult<std::string> read_header_line(FrameReader& r) {
  bool eof = false;
  auto line = r.read_line(kMaxHeaderBytes, eof);
  if (!line) return line;
  // The stream ended before any byte of a header, that is, between two frames. An end after some
  // bytes is reported as Io instead.
  if (line->empty()) return std::unexpected(FrameError::peer_closed());
  if (line->back() == '\n') return line;
  if (line->size() == kMaxHeaderBytes) return std::unexpected(FrameError::header_too_large());
  return std::unexpected(FrameError::io("unexpected end of file", "peer closed mid-header"));
}

FrameResult<std::string> read_payload(FrameReader& r, uint64_t n) {
  if (n > kMaxPayloadBytes) return std::unexpected(FrameError::payload_too_large(n));
  // The declared length is the peer's word, not bytes in hand: the buffer
  // grows with what has arrived (doubling from 64 KiB), so a header that
  // declares 64 MiB and sends nothing costs 64 KiB, not 64 MiB.
  constexpr size_t kFirstChunk = 64 * 1024;
  const size_t want = static_cast<size_t>(n);
  std::string out;
  while (out.size() < want) {
    const size_t have = out.size();
    // For 200000 bytes the chunks are 65536, 65536 and 68928.
    const size_t chunk = std::min(want - have, std::max(have, kFirstChunk));
    out.resize(have + chunk);
    if (auto st = r.read_exact(out.data() + have, chunk); !st) return std::unexpected(st.error());
  }
  return out;
}

FrameResult<Frame<SchedulerMessage>> read_scheduler_frame(FrameReader& r) {
  return read_frame<SchedulerMessage>(r, decode_scheduler_message);
}

FrameResult<Frame<ExecutorMessage>> read_executor_frame(FrameReader& r) {
  return read_frame<ExecutorMessage>(r, decode_executor_message);
}

FrameResult<std::variant<Frame<SchedulerMessage>, UnknownFrame>> read_scheduler_frame_tolerant(FrameReader& r) {
  auto line = read_header_line(r);
  if (!line) return std::unexpected(line.error());
  auto msg = decode_scheduler_message(*line);
  if (msg) {
    auto payload = read_payload(r, declared_payload_len(*msg));
    if (!payload) return std::unexpected(payload.error());
    return Frame<SchedulerMessage>{std::move(*msg), std::move(*payload)};
  }
  // The full decode failed, so only the type and payload length are read, which is enough to step
  // over a frame of unknown type.
  auto pre = decode_preamble(*line);
  if (!pre) return std::unexpected(FrameError::malformed_header(msg.error()));
  for (auto tag : kSchedulerTags) {
    if (pre->type == tag) return std::unexpected(FrameError::malformed_header(msg.error()));
  }
  // Skip the unknown frame's payload without keeping it.
  if (pre->payload_len > kMaxPayloadBytes) return std::unexpected(FrameError::payload_too_large(pre->payload_len));
  char sink[4096];
  uint64_t left = pre->payload_len;
  // The payload must be consumed even though it is dropped, or the next read would take it for a
  // header. 10000 bytes go in steps of 4096, 4096 and 1808.
  while (left > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, sizeof sink));
    if (auto st = r.read_exact(sink, take); !st) return std::unexpected(st.error());
    left -= take;
  }
  return UnknownFrame{std::move(pre->type)};
}

}  // namespace orvane::wire
