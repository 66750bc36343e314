// One prefork child: a Python interpreter running `-m orvane.prefork
// <app_path>`, started with posix_spawn (never fork in the threaded parent)
// and greeted over its pipes. ChildProcess is guarded by its owner's process
// lock; spawn_child_process runs on the pool's run thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/worker/frame_io.hpp"

namespace orvane::prefork {

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), exited_(o.exited_) { o.exited_ = true; }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releasing a handle neither kills nor waits for the process.
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }
  // Non-blocking exit check (waitpid WNOHANG); a failed query counts as exited.
  bool exited();
  void kill();  // SIGKILL; failures ignored
  void wait();  // blocks until exited and reaped
  // How the process ended ("exited with status 1", "was killed by signal 9"),
  // once this handle reaped it; empty before that.
  std::string end_text() const;
  // Waits up to `limit`, checking every `step`; true when it exited.
  bool wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds step);

 private:
  void reaped(int status);

  pid_t pid_;
  bool exited_ = false;
  std::string end_;
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<wire::FrameWriter> writer;
  std::unique_ptr<wire::FrameReader> reader;
  bool steps = false;
  bool lease = false;
};

struct SpawnOptions {
  std::string python;
  std::string app_path;
  std::optional<std::string> claim_owner;  // none: ORVANE_CLAIM_OWNER removed
  bool steps_relay = false;
  std::chrono::milliseconds hello_timeout{60000};
};

// Starts a child and completes its handshake, or returns the error text after
// killing and reaping the process. The child's standard error is passed on to
// ours through its reader; a child that ends before its greeting is reported
// with how it ended and the last lines it wrote there (a missing module, an
// app_path that does not import).
std::expected<SpawnedChild, std::string> spawn_child_process(const SpawnOptions& opts);

// Names the calling thread; Linux keeps 15 bytes, logs keep the whole name.
void set_thread_name(const std::string& name);

}  // namespace orvane::prefork
