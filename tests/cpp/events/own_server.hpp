// A server process of a test's own (a second Redis or NATS), on a port and in
// a temporary directory of its own, that the test stops and starts to make
// an outage; the machine's shared servers are never stopped.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace orvane::events::testing {

using orvane::testing::free_port;

class OwnServer {
 public:
  // `argv(dir)` gives the command line; `ready()` answers whether the server
  // takes connections.
  OwnServer(std::function<std::vector<std::string>(const std::string& dir)> argv, std::function<bool()> ready)
      : argv_(std::move(argv)), ready_(std::move(ready)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane-server-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  ~OwnServer() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  void start() {
    const std::vector<std::string> args = argv_(dir_.string());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> raw;
      for (const auto& a : args) raw.push_back(const_cast<char*>(a.c_str()));
      raw.push_back(nullptr);
      execvp(raw[0], raw.data());
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      // A server that exits at once (its port taken, say) fails the start
      // now, not after the whole wait.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(args[0] + " exited at start (is its port taken?)");
      }
      if (ready_()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(args[0] + " did not start (is it installed?)");
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::function<std::vector<std::string>(const std::string&)> argv_;
  std::function<bool()> ready_;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace orvane::events::testing
