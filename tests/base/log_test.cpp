#include "base/log.h"

#include <gtest/gtest.h>

namespace vexil::log {
namespace {

TEST(Log, CaptureSinkRecordsLevelTargetAndMessage) {
  CaptureSink sink(Level::Debug);
  VX_WARN("vexil::renderer", "missing key {}", 7);
  VX_DEBUG("sunder::bsp", "split");
  VX_TRACE("sunder::bsp", "too verbose for the sink");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "vexil::renderer");
  EXPECT_EQ(records[0].message, "missing key 7");
  EXPECT_TRUE(sink.contains("sunder::bsp", "split"));
}

TEST(Log, EnabledFollowsTheMaximumLevel) {
  CaptureSink sink(Level::Warn);
  EXPECT_TRUE(enabled(Level::Error, "vexil::renderer"));
  EXPECT_TRUE(enabled(Level::Warn, "vexil::renderer"));
  EXPECT_FALSE(enabled(Level::Info, "vexil::renderer"));
}

}  // namespace
}  // namespace vexil::log
