// One fuzz iteration over the frame readers and both message decoders, shared
// by the libFuzzer target and the corpus regression test. Returns null when
// every invariant held, else a description of the one that broke. Stateless.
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
  explicit BytesSource(std::string_view data) : data_(data) {}
  FrameResult<size_t> read(char* buf, size_t n) override {
    // Odd chunk sizes so frames straddle buffer refills.
    size_t take = std::min({n, data_.size(), size_t{13}});
    data_.copy(buf, take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
};

class NullSink final : public ByteSink {
 public:
  FrameResult<void> write_all(std::string_view) override { return {}; }
};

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
