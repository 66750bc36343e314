// Child start-up and handshake. Pipes are created close-on-exec so no other
// child inherits a sibling's ends (which would hide end-of-input from it);
// posix_spawn's dup2 onto 0, 1 and 2 clears the flag for the child's own ends.
// The child's standard error is a pipe too, read beside its frames and
// copied to ours, so that the last lines of a child that could not start can
// be named in the error.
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
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"

extern char** environ;

namespace orvane::prefork {

void ChildProcess::reaped(int status) {
  exited_ = true;
  if (WIFEXITED(status)) {
    end_ = fmt::format("exited with status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    end_ = fmt::format("was killed by signal {}", WTERMSIG(status));
  }
}

std::string ChildProcess::end_text() const { return end_; }

bool ChildProcess::exited() {
  if (exited_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  exited_ = true;  // reaped, or the query failed: either way it is gone for us
  if (r == pid_) reaped(status);
  return true;
}

void ChildProcess::kill() {
  if (!exited_) ::kill(pid_, SIGKILL);
}

void ChildProcess::wait() {
  if (exited_) return;
  int status = 0;
  pid_t r = -1;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  exited_ = true;
  if (r == pid_) reaped(status);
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

// Where the child finds our own standard error while its fd 2 is the pipe we
// read during its start-up; the child puts it back on 1 and 2 before it greets.
constexpr int kChildStderrFd = 3;
constexpr std::string_view kStderrFdVar = "ORVANE_PREFORK_STDERR_FD=";

std::vector<std::string> child_environment(const std::optional<std::string>& claim_owner, bool stderr_fd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "ORVANE_CLAIM_OWNER=", 19) == 0) continue;
    if (std::string_view(*e).starts_with(kStderrFdVar)) continue;
    env.emplace_back(*e);
  }
  if (claim_owner) env.push_back("ORVANE_CLAIM_OWNER=" + *claim_owner);
  if (stderr_fd) env.push_back(fmt::format("{}{}", kStderrFdVar, kChildStderrFd));
  return env;
}

// Kills `pid` unless finish() comes first. The process is reaped only after
// finish() has joined the timer, so the kill can never hit a reused pid.
class HelloTimer {
 public:
  HelloTimer(pid_t pid, std::chrono::milliseconds limit)
      : thread_([this, pid, limit] {
          runtime::MutexLock lk(mu_);
          const auto expiry = std::chrono::steady_clock::now() + limit;
          while (!done_) {
            if (cv_.wait_until(mu_, expiry) == std::cv_status::timeout) break;
          }
          if (!done_) {
            fired_ = true;
            ::kill(pid, SIGKILL);
          }
        }) {}
  ~HelloTimer() { finish(); }
  // True when the limit passed (the child has been killed).
  bool finish() {
    {
      runtime::MutexLock lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    runtime::MutexLock lk(mu_);
    return fired_;
  }

 private:
  runtime::Mutex mu_;
  runtime::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  bool fired_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The child's standard output, and its standard error while it starts,
// copied to ours as it comes (the last bytes kept for the error of a child
// that could not start); a child that greets has put our own standard error
// back on its fds 1 and 2, which ends that pipe.
// Reads wait in slices; once the child has exited and nothing is left to
// read, the stream counts as ended even while a process the task forked still
// holds the pipe's write end open: otherwise that process would keep the
// reader, and the pool's shutdown that joins it, waiting for as long as it
// lives. Used by one thread at a time (the spawn, then the child's reader).
class ChildOutput final : public wire::ByteSource {
 public:
  static constexpr int kSliceMs = 100;
  static constexpr size_t kTailBytes = 4096;
  ChildOutput(int fd, int err_fd, pid_t pid) : fd_(fd), err_fd_(err_fd), pid_(pid) {}
  ~ChildOutput() override {
    ::close(fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  wire::FrameResult<size_t> read(char* buf, size_t n) override {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      const int ready = ::poll(p, err_fd_ >= 0 ? 2 : 1, kSliceMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(wire::FrameError::io("os error", errno_text(errno)));
      }
      if (ready == 0) {
        if (child_gone()) {
          drain_stderr();
          return size_t{0};
        }
        continue;
      }
      if (err_fd_ >= 0 && p[1].revents != 0) pass_on_stderr();
      if (p[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(wire::FrameError::io("os error", errno_text(errno)));
    }
  }

  // Whatever the child's standard error still holds, without waiting.
  void drain_stderr() {
    while (err_fd_ >= 0) {
      pollfd p{err_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !pass_on_stderr()) return;
    }
  }

  // The last lines the child wrote to its standard error (at most five),
  // trimmed; empty when it wrote nothing.
  std::string stderr_tail() const {
    std::vector<std::string_view> lines;
    std::string_view text = tail_;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (!line.empty()) lines.push_back(line);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    std::string out;
    for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
      if (!out.empty()) out += '\n';
      out += lines[i];
    }
    return out;
  }

 private:
  // One read of the child's standard error, copied to ours; false at its end.
  bool pass_on_stderr() {
    char chunk[4096];
    const ssize_t got = ::read(err_fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) {
      ::close(err_fd_);
      err_fd_ = -1;
      return false;
    }
    for (ssize_t off = 0; off < got;) {
      const ssize_t put = ::write(2, chunk + off, static_cast<size_t>(got - off));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;  // our own stderr is gone: the tail is still kept
      off += put;
    }
    tail_.append(chunk, static_cast<size_t>(got));
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    return true;
  }

  // Exited, whether reaped yet or not; WNOWAIT leaves the reaping to the
  // owner of the process handle.
  bool child_gone() const {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid != 0;
  }

  int fd_;
  int err_fd_;
  pid_t pid_;
  std::string tail_;
};

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child_process(const SpawnOptions& opts) {
  int in_pipe[2];   // parent writes [1], child reads [0]
  int out_pipe[2];  // child writes [1], parent reads [0]
  int err_pipe[2];  // the child's standard error: child writes [1], parent reads [0]
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected("failed to spawn child: " + errno_text(errno));
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("failed to spawn child: " + errno_text(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  // The child's start-up errors come to a pipe of ours, its later output to
  // our standard error as before (handed over as fd 3). Without a standard
  // error of our own the child inherits the closed descriptor, as it always did.
  // Our copy sits at 10 or above, so it is never fd 3 itself, whose
  // dup2 onto itself would keep its close-on-exec flag.
  Fd err_r, err_w, own_err{::fcntl(2, F_DUPFD_CLOEXEC, 10)};
  const bool pass_stderr = own_err.fd >= 0;
  if (pass_stderr) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected("failed to spawn child: " + errno_text(errno));
    err_r.fd = err_pipe[0];
    err_w.fd = err_pipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  if (pass_stderr) {
    // In this order: a pipe end that happens to be fd 3 is on 2 before 3 is replaced.
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    posix_spawn_file_actions_adddup2(&actions, own_err.fd, kChildStderrFd);
  }

  std::vector<std::string> args = {opts.python, "-m", "orvane.prefork", opts.app_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment(opts.claim_owner, pass_stderr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, opts.python.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("failed to spawn child: " + errno_text(rc));

  ::close(in_r.release());
  ::close(out_w.release());
  if (err_w.fd >= 0) ::close(err_w.release());
  if (own_err.fd >= 0) ::close(own_err.release());
  auto process = std::make_unique<ChildProcess>(pid);
  SpawnedChild child;
  child.writer = wire::new_frame_writer(wire::fd_sink(in_w.release(), true));
  auto output = std::make_unique<ChildOutput>(out_r.release(), err_r.release(), pid);
  ChildOutput& out = *output;
  child.reader = std::make_unique<wire::FrameReader>(std::move(output));

  // `ended`: the child closed its side, so it is ending on its own; it is
  // given a moment to, so that its own exit status and last words are what
  // the error names rather than our kill.
  auto abandon = [&](std::string why, bool ended = false) -> std::expected<SpawnedChild, std::string> {
    if (!ended || !process->wait_for(std::chrono::milliseconds(2000), std::chrono::milliseconds(10))) process->kill();
    process->wait();
    out.drain_stderr();
    if (ended) {
      if (auto how = process->end_text(); !how.empty()) why += fmt::format("; the child {}", how);
      if (auto tail = out.stderr_tail(); !tail.empty())
        why += fmt::format("; its standard error ended with:\n{}", tail);
    }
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
  if (!first) {
    // The child's own failure (no such module, an app_path that does not
    // import) shows as the end of its output.
    const bool ended = first.error().kind() == wire::FrameError::Kind::PeerClosed;
    return abandon("child handshake failed: " + first.error().message(), ended);
  }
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
