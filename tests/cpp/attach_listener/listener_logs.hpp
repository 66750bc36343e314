// The listener's log lines, captured for the tests of this area: one sink per
// process (the log facade takes only one), installed before any test runs.
// ORVANE_TEST_LOG=1 also prints every record to stderr. Thread-safety:
// records may arrive from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::attach_listener::testing {

class ListenerLogs final : public log::Sink {
 public:
  static ListenerLogs& get() {
    static ListenerLogs* sink = [] {
      auto* s = new ListenerLogs;
      log::install_sink(s, log::Level::Debug);
      return s;
    }();
    return *sink;
  }
  void write(const log::Record& r) override {
    if (std::getenv("ORVANE_TEST_LOG") != nullptr) fmt::print(stderr, "{} {}\n", r.target, r.message);
    if (r.target != "orvane_core::scheduler::attach") return;
    std::lock_guard lock(mu_);
    lines_.emplace_back(r.message);
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The lines since the last clear() that contain `part`.
  std::vector<std::string> containing(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline const bool kLogsInstalled = (ListenerLogs::get(), true);

}  // namespace orvane::attach_listener::testing
