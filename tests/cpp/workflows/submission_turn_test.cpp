// The process's workflow submission turn: one holder at a time, and a child
// forked while a thread of the parent holds it finds it free.
#include "workflows/submission_turn.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace orvane::workflows {
namespace {

TEST(SubmissionTurn, HoldersOfManyThreadsNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const SubmissionTurn::Hold turn;
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

// A child forked while a thread of its parent holds the turn must not
// inherit it taken: no thread of the child would give it back, and the
// child's first submission would wait for good.
TEST(SubmissionTurn, AChildForkedWhileAThreadHoldsTheTurnTakesItAtOnce) {
  std::promise<void> held, release;
  std::thread holder([&] {
    const SubmissionTurn::Hold turn;
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    {
      const SubmissionTurn::Hold turn;
    }
    const char done = 'y';
    _exit(::write(fds[1], &done, 1) == 1 ? 0 : 1);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char verdict = 'h';
  if (::poll(&p, 1, 10000) != 1 || ::read(fds[0], &verdict, 1) != 1) {
    verdict = 'h';
    ::kill(pid, SIGKILL);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  release.set_value();
  holder.join();
  EXPECT_EQ(verdict, 'y') << "the child waited for a turn its parent's thread held";
  // The parent's own turn is free again once its holder let it go.
  {
    const SubmissionTurn::Hold turn;
  }
}

}  // namespace
}  // namespace orvane::workflows
