// Child start-up and handshake. Pipes are created close-on-exec so no other
// child inherits a sibling's ends (which would hide end-of-input from it);
// posix_spawn's dup2 onto 0 and 1 clears the flag for the child's own ends.
#include "python/prefork/child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::prefork {

bool ChildProcess::exited() {
  if (exited_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  exited_ = true;  // reaped, or the query failed: either way it is gone for us
  return true;
}

void ChildProcess::kill() {
  if (!exited_) ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() {
  if (exited_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

void set_thread_name(const std::string& name) {
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::vector<std::string> child_environment(const std::optional<std::string>& claim_owner) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "ORVANE_CLAIM_OWNER=", 19) == 0) continue;
    env.emplace_back(*e);
  }
  if (claim_owner) env.push_back("ORVANE_CLAIM_OWNER=" + *claim_owner);
  return env;
}

// Kills `pid` unless finish() comes first. The process is reaped only after
// finish() has joined the timer, so the kill can never hit a reused pid.
class HelloTimer {
 public:
  HelloTimer(pid_t pid, std::chrono::milliseconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [&] { return done_; })) {
            fired_ = true;
            ::kill(pid, SIGKILL);
          }
        }) {}
  ~HelloTimer() { finish(); }
  // True when the limit passed (the child has been killed).
  bool finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  bool fired_ = false;  // guarded by mu_; read after the join
  std::thread thread_;
};

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The child's standard output. Reads wait in slices; once the child has
// exited and nothing is left to read, the stream counts as ended even while a
// process the task forked still holds the pipe's write end open: otherwise
// that process would keep the reader, and the pool's shutdown that joins it,
// waiting for as long as it lives.
class ChildOutput final : public wire::ByteSource {
 public:
  static constexpr int kSliceMs = 100;
  ChildOutput(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  ~ChildOutput() override { ::close(fd_); }

  wire::FrameResult<size_t> read(char* buf, size_t n) override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, kSliceMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(wire::FrameError::io("os error", errno_text(errno)));
      }
      if (ready == 0) {
        if (child_gone()) return size_t{0};
        continue;
      }
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(wire::FrameError::io("os error", errno_text(errno)));
    }
  }

 private:
  // Exited, whether reaped yet or not; WNOWAIT leaves the reaping to the
  // owner of the process handle.
  bool child_gone() const {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid != 0;
  }

  int fd_;
  pid_t pid_;
};

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child_process(const SpawnOptions& opts) {
  int in_pipe[2];   // parent writes [1], child reads [0]
  int out_pipe[2];  // child writes [1], parent reads [0]
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected("failed to spawn child: " + errno_text(errno));
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("failed to spawn child: " + errno_text(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);

  std::vector<std::string> args = {opts.python, "-m", "orvane.prefork", opts.app_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment(opts.claim_owner);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, opts.python.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("failed to spawn child: " + errno_text(rc));

  ::close(in_r.release());
  ::close(out_w.release());
  auto process = std::make_unique<ChildProcess>(pid);
  SpawnedChild child;
  child.writer = wire::new_frame_writer(wire::fd_sink(in_w.release(), true));
  child.reader = std::make_unique<wire::FrameReader>(std::make_unique<ChildOutput>(out_r.release(), pid));

  auto abandon = [&](std::string why) -> std::expected<SpawnedChild, std::string> {
    process->kill();
    process->wait();
    return std::unexpected(std::move(why));
  };

  // A child that never greets, or stops halfway through its greeting, would
  // hold the run thread forever: past the limit it is killed, which ends the
  // blocked read.
  std::optional<HelloTimer> timer;
  try {
    timer.emplace(pid, opts.hello_timeout);
  } catch (const std::system_error& e) {
    return abandon(fmt::format("child handshake failed: {}", e.what()));
  }
  auto first = wire::read_executor_frame(*child.reader);
  if (timer->finish()) {
    return abandon(fmt::format("child handshake failed: no hello within {} ms", opts.hello_timeout.count()));
  }
  if (!first) return abandon("child handshake failed: " + first.error().message());
  auto* hello = std::get_if<wire::Hello>(&first->message);
  if (!hello) return abandon("child sent a non-hello frame before the handshake completed");

  wire::HelloAck ack{"prefork", wire::WORKER_PROTOCOL_VERSION, {std::string(wire::CAP_LEASE)}};
  if (opts.steps_relay) ack.capabilities.emplace_back(wire::CAP_STEPS);
  if (auto w = wire::write_scheduler_frame(*child.writer, ack, {}); !w) {
    return abandon("failed to acknowledge child handshake: " + w.error().message());
  }
  if (hello->protocol_version != wire::WORKER_PROTOCOL_VERSION) {
    return abandon(fmt::format(
        "child speaks worker protocol {}, we speak {} (child is {} {}; check ORVANE_PYTHON points at the same install)",
        hello->protocol_version, wire::WORKER_PROTOCOL_VERSION, hello->sdk, hello->version));
  }
  for (const auto& cap : hello->capabilities) {
    if (cap == wire::CAP_STEPS) child.steps = true;
    if (cap == wire::CAP_LEASE) child.lease = true;
  }
  child.process = std::move(process);
  return child;
}

}  // namespace orvane::prefork
