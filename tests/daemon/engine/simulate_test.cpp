// The simulation gate of playback and the figures of its refusals.
#include <gtest/gtest.h>

#include "daemon/engine/simulate.hpp"
#include "engine_support.hpp"

namespace mirel::daemon::engine {
namespace {

// The gate has three outcomes: an ok with no proof for a linear graph, an ok with a proof for a
// non-linear graph that passes, and a -32602 error whose data holds a reject code and a detail
// text. 705600 is the rate the graph is simulated at.
TEST(CheckSimulate, ProofOnlyForPassingNonLinearGraphs) {
  auto linear = check_simulate(testing::resolved(testing::kGainGraph), 705600);
  ASSERT_TRUE(linear.ok());
  EXPECT_FALSE(linear->has_value());

  // The proof's peak must stay below full scale (1.0) for the graph to pass.
  auto shaper = check_simulate(testing::resolved(testing::kShaperGraph), 705600);
  ASSERT_TRUE(shaper.ok());
  ASSERT_TRUE(shaper->has_value());
  EXPECT_LT((*shaper)->peak, 1.0);

  // A second-harmonic shaper with nothing after it shifts the output off zero, so the gate refuses
  // it as a DC offset.
  auto dc = check_simulate(testing::resolved(R"([{"type":"harmonic_shaper","h2_pct":10}])"), 705600);
  ASSERT_FALSE(dc.ok());
  EXPECT_EQ(dc.error().code, -32602);
  const policy::Json& data = *dc.error().data;
  EXPECT_EQ(data["reject_code"], "simulate.dc_offset");
  const std::string detail = data["detail"];
  // rfind with position 0 returns 0 only when detail starts with the prefix. The peak figure after
  // it is not pinned, so only the fixed middle and the " dB)" ending are checked.
  EXPECT_EQ(detail.rfind("A DC offset was detected in the output. For speaker protection, place a DC Blocker node "
                         "after the non-linear stage (peak ",
                         0),
            0u)
      << detail;
  EXPECT_NE(detail.find(" / DC 1.41e-2 / >25 kHz "), std::string::npos) << detail;
  EXPECT_EQ(detail.substr(detail.size() - 4), " dB)");

  // An error of the simulation itself passes unchanged.
  auto bad_rate = check_simulate(testing::resolved(testing::kShaperGraph), 12345);
  ASSERT_FALSE(bad_rate.ok());
  EXPECT_EQ(bad_rate.error().code, -32602);
}

}  // namespace
}  // namespace mirel::daemon::engine
