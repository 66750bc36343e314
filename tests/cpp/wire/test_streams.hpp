// In-memory byte streams for driving frame readers and writers in tests.
#pragma once

#include <string>

#include "core/worker/frame_io.hpp"

namespace orvane::wire::testing {

// Hands out at most `chunk` bytes per read, so buffer boundaries are exercised.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  FrameResult<size_t> read(char* buf, size_t n) override {
    size_t take = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  FrameResult<void> write_all(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

inline FrameReader reader_of(std::string data, size_t chunk = 1 << 20) {
  return FrameReader(std::make_unique<StringSource>(std::move(data), chunk));
}

}  // namespace orvane::wire::testing
