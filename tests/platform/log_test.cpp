/*
 * Checks that a Recorder captures lines logged through a Logger with category, level and text, and
 * that clear() empties it.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace mirel::platform::log {
namespace {

TEST(Log, RecorderKeepsLinesWithCategoryAndLevel) {
  // The Recorder is never passed to the Logger, yet it still receives the Logger's lines.
  Recorder rec;
  Logger hal("hal");
  hal.info("device started");
  hal.error("clock segment missing");
  auto lines = rec.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].category, "hal");
  EXPECT_EQ(lines[0].level, Level::info);
  EXPECT_EQ(lines[1].text, "clock segment missing");
  rec.clear();
  EXPECT_TRUE(rec.lines().empty());
}

}  // namespace
}  // namespace mirel::platform::log
