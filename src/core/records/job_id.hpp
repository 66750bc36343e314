// Job ids: UUID version 7 whose rand_a and leading rand_b bits carry a 42-bit
// counter (the fixed-length dedicated counter method), rendered as 36
// lower-case hyphenated characters. One generator serves the process; its
// state sits under a mutex, so ids from any thread sort as text in the order
// they were generated.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// A new id from the process-wide generator. Safe from any thread, and in a
// child forked while other threads draw ids.
std::string new_job_id();

// The generator itself, exposed so that its counter rules can be tested with
// a chosen clock and chosen random bits. Not thread-safe on its own; the
// process-wide instance behind new_job_id is guarded by a mutex.
class JobIdGenerator {
 public:
  JobIdGenerator() = default;
  // Starts from a given state (last timestamp L, counter C).
  JobIdGenerator(uint64_t last_ms, uint64_t counter) : last_ms_(last_ms), counter_(counter) {}

  // `ms` is the wall clock in milliseconds; `counter_seed` supplies 41 random
  // bits when the counter restarts; `tail` the 32 random bits of this id.
  std::array<uint8_t, 16> next(uint64_t ms, uint64_t counter_seed, uint32_t tail);

  uint64_t last_ms() const { return last_ms_; }
  uint64_t counter() const { return counter_; }

 private:
  uint64_t last_ms_ = 0;
  uint64_t counter_ = 0;
};

inline constexpr uint64_t kJobIdCounterBits = 42;

// 8-4-4-4-12 lower-case hex.
std::string format_uuid(const std::array<uint8_t, 16>& bytes);

// Whether `text` has the form format_uuid renders (any version): ids are
// compared as text, so only that form orders with the ids this system makes.
bool is_uuid_text(std::string_view text);

}  // namespace orvane
