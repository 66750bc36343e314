// The process-wide sink slot behind the log facade. Thread-safety: the sink is
// published once with release ordering and read with acquire ordering; it is
// never replaced or freed, so readers need no lock.
#include "core/log/log.hpp"

namespace orvane::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

bool install_sink(Sink* sink, Level max) {
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) return false;
  detail::g_max_level.store(static_cast<int32_t>(max), std::memory_order_relaxed);
  return true;
}

void emit(Level level, std::string_view target, std::string_view message, std::string_view file, uint32_t line) {
  if (!enabled(level) || level == Level::Off) return;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  try {
    sink->write(Record{level, target, message, file, line});
  } catch (...) {
    // A log record is never worth failing the caller over.
  }
}

}  // namespace orvane::log
