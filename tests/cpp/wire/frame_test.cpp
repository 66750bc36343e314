// Frame layout, the two limits and the stream errors, through the writers and
// both scheduler-frame readers as well as the executor-frame reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/worker/frame_io.hpp"
#include "test_streams.hpp"

namespace orvane::wire {
namespace {

using testing::reader_of;

// Writes frames into plain strings and feeds strings back through the readers, so both ends of the
// protocol are checked without a socket. A frame is one JSON header line followed by as many raw
// payload bytes as the header declares. The round trips compare what was read with what was
// written, while the refusal tests compare exact error texts or kinds and check that a rejected
// write left the stream empty. Small read chunks make headers and payloads cross buffer
// boundaries, and a stalling source lets memory be measured in the middle of a payload.
std::string header_of_size(size_t json_bytes) {
  // {"type":"shutdown","pad":"..."} padded to exactly json_bytes.
  std::string base = R"({"type":"shutdown","pad":"")";
  // `base` holds 27 bytes, including both quotes of the empty pad, and the extra 1 is the closing
  // brace. For 65535 bytes the pad is 65507 characters. A size below 28 would wrap around, as the
  // subtraction is unsigned.
  std::string pad(json_bytes - base.size() - 1, 'p');
  return R"({"type":"shutdown","pad":")" + pad + "\"}";
}

TEST(FrameErrorTest, DisplayTexts) {
  // The message shows only the second argument; the first is kept apart and read through
  // `io_kind()`.
  EXPECT_EQ(FrameError::io("unexpected end of file", "peer closed mid-header").message(),
            "protocol I/O error: peer closed mid-header");
  EXPECT_EQ(FrameError::peer_closed().message(), "peer closed the connection");
  EXPECT_EQ(FrameError::header_too_large().message(), "frame header exceeds 65536 bytes");
  EXPECT_EQ(FrameError::payload_too_large(67108865).message(),
            "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
  EXPECT_EQ(FrameError::malformed_header("missing field `type`").message(),
            "malformed frame header: missing field `type`");
  // The order is declared, then supplied; swapped arguments would still compile and give a wrong
  // text.
  EXPECT_EQ(FrameError::length_mismatch(10, 9).message(), "frame declared 10 payload bytes but 9 were supplied");
  EXPECT_EQ(FrameError::version_mismatch(1, 2).message(), "protocol version mismatch: we speak 1, peer speaks 2");
  EXPECT_EQ(FrameError::unexpected_frame("hello_ack").message(), "expected a hello_ack frame");
}

TEST(FrameWriteTest, EveryKindRoundTripsThroughWriterAndReader) {
  std::string stream;
  FrameWriter w(std::make_unique<testing::StringSink>(stream));
  // The newline in the JobSteps payload shows that payloads are read by length and not by line.
  // The newline and quote in the Job id have to be escaped, or the header would end early.
  std::vector<std::pair<SchedulerMessage, std::string>> sched = {
      {HelloAck{"prefork", 1, {"lease"}}, ""},
      {JobSteps{"j", 4}, "[]\nx"},
      {Job{"j\n\"1", "t", 3, 0, 1, "q", 10, "ns", {"m"}, "meta", "L"}, "abc"},
      {StepAck{"j", 1, false, false, std::nullopt, "e", StepFailureKind::Permanent}, ""},
      {Cancel{"j"}, ""},
      {Shutdown{}, ""},
  };
  for (const auto& [m, p] : sched) ASSERT_TRUE(write_scheduler_frame(w, m, p));
  // Small chunks: headers and payloads straddle the reader's buffer refills.
  auto r = reader_of(stream, 7);
  for (const auto& [m, p] : sched) {
    auto f = read_scheduler_frame(r);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->message, m);
    EXPECT_EQ(f->payload, p);
  }
  // After the last frame the stream ends on a frame boundary, which counts as a closed peer and
  // not as an I/O error.
  EXPECT_EQ(read_scheduler_frame(r).error().kind(), FrameError::Kind::PeerClosed);

  std::string estream;
  FrameWriter ew(std::make_unique<testing::StringSink>(estream));
  // The two Success frames with an empty payload differ only in a missing and a zero result
  // length, and that difference must survive the trip.
  std::vector<std::pair<ExecutorMessage, std::string>> exec = {
      {Hello{"e", "python", "2.1.0", {"a"}, 1, 1, {"lease", "steps"}, std::nullopt}, ""},
      {Heartbeat{1}, ""},
      {Progress{"j", 50, "L"}, ""},
      {TaskLog{"j", "t", "INFO", "m", 5, std::nullopt}, "extra"},
      {Success{"j", std::nullopt, "t", 1, std::nullopt}, ""},
      {Success{"j", 0, "t", 1, std::nullopt}, ""},
      {Success{"j", 3, "t", 1, "L"}, "res"},
      {Failure{"j", "bad", 1, 2, "t", 3, true, true, std::nullopt}, ""},
      {Cancelled{"j", "t", 4, std::nullopt}, ""},
      {StepCommit{"j", 0, "k", StepKind::Sleep, 99, 2, std::nullopt}, "ok"},
      {Slept{"j", "t", 100, 5, std::nullopt}, ""},
  };
  for (const auto& [m, p] : exec) ASSERT_TRUE(write_executor_frame(ew, m, p));
  // Chunks of 5 bytes again split headers and payloads over several reads.
  auto er = reader_of(estream, 5);
  for (const auto& [m, p] : exec) {
    auto f = read_executor_frame(er);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->message, m);
    EXPECT_EQ(f->payload, p);
  }
}

