// Job ids drawn in a forked child never replay the random bits its parent had
// drawn but not yet used: the child and the parent, continuing from the same
// generator state, would otherwise mint the same ids.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/storage/job_id.hpp"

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

}  // namespace
}  // namespace orvane
