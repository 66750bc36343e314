// Native log facade: every subsystem emits records here; at most one process-wide
// sink receives them (the Python binding installs its bridge into `logging`).
// Thread-safety: all functions are safe from any thread. With no sink installed
// a log call costs one relaxed atomic load and formats nothing.
//
// Use: ORVANE_LOG_WARN("core::storage::sqlite", "pool wait took {} ms", ms);
//      orvane::log::warn("core::scheduler", "plain text");
// The target is the emitting module's path joined by "::".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvane::log {

// Lower is more severe; a record passes when level <= max_level().
enum class Level : int32_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view file;
  uint32_t line;
};

// Receives every record at or below the sink's level. Called on the emitting
// thread; it must not block on anything that emitting code may hold.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

namespace detail {
inline std::atomic<int32_t> g_max_level{0};
}  // namespace detail

inline Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }
inline bool enabled(Level level) {
  return static_cast<int32_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Installs the process-wide sink (never freed) and sets the maximum level.
// Returns false, leaving the first sink in force, when one is already installed.
bool install_sink(Sink* sink, Level max);

// Hands one record to the sink if it passes the level; never throws.
void emit(Level level, std::string_view target, std::string_view message, std::string_view file = {},
          uint32_t line = 0);

inline void error(std::string_view target, std::string_view text) { emit(Level::Error, target, text); }
inline void warn(std::string_view target, std::string_view text) { emit(Level::Warn, target, text); }
inline void info(std::string_view target, std::string_view text) { emit(Level::Info, target, text); }
inline void debug(std::string_view target, std::string_view text) { emit(Level::Debug, target, text); }
inline void trace(std::string_view target, std::string_view text) { emit(Level::Trace, target, text); }

}  // namespace orvane::log

// Formats only when the level is enabled. fmt throws on a malformed format at
// compile time, so the runtime call cannot throw for well-typed arguments.
#define ORVANE_LOG_AT(lvl, target, ...)                                                                        \
  do {                                                                                                         \
    if (::orvane::log::enabled(lvl)) {                                                                         \
      ::orvane::log::emit(lvl, target, ::fmt::format(__VA_ARGS__), __FILE__, static_cast<uint32_t>(__LINE__)); \
    }                                                                                                          \
  } while (0)

#define ORVANE_LOG_ERROR(target, ...) ORVANE_LOG_AT(::orvane::log::Level::Error, target, __VA_ARGS__)
#define ORVANE_LOG_WARN(target, ...) ORVANE_LOG_AT(::orvane::log::Level::Warn, target, __VA_ARGS__)
#define ORVANE_LOG_INFO(target, ...) ORVANE_LOG_AT(::orvane::log::Level::Info, target, __VA_ARGS__)
#define ORVANE_LOG_DEBUG(target, ...) ORVANE_LOG_AT(::orvane::log::Level::Debug, target, __VA_ARGS__)
#define ORVANE_LOG_TRACE(target, ...) ORVANE_LOG_AT(::orvane::log::Level::Trace, target, __VA_ARGS__)
