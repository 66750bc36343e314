// The allowlisting resolver: the system's answer for a name, the policy
// applied to every answer, lookup failures with their reasons, and the 32
// permits that bound the lookup threads even when callers gave up waiting.
#include "core/http/resolver.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <semaphore>
#include <thread>

#include "core/http/request_auth.hpp"
#include "support/eventually.hpp"

namespace orvane::resolver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs AllowlistResolver against lookups the tests supply, so only the localhost test depends on
// the machine's own name service. Each test builds a policy from an allowlist text and a loopback
// flag, resolves a name against a deadline, and mostly compares the exact error text. The permit
// test parks real lookup threads on a semaphore and counts them by thread name. The final group
// needs no resolver: it checks HMAC signing and bearer header values.
std::shared_ptr<const net::OutboundPolicy> policy(const char* allow, bool loopback) {
  return std::make_shared<const net::OutboundPolicy>(net::OutboundPolicy{*allowlist::parse(allow), loopback});
}

// The returned lookup ignores the host and gives the same list each time. It captures the vector
// by value but only the pointers to the texts, so those must outlive it, as string literals do.
// Each text must parse, since the result is dereferenced unchecked. An empty list is a successful
// lookup with no addresses, not an error.
LookupFn answers(std::vector<const char*> addresses) {
  return [addresses](const std::string&) -> LookupResult {
    std::vector<net::IpAddress> out;
    for (const char* a : addresses) out.push_back(*net::parse_ip(a));
    return out;
  };
}

// Reads the comm file of each task of this process. Linux keeps at most 15 characters of a thread
// name, so a longer `name` would never match.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may exit between the directory read and this open; the line then stays empty and
    // does not match a real name.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  closedir(d);
  return n;
}

TEST(AllowlistResolver, AsksTheSystemAndChecksItsAnswer) {
  AllowlistResolver open(policy("localhost", true));
  auto got = open.resolve("localhost", Clock::now() + 5s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(std::find(got->begin(), got->end(), net::IpAddress::v4(127, 0, 0, 1)), got->end());

  AllowlistResolver closed(policy("localhost", false));
  // The name itself is still on the allowlist here; the refusal comes from the address it resolves
  // to.
  auto refused = closed.resolve("localhost", Clock::now() + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), net::ResolveError::Kind::LoopbackNotAllowed);
  EXPECT_TRUE(refused.error().text().starts_with("host 'localhost' resolves to ")) << refused.error().text();
}

// The acceptable address comes first, so a resolver that stopped at the first good one, or
// filtered out the bad one, would fail here.
TEST(AllowlistResolver, RefusesTheWholeAnswerForOneForbiddenAddress) {
  AllowlistResolver r(policy("hooks.test", false), answers({"203.0.113.7", "169.254.169.254"}));
  auto got = r.resolve("hooks.test", Clock::now() + 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "host 'hooks.test' resolves to 169.254.169.254, which is never a valid destination");
}

TEST(AllowlistResolver, ReportsLookupFailuresWithTheirReason) {
  AllowlistResolver failing(policy("nowhere.test", false), [](const std::string&) -> LookupResult {
    return std::unexpected("Name or service not known");
  });
  EXPECT_EQ(failing.resolve("nowhere.test", Clock::now() + 5s).error().text(),
            "could not resolve 'nowhere.test': Name or service not known");

  AllowlistResolver empty(policy("nowhere.test", false), answers({}));
  EXPECT_EQ(empty.resolve("nowhere.test", Clock::now() + 5s).error().text(),
            "could not resolve 'nowhere.test': no addresses");

  // An exception in the lookup must not reach the caller: it comes back as an ordinary error
  // result.
  AllowlistResolver throwing(policy("nowhere.test", false),
                             [](const std::string&) -> LookupResult { throw std::runtime_error("boom"); });
  EXPECT_EQ(throwing.resolve("nowhere.test", Clock::now() + 5s).error().text(),
            "could not resolve 'nowhere.test': lookup thread exited without an answer");
}

