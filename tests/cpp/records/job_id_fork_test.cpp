// Job ids drawn in a forked child never replay the random bits its parent had
// drawn but not yet used: the child and the parent, continuing from the same
// generator state, would otherwise mint the same ids.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/records/job_id.hpp"

namespace orvane {
namespace {

TEST(JobIdFork, AChildAndItsParentDrawDifferentIdsAfterTheFork) {
  (void)new_job_id();  // the parent now holds unused random bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string ids;
    for (int i = 0; i < 8; ++i) ids += new_job_id();
    const ssize_t n = write(fds[1], ids.data(), ids.size());
    _exit(n == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string mine;
  for (int i = 0; i < 8; ++i) mine += new_job_id();
  std::string theirs(mine.size(), '\0');
  size_t got = 0;
  while (got < theirs.size()) {
    const ssize_t n = read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.size());
  // The last 8 hex digits of an id are its random tail; none may repeat.
  for (size_t i = 0; i < 8; ++i) {
    const std::string tail = theirs.substr(i * 36 + 28, 8);
    for (size_t j = 0; j < 8; ++j) EXPECT_NE(tail, mine.substr(j * 36 + 28, 8)) << i << " " << j;
  }
}

// Regression: a child forked while another thread held the generator's lock
// inherited it locked, with no thread left to release it, and its first id
// waited forever (7 of 50 children hung).
TEST(JobIdFork, ChildrenForkedWhileThreadsDrawIdsAllFinish) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes no locks across fork(): a child forked
  // while the drawers allocate can hang in it, whatever the generator does.
  GTEST_SKIP() << "fork with threads allocating is not safe under AddressSanitizer";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> drawers;
  for (int t = 0; t < 4; ++t) {
    drawers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) (void)new_job_id();
    });
  }
  constexpr int kChildren = 50;
  constexpr int kIdsPerChild = 64;
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < kChildren; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // Only async-signal-safe calls besides the generator: the child has
      // one thread and the others' locks are in whatever state they were.
      std::string last;
      bool ordered = true;
      for (int k = 0; k < kIdsPerChild; ++k) {
        std::string id = new_job_id();
        ordered = ordered && id > last;
        last = std::move(id);
      }
      const char verdict = ordered ? 'y' : 'n';
      _exit(write(fds[1], &verdict, 1) == 1 ? 0 : 1);
    }
    close(fds[1]);
    // The child's answer, or nothing within the bound: then it hangs.
    pollfd p{fds[0], POLLIN, 0};
    char verdict = 0;
    if (poll(&p, 1, 10000) == 1 && read(fds[0], &verdict, 1) == 1) {
      if (verdict != 'y') ++failed;
    } else {
      ++hung;
      kill(pid, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  stop = true;
  for (auto& t : drawers) t.join();
  EXPECT_EQ(hung, 0) << "children that made no id within 10 s";
  EXPECT_EQ(failed, 0) << "children whose ids did not sort in generation order";
}

}  // namespace
}  // namespace orvane
