// Failures as JSON-RPC errors, and the resample, sigma-delta and
// output-stage choices of a start.
#include <gtest/gtest.h>

#include <memory>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/errors.hpp"
#include "daemon/engine/select.hpp"
#include "daemon/workspace/atomic.hpp"
#include "daemon/workspace/workspace.hpp"
#include "dsp/sdm.hpp"

namespace mirel::daemon::engine {
namespace {

using policy::Json;

// io_error turns each io::IoError kind into an RpcError whose code and data the table below fixes;
// display() serves only to name the failing kind in the message.
TEST(IoError, MapsEveryKindToItsRpcError) {
  // Plain failures carry their text as a JSON string, while the resample and sdm rejections carry
  // an object with reject_code and detail; code 1003 is shared by four different kinds.
  const struct {
    io::IoError error;
    int code;
    Json data;
  } cases[] = {
      {io::IoError::device_not_found("DAC", false), 1003, "出力デバイスが見つからない: DAC"},
      {io::IoError::cannot_open("DAC", "busy"), 1003, "DAC をそのフォーマットで開けない: busy"},
      {io::IoError::unknown_rate_family(22050), 1006, "レートファミリーが不明: 22050 Hz"},
      {io::IoError::entry_rate_unreadable("Mic"), 1018, "入口 Mic の現在レートを読めない（追従が有効なので推測はしない）"},
      {io::IoError::prepare_failed(rt::PrepareError::unsupported_rate(22050)), 1003,
       "ノードの prepare に失敗: 対応していないレート: 22050 Hz"},
      {io::IoError::backend("boom"), 1003, "オーディオバックエンドの失敗: boom"},
      {io::IoError::resample_rejected(3), 1020,
       Json{{"reject_code", "resample.taps_not_odd"},
            {"detail", "Linear phase requires an odd number of taps to maintain integer sample group delay"}}},
      {io::IoError::sdm_rejected(9, dsp::sdm_codes()), 1022,
       Json{{"reject_code", "sdm.exit_rate_fixed"},
            {"detail", "Exit rate cannot be modified during DSD (DoP) output "
                       "(fixed to DSD rate / 16 by DoP specification)"}}},
  };
  for (const auto& c : cases) {
    const RpcError e = io_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.error.display();
    // Every kind must carry data, so this stops the case before *e.data is read.
    ASSERT_TRUE(e.data.has_value());
    EXPECT_EQ(*e.data, c.data) << c.error.display();
  }
  // not_running is the one error here with a fixed message and no data.
  EXPECT_EQ(not_running().code, 1002);
  EXPECT_EQ(not_running().message, "The audio engine is not running. Start playback first");
  EXPECT_FALSE(not_running().data.has_value());
}

// Five saved designs, each with its own pass edge, so a resolved pass_hz tells which design served
// a rate: open1 (18000) and open2 (19000) declare no rates, cd (20000) declares 44100 and 88200,
// hi96 (21000) declares 96000, and also96 (22000) declares 48000 and 96000.
class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root does not exist; the tests only use the in-memory saved_resample map, filled
    // directly under its lock.
    ws_ = std::make_shared<workspace::Workspace>("/nonexistent/ws", workspace::FileOps::system());
    auto map = ws_->saved_resample.lock();
    // Each design is named "Design " plus its logical key, which later shows up as the origin's
    // second member.
    auto add = [&](std::string logical, std::vector<std::uint32_t> targets, double pass) {
      workspace::SavedResample s;
      s.design.pass_hz = dsp::FreqSpec::hz(pass);
      s.logical = logical;
      s.name = "Design " + logical;
      s.targets = std::move(targets);
      (*map)[logical] = s;
    };
    add("open1", {}, 18000);
    add("open2", {}, 19000);
    add("cd", {44100, 88200}, 20000);
    add("hi96", {96000}, 21000);
    add("also96", {48000, 96000}, 22000);
  }
  // Wraps a name list into the list form of ResampleChoice, which resolve_selection accepts and
  // resolve_resample refuses.
  static proto::ResampleChoice names(std::vector<std::string> n) { return proto::ResampleChoice{std::move(n)}; }
  std::shared_ptr<workspace::Workspace> ws_;
};