TEST(FrameWriteTest, LengthMismatchWritesNothing) {
  struct Case {
    std::variant<ExecutorMessage, SchedulerMessage> m;
    std::string payload;
    uint64_t declared;
  };
  // A mismatch counts in both directions: the first case supplies 9 of 10 declared bytes, the
  // others supply one byte where none is declared. A missing length and a message kind without a
  // length field both count as 0.
  std::vector<Case> cases = {
      {ExecutorMessage{Success{"j", 10, "t", 0, std::nullopt}}, std::string(9, 'x'), 10},
      {ExecutorMessage{TaskLog{"j", "t", "l", "m", std::nullopt, std::nullopt}}, "x", 0},
      {ExecutorMessage{Heartbeat{1}}, "x", 0},
      {SchedulerMessage{Cancel{"j"}}, "x", 0},
  };
  for (const auto& c : cases) {
    std::string out;
    FrameWriter w(std::make_unique<testing::StringSink>(out));
    // The outer variant holds one of two message variants, so the visit picks the direction and
    // `if constexpr` compiles only the matching writer for each.
    auto r = std::visit(
        [&](const auto& m) {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ExecutorMessage>) {
            return write_executor_frame(w, m, c.payload);
          } else {
            return write_scheduler_frame(w, m, c.payload);
          }
        },
        c.m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("frame declared {} payload bytes but {} were supplied", c.declared, c.payload.size()));
    // The lengths must be compared before the header goes out; a header already written would make
    // the reader take later frames for payload.
    EXPECT_TRUE(out.empty());
  }
}

TEST(FrameWriteTest, JobWithPayloadWritesHeaderNewlineAndBytes) {
  std::string out;
  FrameWriter w(std::make_unique<testing::StringSink>(out));
  Job job{"j", "t", 3, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_scheduler_frame(w, job, "abc"));
  // The payload follows the newline directly and has no terminator of its own, so the next header
  // would start right after "abc".
  EXPECT_EQ(out, encode_header(SchedulerMessage{job}) + "\nabc");
}

// Regression: a traceback longer than the header limit used to be written
// whole, and the reading end then ended the child's link.
TEST(FrameWriteTest, LongFailureTextIsShortenedToFitTheReader) {
  std::string out;
  FrameWriter w(std::make_unique<testing::StringSink>(out));
  std::string error;
  // Each turn adds 13 bytes that take 18 in JSON, since \x01 becomes a 6-byte escape. 5000 turns
  // thus need 90000 bytes, so counting the raw 65000 would wrongly suggest that this part fits.
  // The literal is split because the hex escape would otherwise swallow the e's after it.
  for (size_t i = 0; i < 5000; ++i)
    error +=
        "\x01"
        "eeeeeeeeeeee";                        // 6-byte escapes early on
  error += std::string(70000, 'e') + "\n\"é";  // escapes and multibyte near the end
  ASSERT_TRUE(write_executor_frame(w, Failure{"j", error, 0, 0, "t", 0, true, false, "L"}, {}));
  // The limit applies to the encoded line with its newline; the payload is empty, so the whole
  // output is that line.
  ASSERT_LE(out.size(), kMaxHeaderBytes);
  auto r = reader_of(out);
  auto f = read_executor_frame(r);
  ASSERT_TRUE(f) << f.error().message();
  const auto& got = std::get<Failure>(f->message);
  EXPECT_TRUE(got.error.ends_with(kTruncatedMarker));
  // Only the error text gives way; the fields around it must arrive whole.
  EXPECT_EQ(got.lease, "L");
  // What precedes the marker must be an unchanged prefix of the original text, so a cut through an
  // escape or a character would show here.
  EXPECT_TRUE(error.starts_with(got.error.substr(0, got.error.size() - kTruncatedMarker.size())));
}

