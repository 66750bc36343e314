// The running link of an attached executor: its four threads over one
// ExecutorLink, and how they are waited for and wound down.
//
//   spawn_threads --> running (job sender present; a heartbeat every interval)
//   running --stop, or the intake ends--> stopping (free slots 0, the job
//       channel ending; outcomes, progress and task logs still go out)
//   stopping --runner done, results flushed--> drained (results_done)
//   any --shutdown--> detached (connection closed; threads joined when
//       drained, otherwise left to end on their own)
//
// Threads: "orvane-executor-runtime" runs the JobRunner, "...-results" writes
// outcome, progress and task-log frames, "...-heartbeat" reports free slots,
// "...-reader" is reader_loop. Thread-safety: wait_until may be called from
// any thread; shutdown once, by the handle's owner.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "core/worker/executor_link.hpp"
#include "core/worker/handshake.hpp"

namespace orvane::executor {

class ExecutorHandle {
 public:
  ExecutorHandle();
  ExecutorHandle(ExecutorHandle&&) noexcept;
  ExecutorHandle& operator=(ExecutorHandle&&) noexcept;
  // A handle dropped without shutdown stops the link, closes the connection
  // and leaves the threads to end on their own: nothing waits in a
  // destructor, and the scheduler reaps what was still running.
  ~ExecutorHandle();

  const std::shared_ptr<ExecutorLink>& link() const { return link_; }
  JobRunner& runner() const { return *runner_; }
  std::chrono::milliseconds shutdown_budget() const { return shutdown_budget_; }

  struct Threads;  // defined beside spawn_threads

 private:
  friend ExecutorHandle spawn_threads(AttachedLink attached, std::shared_ptr<JobRunner> runner);
  friend void shutdown(ExecutorHandle handle);

  std::chrono::milliseconds shutdown_budget_{30'000};
  std::shared_ptr<ExecutorLink> link_;
  std::shared_ptr<JobRunner> runner_;
  std::unique_ptr<Threads> threads_;
};

// Starts the link's threads over the handshake's result, with `runner`
// serving the job channel.
ExecutorHandle spawn_threads(AttachedLink attached, std::shared_ptr<JobRunner> runner);

// True as soon as the link has closed; false once `timeout` has passed
// without that. Checks at least every 20 ms.
bool wait_until(const ExecutorHandle& handle, std::chrono::milliseconds timeout);

// Stops the link and the runner, waits up to the shutdown budget for the
// jobs in flight, closes the connection and joins the threads.
void shutdown(ExecutorHandle handle);

}  // namespace orvane::executor
