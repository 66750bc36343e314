// The log facade: nothing is formatted or delivered before a sink exists, the
// first sink stays, and records carry level, target and text up to its level.
#include "core/log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::log {
namespace {

struct Captured {
  Level level;
  std::string target;
  std::string message;
};

class CaptureSink final : public Sink {
 public:
  void write(const Record& r) override { records.push_back({r.level, std::string(r.target), std::string(r.message)}); }
  std::vector<Captured> records;
};

int g_formatted = 0;
int counted() { return ++g_formatted; }

// One test: the sink slot is process-wide and takes one sink for good.
TEST(LogFacade, DeliversOnlyOnceASinkIsInstalledAndUpToItsLevel) {
  ORVANE_LOG_ERROR("core::early", "value {}", counted());
  EXPECT_EQ(g_formatted, 0) << "arguments must not be evaluated while nothing listens";
  EXPECT_FALSE(enabled(Level::Error));

  static CaptureSink sink;
  static CaptureSink second;
  ASSERT_TRUE(install_sink(&sink, Level::Debug));
  EXPECT_FALSE(install_sink(&second, Level::Trace));

  ORVANE_LOG_WARN("core::storage::sqlite", "pool wait {} ms", 12);
  info("core::scheduler", "plain");
  ORVANE_LOG_TRACE("core::scheduler", "hidden {}", counted());
  debug("core::scheduler", "last");
  EXPECT_EQ(g_formatted, 0);
  ASSERT_EQ(sink.records.size(), 3u);
  EXPECT_EQ(sink.records[0].level, Level::Warn);
  EXPECT_EQ(sink.records[0].target, "core::storage::sqlite");
  EXPECT_EQ(sink.records[0].message, "pool wait 12 ms");
  EXPECT_EQ(sink.records[1].message, "plain");
  EXPECT_EQ(sink.records[2].level, Level::Debug);
  EXPECT_TRUE(second.records.empty());
}

}  // namespace
}  // namespace orvane::log