TEST(FrameWriteTest, OversizeJobFailsAloneWithoutTouchingTheStream) {
  std::string out;
  FrameWriter w(std::make_unique<testing::StringSink>(out));
  // The 70000 characters sit in a job's metadata, which is refused where a failure text would be
  // shortened.
  Job big{"j", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::string(70000, 'm'), std::nullopt};
  auto r = write_scheduler_frame(w, big, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame header exceeds 65536 bytes");
  EXPECT_TRUE(out.empty());
  // The stream stays usable for the next frame.
  ASSERT_TRUE(write_scheduler_frame(w, Shutdown{}, {}));
  EXPECT_EQ(out, "{\"type\":\"shutdown\"}\n");
}

TEST(FrameReadTest, HeaderLimitIsExactlySixtyFourKibIncludingTheNewline) {
  // 65535 bytes of JSON and the newline make exactly 65536, the largest line accepted. One more
  // byte of JSON is refused below.
  auto ok = reader_of(header_of_size(65535) + "\n");
  auto f = read_scheduler_frame(ok);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->message, SchedulerMessage{Shutdown{}});

  auto big = reader_of(header_of_size(65536) + "\n");
  EXPECT_EQ(read_scheduler_frame(big).error().message(), "frame header exceeds 65536 bytes");
}

TEST(FrameReadTest, EndOfStreamIsToldApartByPosition) {
  auto empty = reader_of("");
  EXPECT_EQ(read_scheduler_frame(empty).error().message(), "peer closed the connection");

  auto mid_header = reader_of("{\"type\":\"shut");
  EXPECT_EQ(read_scheduler_frame(mid_header).error().message(), "protocol I/O error: peer closed mid-header");

  // The header promises 5 payload bytes and only 2 follow, so the end falls inside the payload and
  // is an I/O error, not a closed peer.
  auto mid_payload = reader_of(
      encode_header(SchedulerMessage{Job{"j", "t", 5, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}}) +
      "\nab");
  auto e = read_scheduler_frame(mid_payload).error();
  EXPECT_EQ(e.kind(), FrameError::Kind::Io);
  EXPECT_EQ(e.io_kind(), "unexpected end of file");
}

TEST(FrameReadTest, MalformedHeadersInBothReaders) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Columns count from 1: in the last case the object fills columns 1 to 17, the space is 18 and
  // the stray x is 19.
  const Case cases[] = {
      {"\n", "malformed frame header: EOF while parsing a value at column 2"},
      {"{\"job_id\":\"j\"}\n", "malformed frame header: missing field `type`"},
      {"not json\n", "malformed frame header: expected value at column 1"},
      {"{\"type\":\"cancel\"} x\n", "malformed frame header: trailing characters at column 19"},
  };
  for (const auto& c : cases) {
    auto strict = reader_of(c.line);
    EXPECT_EQ(read_scheduler_frame(strict).error().message(), c.error) << c.line;
    // A reader consumes its stream, so the second one needs a fresh copy of the line.
    auto tolerant = reader_of(c.line);
    EXPECT_EQ(read_scheduler_frame_tolerant(tolerant).error().message(), c.error) << c.line;
  }
}

TEST(FrameReadTest, PayloadLimitIsCheckedFromTheHeaderAlone) {
  auto header = [](uint64_t n) {
    return encode_header(
               SchedulerMessage{Job{"j", "t", n, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt}}) +
           "\n";
  };
  // No payload bytes follow: the refusal must come before any read of them.
  auto over = reader_of(header(67108865));
  // If the reader asked for the payload first, it would meet the end of the stream and report an
  // I/O error instead.
  auto e = read_scheduler_frame(over).error();
  EXPECT_EQ(e.kind(), FrameError::Kind::PayloadTooLarge);
  EXPECT_EQ(e.number1(), 67108865u);

  // The limit of 64 MiB is inclusive: 67108864 bytes pass and one more is refused.
  auto at_limit = reader_of(header(67108864) + std::string(67108864, 'z'));
  auto f = read_scheduler_frame(at_limit);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->payload.size(), 67108864u);
}

// The resident memory of this process in KiB.
int64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The 6 skips "VmRSS:"; `stoll` then passes over the blanks and stops before the unit. Without
    // such a line the result is -1.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Regression: the reader allocated a payload's declared length (up to 64 MiB)