TEST_F(Selection, SingleChoices) {
  // An inline design carries no names.
  auto inline_design = resolve_resample(ws_, proto::ResampleChoice{});
  ASSERT_TRUE(inline_design.ok());
  EXPECT_TRUE(inline_design->design.is_default());
  EXPECT_FALSE(inline_design->origin);
  // The unnamed default leaves the built-in design in charge; another
  // inline design serves every rate.
  auto builtin = resolve_selection(ws_, proto::ResampleChoice{});
  ASSERT_TRUE(builtin.ok());
  EXPECT_TRUE(builtin->entries.empty());
  dsp::ResampleDesign narrow;
  narrow.pass_hz = dsp::FreqSpec::hz(15000);
  auto inline_one = resolve_selection(ws_, proto::ResampleChoice{narrow});
  ASSERT_TRUE(inline_one.ok());
  ASSERT_EQ(inline_one->entries.size(), 1u);
  EXPECT_TRUE(inline_one->entries[0].rates.empty());
  EXPECT_FALSE(inline_one->entries[0].origin);

  // A saved name serves every entry rate, whatever rates it declares.
  auto one = resolve_selection(ws_, proto::ResampleChoice{std::string("cd")});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_TRUE(one->entries[0].rates.empty());
  EXPECT_EQ(one->entries[0].origin, (io::ResampleOrigin{"cd", "Design cd"}));
  // 96000 is not among cd's declared rates, yet it resolves to cd's 20000 Hz edge, because a
  // single name gives an entry with no rates.
  EXPECT_EQ(one->resolve(96000).design.pass_hz, dsp::FreqSpec::hz(20000.0));

  // Unknown names, also without a workspace; a list where one design is meant.
  for (const auto& ws : {ws_, std::shared_ptr<workspace::Workspace>{}}) {
    auto missing = resolve_resample(ws, proto::ResampleChoice{std::string("nope")});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, 1019);
    EXPECT_EQ(missing.error().data, Json("nope"));
  }
  // Even a one-element list of a known name is refused here with 1021.
  auto list = resolve_resample(ws_, names({"cd"}));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().code, 1021);
  EXPECT_EQ(list.error().data, Json("この呼び出しでは設計を1つだけ指す（engine.start だけが並びを受ける）"));

  // A broken design map reads as empty.
  try {
    // The throw unwinds while this guard is held, which breaks the map; the later lookup of the
    // known name "cd" then answers 1019 as if the name were unknown.
    auto held = ws_->saved_resample.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(resolve_resample(ws_, proto::ResampleChoice{std::string("cd")}).error().code, 1019);
}