TEST(AllowlistResolver, HoldsAPermitForEveryLookupStillRunningAfterItsCallerGaveUp) {
  struct Gate {
    // Starts at zero, so each slow.test lookup blocks until the test releases a token. The lookups
    // hold the gate through a shared_ptr, since they can outlast the callers that started them.
    std::counting_semaphore<64> tokens{0};
  };
  auto gate = std::make_shared<Gate>();
  AllowlistResolver r(policy("slow.test, fast.test", false), [gate](const std::string& host) -> LookupResult {
    if (host == "slow.test") gate->tokens.acquire();
    return std::vector<net::IpAddress>{net::IpAddress::v4(203, 0, 113, 9)};
  });

  std::vector<std::thread> callers;
  std::atomic<int> timed_out{0};
  for (int i = 0; i < kPermits; ++i)
    callers.emplace_back([&] {
      auto got = r.resolve("slow.test", Clock::now() + 50ms);
      // Counted in an atomic and checked after the joins, so a wrong result in one caller shows up
      // as a count below kPermits.
      timed_out += !got && got.error().text() == "could not resolve 'slow.test': timed out";
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(timed_out.load(), kPermits);
  // Each lookup thread names itself once it runs, which on a loaded machine
  // can be after its caller gave up.
  orvane::testing::eventually([&] { return threads_named(kThreadName) >= kPermits; });
  // The wait above ends at kPermits or more; this equality also catches surplus threads.
  EXPECT_EQ(threads_named(kThreadName), kPermits);

  // A 33rd lookup waits for a permit, and gives up at its own time limit.
  auto waited = r.resolve("fast.test", Clock::now() + 100ms);
  ASSERT_FALSE(waited);
  // This text differs from "timed out" above: the caller never got as far as a lookup of its own.
  EXPECT_EQ(waited.error().text(), "could not resolve 'fast.test': no lookup slot came free within the time limit");

  // One stuck lookup ends: its permit serves the next caller.
  gate->tokens.release();
  auto served = r.resolve("fast.test", Clock::now() + 5s);
  EXPECT_TRUE(served) << served.error().text();
  // One token was released earlier and fast.test takes none, so kPermits - 1 more lets the
  // remaining parked lookups finish.
  gate->tokens.release(kPermits - 1);
  // The lookups end on their own threads, which a loaded machine runs late.
  EXPECT_TRUE(orvane::testing::eventually([&] { return threads_named(kThreadName) == 0; }))
      << threads_named(kThreadName) << " lookup threads still run";
}

}  // namespace
}  // namespace orvane::resolver

namespace orvane::http {
namespace {

std::string hex(const std::array<uint8_t, 32>& tag) {
  std::string out;
  for (uint8_t b : tag) out += fmt::format("{:02x}", b);
  return out;
}

TEST(RequestAuth, HmacSha256MatchesThePublishedVectors) {
  // RFC 4231 cases 2 (short key) and 6 (a key longer than the block).
  EXPECT_EQ(hex(*hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // SHA-256 works on 64-byte blocks, and HMAC first hashes a key longer than that, here 131 bytes.
  EXPECT_EQ(hex(*hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The signed text is the timestamp, a dot and the body, so a changed timestamp changes the
  // signature too.
  EXPECT_EQ(*signature("Jefe", 1700000000123, "{}"), "v1=" + hex(*hmac_sha256("Jefe", "1700000000123.{}")));
}

// Tab and bytes from 0x80 up pass unchanged, while newline, NUL and 0x7f are refused.
TEST(RequestAuth, BearerValuesRefuseControlBytesOnly) {
  EXPECT_EQ(*bearer_header("abc"), "Bearer abc");
  EXPECT_EQ(*bearer_header("a\tb\xC3\xA9"), "Bearer a\tb\xC3\xA9");
  EXPECT_FALSE(bearer_header("abc\n"));
  // The explicit length keeps the NUL inside the string; the literal alone would end at "a".
  EXPECT_FALSE(bearer_header(std::string("a\0b", 3)));
  EXPECT_FALSE(bearer_header("a\x7f"));
}

}  // namespace
}  // namespace orvane::http
