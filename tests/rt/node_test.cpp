/*
 * Checks the display text of each PrepareError factory, then uses Doubler to check Node's
 * defaults: LTI, no kernel, no as_any view, refused state transfer, and a reset that can be
 * called. It also shows that copy_aux carries the aux bus across while the node writes only the
 * main bus, without allocating.
 */
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"

using namespace mirel::rt;

namespace {
// A node that only writes its main output (x2) and overrides nothing else.
class Doubler final : public Node {
 public:
  std::string_view name() const noexcept override { return "doubler"; }
  PrepareResult prepare(const SectionCtx& ctx) override {
    // Zero channels is the only refusal, and the test below reads it back through display().
    if (ctx.channels == 0) return mirel::Err(PrepareError::unsupported_channels(0));
    return NodeReport{};
  }
  void process(const ProcessCtx&, BlockIo& io) noexcept override {
    for (std::size_t i = 0; i < io.samples(); ++i) io.outputs[kMainBus][i] = 2 * io.inputs[kMainBus][i];
  }
};
}  // namespace

TEST(PrepareError, DisplayTexts) {
  struct Case {
    PrepareError e;
    const char* text;
  } cases[] = {
      {PrepareError::unsupported_rate(22050), "対応していないレート: 22050 Hz"},
      {PrepareError::unsupported_channels(0), "対応していないチャンネル数: 0"},
      {PrepareError::block_too_long(8192), "ブロック長が上限を超えている（上限 8192 frames）"},
      {PrepareError::out_of_memory(), "メモリ確保に失敗"},
      {PrepareError::invalid_config("タップが空"), "設定が不正: タップが空"},
      {PrepareError::refused("arm.no_limiter"), "検証層の3段目が断った: arm.no_limiter"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(Node, DefaultsAndAuxPassThrough) {
  Doubler d;
  // Only the third value is zero, and prepare refuses only zero channels, so the third field is
  // the channel count.
  auto bad = d.prepare({64, 768000, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "対応していないチャンネル数: 0");
  ASSERT_TRUE(d.prepare({4, 768000, 2}).ok());

  EXPECT_TRUE(d.is_lti());
  EXPECT_EQ(d.kernel(), nullptr);
  EXPECT_EQ(d.as_any(), nullptr);
  Doubler other;
  EXPECT_FALSE(d.transfer_state_from(other));
  d.reset();

  std::vector<double> main_in{1, 2, 3, 4, 5, 6, 7, 8}, aux_in{9, 8, 7, 6, 5, 4, 3, 2};
  // Outputs start at -1, so any sample left unwritten shows up in the comparisons below.
  std::vector<double> main_out(8, -1), aux_out(8, -1);
  ParamBlock params;
  BlockIo io;
  io.inputs[0] = main_in.data();
  io.inputs[1] = aux_in.data();
  io.outputs[0] = main_out.data();
  io.outputs[1] = aux_out.data();
  io.frames = 4;
  io.rate = 768000;
  io.channels = 2;
  mirel::test::AllocScope scope;
  copy_aux(io);  // what the section does before each node
  d.process(ProcessCtx{params, 4, 0, 768000}, io);
  EXPECT_EQ(scope.count(), 0u);
  // Doubler never touches bus 1, so this equality shows copy_aux copied all 8 samples, frames x
  // channels = 4 x 2.
  EXPECT_EQ(aux_out, aux_in);
  EXPECT_EQ(main_out, (std::vector<double>{2, 4, 6, 8, 10, 12, 14, 16}));
}
