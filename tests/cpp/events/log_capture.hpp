// The log records of this test process, captured for the events tests: one
// sink per process (the log facade takes only one), installed on first use,
// taking every level. Thread-safety: records may arrive from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::events::testing {

class EventLogs final : public log::Sink {
 public:
  static EventLogs& get() {
    static EventLogs* sink = [] {
      auto* s = new EventLogs;
      log::install_sink(s, log::Level::Trace);
      return s;
    }();
    return *sink;
  }
  void write(const log::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(r.message);
  }
  // Every message so far, one per line.
  std::string text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all.append(l).append("\n");
    return all;
  }
  // The messages so far that contain `part`.
  std::vector<std::string> containing(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::events::testing
