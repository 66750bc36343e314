// UUIDv7 job ids with a 42-bit counter. The process-wide generator is guarded
// by one mutex, held only for the counter step and across fork() (so a child
// never inherits it locked). The random bits come from the kernel's source,
// read a block at a time into a per-thread buffer.
#include "core/records/job_id.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/runtime/mutex.hpp"

namespace orvane {
namespace {

constexpr uint64_t kCounterMask = (uint64_t{1} << kJobIdCounterBits) - 1;
constexpr uint64_t kSeedMask = (uint64_t{1} << (kJobIdCounterBits - 1)) - 1;

// Fills `buf` from the kernel's cryptographic source. Without it ids could
// collide across processes, so failing here is fatal rather than silent.
void fill_random(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// One getrandom call serves many ids. A forked child must never replay its
// parent's unused bytes, so every fork starts a new generation (see ForkGuard)
// and a buffer filled in an older one is refilled before use.
std::atomic<uint64_t> g_fork_generation{0};

struct RandomBuffer {
  uint8_t bytes[512];
  size_t used = sizeof bytes;
  uint64_t generation = std::numeric_limits<uint64_t>::max();
};
thread_local RandomBuffer t_random;

void take_random(void* out, size_t len) {
  RandomBuffer& b = t_random;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (b.generation != generation || sizeof b.bytes - b.used < len) {
    fill_random(b.bytes, sizeof b.bytes);
    b.used = 0;
    b.generation = generation;
  }
  std::memcpy(out, b.bytes + b.used, len);
  b.used += len;
}

uint64_t random_u64() {
  uint64_t v = 0;
  take_random(&v, sizeof v);
  return v;
}

uint64_t wall_ms() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  const auto sec = static_cast<uint64_t>(ts.tv_sec);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (sec > kMax / 1000) return kMax;
  const uint64_t ms = sec * 1000;
  const auto extra = static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return ms > kMax - extra ? kMax : ms + extra;
}

runtime::Mutex g_mutex;
JobIdGenerator g_generator GUARDED_BY(g_mutex);

// A child has only the thread that forked. Had another thread held g_mutex at
// that moment, the child would inherit it locked with no owner left to
// release it, and its first id would wait forever. So the fork itself takes
// g_mutex (it is only ever held for a counter step, and its holder waits for
// nothing, so the fork waits briefly at most) and both sides let it go; the
// child's state is then the parent's after a whole step. Registered while the
// library loads, before any thread can fork, rather than at the first id: a
// lazy registration could itself be cut in half by a fork.
struct ForkGuard {
  ForkGuard() {
    if (pthread_atfork(&prepare, &in_parent, &in_child) != 0) std::abort();
  }
  // The lock spans the fork: taken in prepare, let go on either side.
  static void prepare() ACQUIRE(g_mutex) { g_mutex.lock(); }
  static void in_parent() RELEASE(g_mutex) { g_mutex.unlock(); }
  static void in_child() RELEASE(g_mutex) {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    g_mutex.unlock();
  }
};
const ForkGuard g_fork_guard;

}  // namespace

std::array<uint8_t, 16> JobIdGenerator::next(uint64_t ms, uint64_t counter_seed, uint32_t tail) {
  if (ms > last_ms_) {
    last_ms_ = ms;
    counter_ = counter_seed & kSeedMask;  // top counter bit starts at 0: room to grow
  } else {
    // Same millisecond, or the clock went back: keep L so ids stay ordered.
    ++counter_;
    if (counter_ > kCounterMask) {
      ++last_ms_;
      counter_ = counter_seed & kSeedMask;
    }
  }
  const uint64_t l = last_ms_;
  const uint64_t c = counter_;
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(l >> (40 - 8 * i));
  b[6] = static_cast<uint8_t>(0x70 | ((c >> 38) & 0x0f));
  b[7] = static_cast<uint8_t>(c >> 30);
  b[8] = static_cast<uint8_t>(0x80 | ((c >> 24) & 0x3f));
  b[9] = static_cast<uint8_t>(c >> 16);
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  b[12] = static_cast<uint8_t>(tail >> 24);
  b[13] = static_cast<uint8_t>(tail >> 16);
  b[14] = static_cast<uint8_t>(tail >> 8);
  b[15] = static_cast<uint8_t>(tail);
  return b;
}

std::string format_uuid(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string new_job_id() {
  // Draw randomness outside the lock; the seed is only used on a restart.
  const uint64_t seed = random_u64();
  uint32_t tail = 0;
  take_random(&tail, sizeof tail);
  const uint64_t ms = wall_ms();
  std::array<uint8_t, 16> bytes;
  {
    runtime::MutexLock lock(g_mutex);
    bytes = g_generator.next(ms, seed, tail);
  }
  return format_uuid(bytes);
}

}  // namespace orvane