// before a byte of it arrived, so a peer declaring large payloads and sending
// none made the process hold that much for each of them.
TEST(FrameReadTest, APayloadBufferGrowsWithTheBytesThatArriveNotWithTheDeclaredLength) {
  // A header declaring 64 MiB, 1000 bytes of payload, then a stall: the
  // memory is measured while the reader waits for the rest.
  class Stalls final : public ByteSource {
   public:
    explicit Stalls(std::string data) : data_(std::move(data)) {}
    FrameResult<size_t> read(char* buf, size_t n) override {
      // Reached once all the data has been handed out, that is, while the reader is waiting for
      // the remaining payload. The error then ends the read, so the test does not hang.
      if (pos_ == data_.size()) {
        rss_at_stall = rss_kib();
        return std::unexpected(FrameError::io("timed out", "stalled"));
      }
      size_t take = std::min(n, data_.size() - pos_);
      data_.copy(buf, take, pos_);
      pos_ += take;
      return take;
    }
    // Stays -1 if the reader never got as far as the stall or the memory could not be read, which
    // the ASSERT_GE below turns into a failure.
    int64_t rss_at_stall = -1;

   private:
    std::string data_;
    size_t pos_ = 0;
  };
  const int64_t before = rss_kib();
  auto source = std::make_unique<Stalls>(
      encode_header(ExecutorMessage{StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 67108864, std::nullopt}}) +
      "\n" + std::string(1000, 'p'));
  // Taken before the move, as the reader owns the source from then on. The pointer remains usable
  // as long as `r` lives.
  Stalls* stalls = source.get();
  FrameReader r(std::move(source));
  auto f = read_executor_frame(r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "protocol I/O error: stalled");
  ASSERT_GE(stalls->rss_at_stall, 0);
  // 16 MiB leaves room for ordinary buffers, yet a fully resident buffer of the declared 64 MiB
  // would far exceed it.
  EXPECT_LT(stalls->rss_at_stall - before, 16 * 1024) << "KiB resident while 1000 payload bytes had arrived";
}

TEST(FrameReadTest, TolerantReaderSkipsUnknownTypesWithTheirPayload) {
  for (const char* key : {"payload_len", "result_len", "extra_len"}) {
    // The skip has to take exactly the 5 bytes ABCDE: one too few or too many and the cancel
    // header behind them would no longer parse. The doubled braces are how fmt writes a single
    // one.
    std::string stream = fmt::format("{{\"type\":\"future_thing\",\"{}\":5}}\nABCDE", key) +
                         encode_header(SchedulerMessage{Cancel{"j"}}) + "\n";
    auto r = reader_of(stream, 3);
    auto first = read_scheduler_frame_tolerant(r);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(std::get<UnknownFrame>(*first).type, "future_thing");
    auto second = read_scheduler_frame_tolerant(r);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(std::get<Frame<SchedulerMessage>>(*second).message, SchedulerMessage{Cancel{"j"}});
  }
  // Without a length key nothing is skipped.
  auto r = reader_of("{\"type\":\"future_thing\"}\n{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(std::get<UnknownFrame>(*read_scheduler_frame_tolerant(r)).type, "future_thing");
  EXPECT_EQ(std::get<Frame<SchedulerMessage>>(*read_scheduler_frame_tolerant(r)).message, SchedulerMessage{Shutdown{}});
  // An unknown type with an oversize length is refused, not skipped.
  auto huge = reader_of("{\"type\":\"x\",\"payload_len\":67108865}\n");
  // The limit holds for skipped payloads too, so an unknown type cannot make the reader work
  // through an unbounded length.
  EXPECT_EQ(read_scheduler_frame_tolerant(huge).error().kind(), FrameError::Kind::PayloadTooLarge);
  // The strict reader refuses the unknown type.
  auto strict = reader_of("{\"type\":\"future_thing\"}\n");
  EXPECT_EQ(read_scheduler_frame(strict).error().kind(), FrameError::Kind::MalformedHeader);
}

TEST(FrameReadTest, TolerantReaderDoesNotSkipAKnownTypeWithBadFields) {
  // "job" is a known type that lacks a required field. Passing it off as an unknown frame would
  // drop the job silently, so the tolerant reader has to return the error.
  auto r = reader_of("{\"type\":\"job\",\"id\":\"j\",\"payload_len\":3}\nabc{\"type\":\"shutdown\"}\n");
  auto e = read_scheduler_frame_tolerant(r).error();
  EXPECT_EQ(e.message(), "malformed frame header: missing field `task_name`");
}

}  // namespace
}  // namespace orvane::wire
