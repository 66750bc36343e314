// The log records of the scheduler's targets, captured for the tests of this
// area: one sink per process (the log facade takes only one), installed on
// first use. Thread-safety: records may arrive from any thread.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.hpp"

namespace orvane::scheduler::testing {

// Every record of the orvane_core::scheduler targets, as "level|target|message".
class Captured final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    if (!std::string_view(r.target).starts_with("orvane_core::scheduler")) return;
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{}|{}|{}", static_cast<int>(r.level), r.target, r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline Captured& logs() {
  static Captured* sink = [] {
    auto* s = new Captured;
    log::install_sink(s, log::Level::Info);
    return s;
  }();
  return *sink;
}

inline std::vector<std::string> containing(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace orvane::scheduler::testing
