// Shared by the prefork pool tests: a log capture, the interpreter the
// children run, and cloudpickle round trips through that interpreter.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::prefork::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::seconds(60);  // 2-core CI machines start interpreters slowly

// The interpreter whose site-packages hold the installed package: test.sh
// exports it; a bare ctest run falls back to the checkout's venv. Read once
// at start-up, before any test changes the variable.
inline const std::string kPython = [] {
  const char* e = std::getenv("ORVANE_PYTHON");
  return std::string(e && *e ? e : ORVANE_SOURCE_DIR "/.venv/bin/python");
}();

class LogCapture final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(r.message);
  }
  bool contains(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l == text) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The process-wide sink, installed on first use.
inline LogCapture& captured_log() {
  static LogCapture* capture = [] {
    auto* c = new LogCapture();
    log::install_sink(c, log::Level::Info);
    return c;
  }();
  return *capture;
}

// Children use the test interpreter and import the tasks in fixtures/.
inline void use_test_children() {
  setenv("ORVANE_PYTHON", kPython.c_str(), 1);
  setenv("PYTHONPATH", ORVANE_PREFORK_TEST_DIR "/fixtures", 1);
}

// Runs `code` in the test interpreter and returns its standard output bytes.
inline std::string python_output(const std::string& code) {
  std::string cmd = fmt::format("'{}' -c \"{}\"", kPython, code);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string pickled(const std::string& expr) {
  return python_output("import sys, cloudpickle; sys.stdout.buffer.write(cloudpickle.dumps(" + expr + "))");
}

// A file the task sleep_ms_marked creates once its attempt is running.
struct RunMark {
  std::string path;
  explicit RunMark(const std::string& name) : path(fmt::format("/tmp/orvane_wire_mark_{}_{}", getpid(), name)) {
    std::remove(path.c_str());
  }
  ~RunMark() { std::remove(path.c_str()); }
  // Waits for the mark, polling; false when it never came.
  bool wait(std::chrono::milliseconds limit = kWait) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (access(path.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The sleep_ms_marked payload for `ms` milliseconds.
  std::string payload(int ms) const { return pickled(fmt::format("(('{}', {}), {{}})", path, ms)); }
};

inline std::string unpickled_repr(const std::vector<uint8_t>& bytes) {
  std::string path = fmt::format("/tmp/orvane_wire_result_{}", getpid());
  std::ofstream(path, std::ios::binary) << std::string(bytes.begin(), bytes.end());
  auto out = python_output("import pickle; print(repr(pickle.load(open('" + path + "', 'rb'))), end='')");
  std::remove(path.c_str());
  return out;
}

}  // namespace orvane::prefork::testing
