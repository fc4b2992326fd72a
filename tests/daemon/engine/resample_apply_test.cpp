// New resampling stages are designed with no engine lock held, and handed
// over only to the session they were designed for.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "daemon/engine/engine.hpp"
#include "engine_support.hpp"

namespace mirel::daemon::engine {
namespace {

class ResampleApplyTest : public testing::EngineOnHal {
 protected:
  void SetUp() override {
    EngineOnHal::SetUp();
    auto s = start(params(testing::kGainGraph));
    ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
    shared_ = [&] {
      auto held = engine.running.lock();
      return (*held)->passthrough.shared();
    }();
  }
  static ChosenDesign design_at(double pass_hz) {
    ChosenDesign d;
    d.design.pass_hz = dsp::FreqSpec::hz(pass_hz);
    return d;
  }
  // The pass edge later reopens at 48 kHz would use.
  dsp::FreqSpec selected_pass() {
    auto selection = shared_->resample.lock();
    return selection->resolve(48000).design.pass_hz;
  }
  // Another word length changes what the exit monitor expects of the stages.
  void change_depth() {
    auto report = shared_->session.lock();
    auto& depth = (*report)->output.depth;
    depth = depth == rt::OutputDepth::Int24 ? rt::OutputDepth::Int32 : rt::OutputDepth::Int24;
  }

  std::shared_ptr<io::Shared> shared_;
};

TEST_F(ResampleApplyTest, OtherRequestsAreAnsweredWhileTheStagesAreDesigned) {
  int designs = 0;
  auto applied = engine.apply_resample(design_at(18000), 10.0, [&] {
    ++designs;
    // Another connection's request, on its own thread, is answered before
    // the design is handed over.
    auto other = std::async(std::launch::async, [&] { return engine.session(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto s = other.get();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->resample.pass_hz, 20000.0);  // not yet the new design
  });
  ASSERT_TRUE(applied.ok()) << proto::debug_text(applied.error());
  EXPECT_EQ(designs, 1);
  EXPECT_EQ(selected_pass(), dsp::FreqSpec::hz(18000));
  EXPECT_EQ(engine.session()->resample.pass_hz, 18000.0);
}

TEST_F(ResampleApplyTest, TheSessionIsCheckedAgainBeforeTheHandOver) {
  // Changed once during the design: designed again for the session as it is
  // now, then handed over.
  int designs = 0;
  auto applied = engine.apply_resample(design_at(18000), 10.0, [&] {
    if (++designs == 1) change_depth();
  });
  ASSERT_TRUE(applied.ok()) << proto::debug_text(applied.error());
  EXPECT_EQ(designs, 2);
  EXPECT_EQ(selected_pass(), dsp::FreqSpec::hz(18000));
  cycles(2);  // the exit callback takes the swap

  // Refused as the session as it is now would answer; nothing is handed
  // over, so the selection stays as it was.
  auto expect_refused = [&](const char* what, const std::function<void()>& change, int code,
                            const char* detail, int designs) {
    const dsp::FreqSpec before = selected_pass();
    int n = 0;
    auto refused = engine.apply_resample(design_at(17000), 10.0, [&] {
      ++n;
      change();
    });
    ASSERT_FALSE(refused.ok()) << what;
    EXPECT_EQ(refused.error().code, code) << what;
    if (detail) {
      EXPECT_EQ(refused.error().data, policy::Json(detail)) << what;
    }
    EXPECT_EQ(n, designs) << what;
    EXPECT_EQ(selected_pass(), before) << what;
  };
  const char* no_queue = "実時間側のキューが無い（停止中か復帰中）";
  // A session that keeps changing is taken to be recovering.
  expect_refused("always changing", [&] { change_depth(); }, 1011, no_queue, 3);
  expect_refused("queue dropped", [&] { shared_->drop_params(); }, 1011, no_queue, 1);
  // The queue comes back with the next session; stopping it meanwhile
  // answers as a stopped engine does.
  ASSERT_TRUE(testing::while_advancing([&] { return engine.stop(); }).ok());
  ASSERT_TRUE(start(params(testing::kGainGraph)).ok());
  shared_ = [&] {
    auto held = engine.running.lock();
    return (*held)->passthrough.shared();
  }();
  expect_refused("stopped", [&] { ASSERT_TRUE(testing::while_advancing([&] { return engine.stop(); }).ok()); },
                 1002, nullptr, 1);
}

}  // namespace
}  // namespace mirel::daemon::engine
