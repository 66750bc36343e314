// One fuzz iteration over the frame readers, both message decoders and the
// writer's limits, shared by the libFuzzer target and the corpus regression
// test. Returns null when every invariant held, else a description of the one
// that broke. Stateless.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "core/worker/frame_io.hpp"
#include "core/worker/messages.hpp"
#include "core/worker/step_snapshot.hpp"

namespace orvane::wire::fuzzing {

class BytesSource final : public ByteSource {
 public:
  // Odd chunk sizes so frames straddle buffer refills.
  explicit BytesSource(std::string_view data, size_t chunk = 13) : data_(data), chunk_(chunk) {}
  FrameResult<size_t> read(char* buf, size_t n) override {
    size_t take = std::min({n, data_.size(), chunk_});
    data_.copy(buf, take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

class NullSink final : public ByteSink {
 public:
  FrameResult<void> write_all(std::string_view) override { return {}; }
};

class CollectSink final : public ByteSink {
 public:
  explicit CollectSink(std::string& out) : out_(out) {}
  FrameResult<void> write_all(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// The input's first bytes as valid UTF-8 text: ASCII kept (control bytes
// included), every other byte replaced by a 2-, 3- or 4-byte character so
// cuts meet sequences of every length. One input length in 64 is made long:
// a filler without control bytes past the header limit, then the text itself,
// where the writer has to cut. (Frames near 64 KiB are slow under the
// sanitizers, so long texts are kept rare.)
inline std::string free_text(std::string_view data) {
  std::string out;
  for (unsigned char c : data.substr(0, 256)) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c % 3 == 0)
      out += "\xc3\xa9";
    else if (c % 3 == 1)
      out += "\xe2\x82\xac";
    else
      out += "\xf0\x9f\x98\x80";
  }
  if (data.size() % 64 == 1 && !out.empty()) {
    std::string unit = out;
    for (char& ch : unit) {
      if (static_cast<unsigned char>(ch) < 0x20) ch = 'x';
    }
    std::string filler;
    while (filler.size() <= kMaxHeaderBytes) filler += unit;
    out = filler + out;
  }
  return out;
}

// What the writer puts on the wire the reader takes back: a long free-form
// text (an error, a log message) is shortened and marked rather than refused
// or written past the reader's limit; anything else too large fails before a
// byte is written.
inline FrameResult<void> write_any(FrameWriter& w, const ExecutorMessage& m) { return write_executor_frame(w, m, {}); }
inline FrameResult<void> write_any(FrameWriter& w, const SchedulerMessage& m) {
  return write_scheduler_frame(w, m, {});
}

template <class M, class Read, class GetText>
const char* check_written_is_readable(const M& m, Read read, const std::string& text, GetText got_text) {
  static_assert(std::is_same_v<decltype(got_text(m)), const std::string*>);
  std::string wire;
  FrameWriter w(std::make_unique<CollectSink>(wire));
  if (!write_any(w, m)) return "a frame whose only large field is free-form text was refused";
  FrameReader r(std::make_unique<BytesSource>(wire, 4099));
  auto back = read(r);
  if (!back) return "a written frame is refused by the reader";
  if (back->message.index() != m.index()) return "a written frame reads back as another type";
  const std::string* t = got_text(back->message);
  if (!t) return "a written frame lost its text";
  if (*t == text) return nullptr;
  if (!t->ends_with(kTruncatedMarker)) return "a changed text carries no truncation marker";
  std::string_view kept(*t);
  kept.remove_suffix(kTruncatedMarker.size());
  if (!std::string_view(text).starts_with(kept)) return "a shortened text is not a prefix of the original";
  return nullptr;
}

inline const char* check_failure_text(const std::string& text) {
  const ExecutorMessage m = Failure{"j", text, 0, 3, "t", 1, true, false, std::string("lease")};
  return check_written_is_readable(m, read_executor_frame, text, [](const ExecutorMessage& back) {
    auto* f = std::get_if<Failure>(&back);
    return f ? &f->error : nullptr;
  });
}

inline const char* check_log_text(const std::string& text) {
  const ExecutorMessage m = TaskLog{"j", "t", "INFO", text, std::nullopt, std::nullopt};
  return check_written_is_readable(m, read_executor_frame, text, [](const ExecutorMessage& back) {
    auto* l = std::get_if<TaskLog>(&back);
    return l ? &l->message : nullptr;
  });
}

inline const char* check_step_ack_text(const std::string& text) {
  const SchedulerMessage m = StepAck{"j", 1, false, false, std::nullopt, text, StepFailureKind::Retryable};
  return check_written_is_readable(m, read_scheduler_frame, text, [](const SchedulerMessage& back) {
    auto* a = std::get_if<StepAck>(&back);
    return a && a->error ? &*a->error : nullptr;
  });
}

// A job's metadata is not free-form: too large, the frame fails alone.
inline const char* check_job_metadata(const std::string& text) {
  const SchedulerMessage job = Job{"j", "t", 0, 0, 3, "default", 0, std::nullopt, {}, text, std::nullopt};
  std::string wire;
  FrameWriter w(std::make_unique<CollectSink>(wire));
  if (!write_scheduler_frame(w, job, {})) return wire.empty() ? nullptr : "a refused job frame left bytes on the wire";
  FrameReader r(std::make_unique<BytesSource>(wire, 4099));
  auto back = read_scheduler_frame(r);
  if (!back || !(back->message == job)) return "a written job frame does not read back whole";
  return nullptr;
}

inline const char* check_writer_limits(std::string_view data) {
  const std::string text = free_text(data);
  const char* (*checks[])(const std::string&) = {check_failure_text, check_log_text, check_step_ack_text,
                                                 check_job_metadata};
  // A long text goes through one check only, picked by the first byte.
  if (text.size() > kMaxHeaderBytes) {
    return checks[data.empty() ? 0 : static_cast<unsigned char>(data[0]) % 4](text);
  }
  for (auto check : checks) {
    if (auto e = check(text)) return e;
  }
  return nullptr;
}

template <class M, class Decode>
const char* check_round_trip(const M& m, Decode decode) {
  std::string header = encode_header(m);
  if (header.find('\n') != std::string::npos) return "an encoded header holds a raw newline";
  auto again = decode(header);
  if (!again) return "an encoded header does not decode";
  if (!(*again == m)) return "a header does not survive encode and decode";
  return nullptr;
}

inline const char* fuzz_one(std::string_view data) {
  if (auto m = decode_executor_message(data)) {
    if (auto e = check_round_trip(*m, decode_executor_message)) return e;
  }
  if (auto m = decode_scheduler_message(data)) {
    if (auto e = check_round_trip(*m, decode_scheduler_message)) return e;
  }
  (void)decode_preamble(data);
  if (data.size() % 4 == 1) {
    if (auto e = check_writer_limits(data)) return e;
  }
  if (auto steps = decode_step_snapshot("j", data)) {
    auto again = decode_step_snapshot("j", encode_job_steps(*steps));
    if (!again || *again != *steps) return "a step snapshot does not survive encode and decode";
  }

  // Streams: every successful read consumes at least one byte, so both loops end.
  FrameReader tolerant(std::make_unique<BytesSource>(data));
  FrameWriter writer(std::make_unique<NullSink>());
  for (;;) {
    auto f = read_scheduler_frame_tolerant(tolerant);
    if (!f) break;
    if (auto* known = std::get_if<Frame<SchedulerMessage>>(&*f)) {
      if (declared_payload_len(known->message) != known->payload.size()) return "payload length differs from header";
      (void)write_scheduler_frame(writer, known->message, known->payload);
    }
  }
  FrameReader strict(std::make_unique<BytesSource>(data));
  for (;;) {
    auto f = read_executor_frame(strict);
    if (!f) break;
    if (declared_payload_len(f->message) != f->payload.size()) return "payload length differs from header";
    (void)write_executor_frame(writer, f->message, f->payload);
  }
  return nullptr;
}

}  // namespace orvane::wire::fuzzing
