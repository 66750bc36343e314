// A store's records (its local wakes, quota cache and lost claims) stay
// usable in a child forked while other threads use them: the child reaches
// them through the queue it inherited, and has none of the threads that held
// their locks at the fork.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/records/local_wakes.hpp"
#include "core/records/lost_claims.hpp"
#include "core/records/quota_cache.hpp"

namespace orvane::storage {
namespace {

using namespace std::chrono_literals;

// The child runs `use` and writes its verdict ('y' or 'n'); 'h' when it does
// not answer within the bound (it hangs, and is killed).
char in_child(const std::function<bool()>& use) {
  int fds[2];
  if (pipe(fds) != 0) return 'e';
  const pid_t pid = fork();
  if (pid < 0) return 'e';
  if (pid == 0) {
    close(fds[0]);
    const char verdict = use() ? 'y' : 'n';
    _exit(write(fds[1], &verdict, 1) == 1 ? 0 : 1);
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char verdict = 'h';
  if (poll(&p, 1, 10000) != 1 || read(fds[0], &verdict, 1) != 1) {
    verdict = 'h';
    kill(pid, SIGKILL);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return verdict;
}

// A record, threads that use it without pause, and what a child does with it.
struct Case {
  const char* name;
  std::function<void()> busy;      // one step of a busy thread
  std::function<bool()> in_child;  // the child's use; true when sound
};

// Regression: a child forked while another thread held one of these locks
// inherited it locked, with no thread left to let it go: a child enqueuing
// or claiming through its inherited queue waited for good.
TEST(ForkHeld, ChildrenForkedWhileThreadsUseAStoresRecordsAllFinish) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes no locks across fork(): a child forked
  // while the busy threads allocate can hang in it, whatever the records do.
  GTEST_SKIP() << "fork with threads allocating is not safe under AddressSanitizer";
#endif
  auto wakes = std::make_shared<LocalWakes>();
  std::atomic<uint64_t> heard{0};
  LocalWakes::Subscription listening = wakes->listen([&] { heard.fetch_add(1, std::memory_order_relaxed); });
  auto quotas = std::make_shared<QuotaCache>();
  auto lost = std::make_shared<LostClaims>();
  const std::vector<Case> cases = {
      {"local wakes", [&] { wakes->due(); },
       [&] {
         // The parent's listeners are of threads the child does not have.
         const uint64_t before = heard.load();
         wakes->due();
         bool called = false;
         LocalWakes::Subscription own = wakes->listen([&] { called = true; });
         wakes->due();
         return heard.load() == before && called;
       }},
      {"quota cache",
       [&] {
         quotas->store(std::string("ns"), nullptr);
         (void)quotas->fresh(std::string("ns"));
       },
       [&] {
         quotas->store(std::string("child"), nullptr);
         return quotas->fresh(std::string("child")).has_value();
       }},
      {"lost claims",
       [&] {
         lost->add("busy", 1, {1, 2});
         lost->give_back(lost->take_due("busy"));
       },
       [&] {
         lost->add("child", 7, {3});
         const std::vector<LostClaim> due = lost->take_due("child");
         return due.size() == 1 && due[0].now == 7;
       }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t) {
      busy.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) c.busy();
      });
    }
    constexpr int kChildren = 40;
    int hung = 0;
    int wrong = 0;
    for (int i = 0; i < kChildren; ++i) {
      const char verdict = in_child(c.in_child);
      hung += verdict == 'h';
      wrong += verdict != 'h' && verdict != 'y';
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(hung, 0) << c.name << ": children that did not answer within 10 s";
    EXPECT_EQ(wrong, 0) << c.name << ": children that found the record wrong";
  }
}

}  // namespace
}  // namespace orvane::storage