TEST_F(Selection, ListsOfSavedDesigns) {
  // cd keeps its declared rates, while open1 declares none and takes every other rate. So 88200 is
  // in cd's list and gets 20000, and 48000 is not, so it falls to open1 at 18000.
  auto cd = resolve_selection(ws_, names({"cd", "open1"}));
  ASSERT_TRUE(cd.ok());
  ASSERT_EQ(cd->entries.size(), 2u);
  EXPECT_EQ(cd->entries[0].rates, (std::vector<std::uint32_t>{44100, 88200}));
  EXPECT_EQ(cd->resolve(88200).design.pass_hz, dsp::FreqSpec::hz(20000.0));
  EXPECT_EQ(cd->resolve(48000).design.pass_hz, dsp::FreqSpec::hz(18000.0));

  auto only_cd = resolve_selection(ws_, names({"cd"}));
  ASSERT_TRUE(only_cd.ok());
  // With no undeclared design in the list, a rate outside cd's falls through to the built-in
  // design.
  EXPECT_TRUE(only_cd->resolve(48000).builtin_default);

  auto empty = resolve_selection(ws_, names({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->entries.empty());

  // Two undeclared designs conflict, and so do two that declare 96000. Only the first missing name
  // is reported ("missing", not "gone"). The last row conflicts on 96000 yet answers 1019, so
  // lookup comes first.
  const struct {
    std::vector<std::string> names;
    int code;
    Json data;
  } refused[] = {
      {{"open1", "cd", "open2"}, 1021, "対象レートを宣言していない設計が2つ以上ある"},
      {{"hi96", "also96"}, 1021, "96000 Hz を宣言した設計が2つ以上ある"},
      {{"cd", "missing", "gone"}, 1019, "missing"},
      {{"hi96", "also96", "missing"}, 1019, "missing"},  // every name is looked up before the conflicts
  };
  for (const auto& c : refused) {
    auto r = resolve_selection(ws_, names(c.names));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().data, c.data);
  }
}

TEST(OutputStage, NamesCheckedInOrder) {
  proto::OutputStageParams p;
  p.depth = "int24";
  p.dither = "tpdf";
  p.headroom = "auto";
  p.ceiling_dbtp = -2.0;
  p.release_ms = 50.0;
  // Names map onto the enums, and the ceiling and release values pass through as given.
  auto ok = output_stage_settings(p);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (rt::OutputStageSettings{rt::OutputDepth::Int24, rt::OutputDither::Tpdf, rt::Headroom::Auto,
                                          -2.0, 50.0}));

  // Each row spoils its own field and every field after it, so each detail shows which field is
  // checked first: depth, then dither, then headroom. Names are case-sensitive, so "TPDF" is
  // refused. -32602 is JSON-RPC's invalid-params code.
  const struct {
    const char* depth;
    const char* dither;
    const char* headroom;
    const char* detail;
  } refused[] = {
      {"int16", "bad", "bad", "depth は int24 / int32 / float32 のいずれか: int16"},
      {"float32", "TPDF", "bad", "dither は off / tpdf のいずれか: TPDF"},
      {"int32", "off", "on", "headroom は off / detect / auto のいずれか: on"},
  };
  for (const auto& c : refused) {
    p.depth = c.depth;
    p.dither = c.dither;
    p.headroom = c.headroom;
    auto r = output_stage_settings(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().data, Json(c.detail));
  }
}

}  // namespace
}  // namespace mirel::daemon::engine

namespace mirel::daemon::engine {
namespace {

TEST(SdmSelection, ExactNamesAndDefaults) {
  // An omitted obg becomes 1.5 and an omitted convert flag becomes true; dsd128 gives index 1, and
  // dsd512 below gives index 3.
  auto s = sdm_selection(proto::SdmParams{5, std::nullopt, "dsd128", std::nullopt});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->order, 5u);
  EXPECT_EQ(s->obg, 1.5);
  EXPECT_EQ(s->rate_index, 1);
  EXPECT_TRUE(s->convert_family);

  auto given = sdm_selection(proto::SdmParams{3, 1.2, "dsd512", false});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->obg, 1.2);
  EXPECT_EQ(given->rate_index, 3);
  EXPECT_FALSE(given->convert_family);

  // An order past the modulator's type is not wrapped into a valid one.
  auto huge = sdm_selection(proto::SdmParams{(1ull << 32) + 5, std::nullopt, "dsd64", std::nullopt});
  ASSERT_TRUE(huge.ok());
  EXPECT_NE(huge->order, 5u);

  // A wrong case, a trailing space, an unknown rate and an empty name are all refused with -32602,
  // and the name is echoed into the detail.
  for (const char* name : {"DSD128", "dsd128 ", "dsd1024", ""}) {
    auto r = sdm_selection(proto::SdmParams{5, std::nullopt, name, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().data, policy::Json(std::string("知らない DSD レート: ") + name + "（選べるものは sdm.list）"));
  }
}

}  // namespace
}  // namespace mirel::daemon::engine
