// Graph loading, A/B switching, live parameters and resample swaps on a
// running session, with the exit callback driven by hand so that rings can
// be kept full.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alloc_counter.hpp"
#include "daemon/engine/engine.hpp"
#include "engine_support.hpp"

namespace mirel::daemon::engine {
namespace {

using policy::Json;
using testing::kGainGraph;
using testing::kShaperGraph;
using testing::spec;

// kTwoParams has three nodes. set_param below reports two declared parameters for it.
constexpr const char* kDcGraph = R"([{"type":"harmonic_shaper","h2_pct":10}])";
constexpr const char* kTwoParams = R"([{"type":"gain","gain_db":-3},{"type":"biquad","shape":"low_pass","cutoff_hz":8000,"q":0.7071},{"type":"gain","gain_db":-1}])";

// Every test starts with a running session that plays kGainGraph from slot a.
class SwitchTest : public testing::EngineOnHal {
 protected:
  void SetUp() override {
    EngineOnHal::SetUp();
    auto s = start(params(kGainGraph));
    ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
  }
  // The shared state is read under the running lock. The returned shared_ptr outlives that lock.
  std::shared_ptr<io::Shared> shared() {
    auto held = engine.running.lock();
    return (*held)->passthrough.shared();
  }
  // On failure the helper records the error and returns a default LoadOutcome, so the test goes on
  // with its other checks.
  Engine::LoadOutcome load(const char* nodes, Slot slot, bool activate, std::vector<std::uint32_t> sources = {}) {
    auto r = engine.load_graph(spec(nodes), slot, activate, std::move(sources), 10.0);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : proto::debug_text(r.error()));
    return r.ok() ? std::move(r).value() : Engine::LoadOutcome{};
  }
};

// The milliseconds are clamped to 5..10 and scaled by rate/1000. For example, 50 ms becomes 10 ms
// and 7680 frames at 768000, 1 ms becomes 5 ms and 3840 frames, negative becomes 5 ms, and NaN
// becomes 10 ms. 7 ms at 100 Hz is 0.7 frames, which gives 1, not 0.
TEST(FadeFrames, ClampedToFiveToTenMilliseconds) {
  const struct {
    double ms;
    std::uint32_t rate;
    std::uint64_t frames;
  } cases[] = {{50.0, 768000, 7680}, {1.0, 768000, 3840}, {7.5, 705600, 5292},
               {10.0, 512000, 5120}, {-3.0, 705600, 3528}, {std::numeric_limits<double>::quiet_NaN(), 768000, 7680},
               {7.0, 100, 1}};
  for (const auto& c : cases) EXPECT_EQ(fade_frames(c.ms, c.rate), c.frames) << c.ms << " ms at " << c.rate;
}

TEST_F(SwitchTest, NonLinearGraphInBForcesProtectionAndArmsOnSelect) {
  EXPECT_FALSE(shared()->protection.load());
  // Loading a non-linear graph into b, which is not selected, already raises protection and
  // prepares b's section. The later select then reuses that section.
  const Engine::LoadOutcome b = load(kShaperGraph, Slot::b, false);
  EXPECT_TRUE(shared()->protection.load());
  EXPECT_FALSE(b.selected);
  EXPECT_FALSE(b.reused);
  EXPECT_EQ(b.slot, Slot::b);
  ASSERT_TRUE(b.simulate.has_value());
  EXPECT_EQ(b.armed, (rt::Arming{b.simulate, 100.0, true}));
  EXPECT_EQ(b.graph.size(), 3u);
  EXPECT_TRUE(engine.slots.lock()->entry(Slot::b).section) << "prepared for later";

  auto sel = engine.select_slot(Slot::b, 10.0);
  ASSERT_TRUE(sel.ok()) << proto::debug_text(sel.error());
  EXPECT_TRUE(sel->reused);
  EXPECT_TRUE(sel->armed.limiter);
  EXPECT_EQ(*engine.arming->lock(), sel->armed);
  EXPECT_EQ(engine.live->lock()->size(), 3u);
  EXPECT_EQ(engine.slots.lock()->live(), Slot::b);
}

TEST_F(SwitchTest, AFailingSimulationLeavesTheSlotAlone) {
  load(kGainGraph, Slot::b, false);
  // The refused load leaves b at generation 1 with its one node, and protection stays off.
  auto r = engine.load_graph(spec(kDcGraph), Slot::b, false, {}, 10.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_EQ((*r.error().data)["reject_code"], "simulate.dc_offset");
  auto s = engine.slots.lock();
  EXPECT_EQ(s->entry(Slot::b).generation, 1u);
  EXPECT_EQ(s->entry(Slot::b).nodes.size(), 1u);
  EXPECT_FALSE(shared()->protection.load());
}

TEST_F(SwitchTest, RefusalsOfTheHandOver) {
  // Loading into bypass is refused with -32602 before any hand-over.
  auto bypass = engine.load_graph(spec(kGainGraph), Slot::bypass, true, {}, 10.0);
  ASSERT_FALSE(bypass.ok());
  EXPECT_EQ(bypass.error().code, -32602);

  // Two switches before the callback takes the first.
  load(kGainGraph, Slot::b, false);
  ASSERT_TRUE(engine.select_slot(Slot::b, 10.0).ok());
  // No callback cycle ran after the switch to b, so the switch to a is refused with 1011 and b
  // stays live.
  auto second = engine.select_slot(Slot::a, 10.0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, 1011);
  EXPECT_EQ(second.error().data, Json("前の差し替えがまだ取り込まれていない"));
  EXPECT_EQ(engine.slots.lock()->live(), Slot::b);

  // A non-linear slot without a proof is never armed.
  {
    auto s = engine.slots.lock();
    // This load goes straight into the slots with no proof, which skips the engine's simulation.
    ASSERT_TRUE(s->load(Slot::a, testing::resolved(kShaperGraph), 768000, std::nullopt, {}).ok());
  }
  // The two cycles let the callback take the pending switch to b, so the refusal below is 1013 for
  // the missing proof, not 1011.
  cycles(2);
  auto unarmed = engine.select_slot(Slot::a, 10.0);
  ASSERT_FALSE(unarmed.ok());
  EXPECT_EQ(unarmed.error().code, 1013);
  EXPECT_EQ(unarmed.error().data,
            Json("arm.not_simulated: waveshaper modifies the signal non-linearly. Please run simulation verification "
                 "in the graph editor before playback"));

  // Between sessions there is no queue.
  shared()->drop_params();
  auto none = engine.select_slot(Slot::b, 10.0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, 1002);
}

// A change that meets a hand-over the callback has not taken yet waits for
// it (on the clock, without the engine's locks) instead of being refused.
TEST_F(SwitchTest, ALoadWaitsForAPendingHandOver) {
  load(kGainGraph, Slot::b, false);
  ASSERT_TRUE(engine.select_slot(Slot::b, 10.0).ok());  // not taken yet
  // while_advancing moves the clock while load_graph waits for the switch to b to be taken. The
  // load then selects a with kTwoParams' three nodes.
  auto r = testing::while_advancing([&] { return engine.load_graph(spec(kTwoParams), Slot::a, true, {}, 10.0); });
  ASSERT_TRUE(r.ok()) << proto::debug_text(r.error());
  EXPECT_TRUE(r->selected);
  EXPECT_EQ(engine.slots.lock()->live(), Slot::a);
  EXPECT_EQ(engine.live->lock()->size(), 3u);
}

// A load the exit callback never takes in time is refused with 1011 and
// changes nothing: the slot keeps its graph, proof, gain, sources,
// generation and prepared section, and a chain change keeps the remembered
// chain.
TEST_F(SwitchTest, ARefusedLoadChangesNothing) {
  const Json gain_doc = Json::parse(R"({"spec_version":"0.1.0","nodes":[{"type":"gain","gain_db":-6}]})");
  const Json eq_doc = Json::parse(R"({"spec_version":"0.1.0","nodes":)" + std::string(kTwoParams) + "}");
  const std::uint32_t quiet = engine.store.save_graph(std::nullopt, "quiet", gain_doc, false)->id;
  const std::uint32_t eq = engine.store.save_graph(std::nullopt, "eq", eq_doc, false)->id;
  playback::SetParams to_quiet;
  to_quiet.chain = std::vector<graph::SourceRef>{{quiet}};
  // The chain is set to the one saved graph quiet, and the two cycles let the callback take that
  // change.
  ASSERT_TRUE(testing::while_advancing([&] { return engine.set_playback(to_quiet); }).ok());
  cycles(2);
  load(kTwoParams, Slot::b, false, {quiet});

  struct Held {
    std::size_t nodes;
    std::vector<std::uint32_t> sources;
    std::uint32_t generation;
    graph::GainMatch gain;
    bool proof;
    const rt::NodeSection* section;
  };
  // Snapshots every field of a slot that a refused load must leave as it was.
  const auto held = [&](Slot slot) {
    auto s = engine.slots.lock();
    const Entry& e = s->entry(slot);
    return Held{e.nodes.size(), e.sources, e.generation, e.gain, e.proof.has_value(), e.section.get()};
  };
  const Held a = held(Slot::a), b = held(Slot::b);
  ASSERT_NE(b.section, nullptr) << "b keeps a section prepared for a switch";

  // The exit device stops taking anything: a switch stays pending (the
  // loads below simulate nothing, so they end long before the supervisor's
  // watchdog would notice the stall).
  const auto output = testing::hal::sim::find("Sim Output");
  testing::hal::sim::stall(output, true);
  // The exit is stalled, so this switch to a is queued but never taken, and every later hand-over
  // waits on it.
  ASSERT_TRUE(engine.select_slot(Slot::a, 10.0).ok());
  const auto expect_unchanged = [&](Slot slot, const Held& before) {
    const Held now = held(slot);
    EXPECT_EQ(now.nodes, before.nodes);
    EXPECT_EQ(now.sources, before.sources);
    EXPECT_EQ(now.generation, before.generation);
    EXPECT_EQ(now.gain, before.gain);
    EXPECT_EQ(now.proof, before.proof);
    EXPECT_EQ(now.section, before.section);
  };

  // The load into b with activate waits on the clock for the stuck switch and ends with 1011.
  auto into_b = testing::while_advancing([&] { return engine.load_graph(spec(kGainGraph), Slot::b, true, {eq}, 10.0); });
  ASSERT_FALSE(into_b.ok());
  EXPECT_EQ(into_b.error().code, 1011);
  EXPECT_EQ(into_b.error().data, Json("前の差し替えがまだ取り込まれていない"));
  expect_unchanged(Slot::b, b);

  playback::SetParams to_eq;
  to_eq.chain = std::vector<graph::SourceRef>{{eq}};
  // set_playback rebuilds slot a from the chain. It is refused the same way, and both the
  // remembered chain and the live chain stay on quiet.
  auto chain = testing::while_advancing([&] { return engine.set_playback(to_eq); });
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().code, 1011);
  expect_unchanged(Slot::a, a);
  EXPECT_EQ(engine.playback_view()->chain, (std::vector<graph::SourceRef>{{quiet}}));
  EXPECT_EQ(engine.live->lock()->size(), 1u);

  // Once the callback takes its hand-overs again, the same change goes through.
  testing::hal::sim::stall(output, false);
  // Unstalling and two cycles let the callback take the queued switch, which frees the way for the
  // chain change.
  cycles(2);
  auto again = testing::while_advancing([&] { return engine.set_playback(to_eq); });
  ASSERT_TRUE(again.ok()) << proto::debug_text(again.error());
  EXPECT_EQ(again->chain, (std::vector<graph::SourceRef>{{eq}}));
  // a's generation rising by exactly one shows that the chain change loaded slot a once.
  EXPECT_EQ(held(Slot::a).generation, a.generation + 1);
}

// After b has played, each switch puts the retired section back through stash. The next switch to
// that slot then reuses it, as long as the slot was not reloaded.
TEST_F(SwitchTest, SwitchingBackReusesTheRetiredSection) {
  load(kGainGraph, Slot::b, false);
  ASSERT_TRUE(engine.select_slot(Slot::b, 10.0).ok());
  cycles(4);
  auto to_a = engine.select_slot(Slot::a, 10.0);
  ASSERT_TRUE(to_a.ok());
  EXPECT_FALSE(to_a->reused) << "the session's first section carries no slot tag";
  cycles(4);
  auto to_b = engine.select_slot(Slot::b, 10.0);
  ASSERT_TRUE(to_b.ok());
  EXPECT_TRUE(to_b->reused);
  cycles(4);
  auto back = engine.select_slot(Slot::a, 10.0);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->reused);
  // The count of swaps taken is checked as at least three.
  EXPECT_GE(shared()->swaps_completed.load(), 3u);
}

TEST_F(SwitchTest, LevelMatchAndTheSlotsOverview) {
  // The overview lists three slots with a, at index 0, live. Level matching is off in this running
  // session.
  Engine::SlotsOverview o = engine.slots_summary();
  EXPECT_FALSE(o.level_match);
  ASSERT_EQ(o.slots.size(), 3u);
  EXPECT_TRUE(o.slots[0].live);
  ASSERT_TRUE(engine.set_match_enabled(true).ok());
  EXPECT_TRUE(engine.slots_summary().level_match);
  ASSERT_TRUE(stop_session().ok());
  // Enabling level matching needs a running session: without one it reports 1002.
  EXPECT_EQ(engine.set_match_enabled(true).error().code, 1002);

  // Stopped or broken: level matching reads on.
  ASSERT_TRUE(engine.set_match_enabled(false).error().code == 1002);
  EXPECT_TRUE(engine.slots_summary().level_match);
  testing::poison(engine.running);
  EXPECT_TRUE(engine.slots_summary().level_match);
  testing::poison(engine.slots);
  // With the slots lock broken, the overview lists no slots.
  EXPECT_TRUE(engine.slots_summary().slots.empty());
}

TEST_F(SwitchTest, RemoteLoadReloadsTheLiveSlotLast) {
  const Json doc = Json::parse(R"({"spec_version":"0.1.0","nodes":[{"type":"gain","gain_db":-2}]})");
  const Json eq = Json::parse(
      R"({"spec_version":"0.1.0","nodes":[{"type":"biquad","shape":"bell","cutoff_hz":1000,"q":1,"gain_db":3}]})");
  const std::uint32_t phone = engine.store.save_graph(std::nullopt, "phone", doc, true)->id;
  const std::uint32_t local = engine.store.save_graph(std::nullopt, "local", eq, false)->id;
  const std::uint32_t incoming = engine.store.save_graph(std::nullopt, "phone 2", eq, true)->id;

  // No slot uses a remote-origin graph yet, so nothing is replaced and the list is empty.
  auto none = engine.replace_remote(incoming, 10.0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  load(kGainGraph, Slot::a, true, {phone});
  cycles(4);
  load(kGainGraph, Slot::b, false, {local, phone});
  auto r = engine.replace_remote(incoming, 10.0);
  ASSERT_TRUE(r.ok()) << proto::debug_text(r.error());
  // b is reloaded before a, so the live slot comes last. b is rebuilt from local and incoming, two
  // one-node graphs, which gives two nodes.
  EXPECT_EQ(*r, (std::vector<Slot>{Slot::b, Slot::a}));
  EXPECT_EQ(slot_names(*r), (std::vector<std::string>{"b", "a"}));
  auto s = engine.slots.lock();
  EXPECT_EQ(s->entry(Slot::a).sources, (std::vector<std::uint32_t>{incoming}));
  EXPECT_EQ(s->entry(Slot::b).sources, (std::vector<std::uint32_t>{local, incoming}));
  EXPECT_EQ(s->entry(Slot::b).nodes.size(), 2u);
  EXPECT_EQ(s->live(), Slot::a);
}

TEST_F(SwitchTest, LiveParameters) {
  load(kTwoParams, Slot::a, true);
  cycles(4);
  // 0x10 is 16. kTwoParams declares only two ids, so id 16 is refused with 1004.
  auto unknown = engine.set_param(0x10, 1.0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, 1004);
  EXPECT_EQ(unknown.error().data, Json("id 16 は宣言されていない（宣言済み 2 件。engine.params で一覧を取る）"));

  // 256 wait in the queue; the 257th is refused at once.
  for (int i = 0; i < 256; ++i) {
    test::AllocScope scope;
    ASSERT_TRUE(engine.set_param(0x20, -1.0 - i * 0.01).ok()) << i;
    EXPECT_EQ(scope.count(), 0u);
  }
  // The 257th send is refused at once with 1005 rather than waiting for the audio side.
  auto full = engine.set_param(0x00, -2.0);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, 1005);
  EXPECT_EQ(full.error().data, Json("キューが満杯。実時間側を待たせないため送信側で落とした"));
  // One callback cycle drains the queue, so the next send goes through.
  cycles(1);
  EXPECT_TRUE(engine.set_param(0x00, -2.0).ok()) << "the callback drained the queue";

  // A full queue whose audio side is gone (a session being recovered) is
  // answered as no queue, not as a busy one.
  {
    // The session's sender is replaced by a fresh one whose receiver rx is dropped at the end of
    // the block. Once that queue fills, the refusal uses the recovering message instead of the
    // busy one.
    auto [tx, rx] = rt::param_queue();
    *shared()->params.lock() = std::move(tx);
  }
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(engine.set_param(0x20, -1.0).ok()) << i;
  auto abandoned = engine.set_param(0x20, -1.0);
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error().code, 1005);
  EXPECT_EQ(abandoned.error().data, Json("復帰中でキューがまだ無い"));

  // Dropping the queue altogether gives the same recovering message.
  shared()->drop_params();
  auto gone = engine.set_param(0x00, -2.0);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, 1005);
  EXPECT_EQ(gone.error().data, Json("復帰中でキューがまだ無い"));
  ASSERT_TRUE(stop_session().ok());
  EXPECT_EQ(engine.set_param(0x00, 0.0).error().code, 1002);
}

// The first design is queued for the entry rate in use. A second one before the callback takes it
// is refused with 1011.
TEST_F(SwitchTest, ResampleSwaps) {
  ChosenDesign d;
  d.design.pass_hz = dsp::FreqSpec::hz(18000);
  d.origin = io::ResampleOrigin{"soft", "Soft"};
  auto first = engine.apply_resample(d, 10.0);
  ASSERT_TRUE(first.ok()) << proto::debug_text(first.error());
  auto second = engine.apply_resample(d, 10.0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, 1011);
  EXPECT_EQ(second.error().data, Json("前の差し替えがまだ取り込まれていない"));

  auto s = engine.session();
  ASSERT_TRUE(s.ok());
  // The session reports the chosen design's pass frequency, that it matched, and its saved name.
  EXPECT_EQ(s->resample.pass_hz, 18000.0);
  EXPECT_TRUE(s->resample.matched);
  EXPECT_EQ(s->resample.saved, "soft");
  {
    auto selection = shared()->resample.lock();
    EXPECT_EQ(selection->resolve(48000).design.pass_hz, dsp::FreqSpec::hz(18000));
    // Only this entry rate changed: the others keep the built-in design.
    EXPECT_TRUE(selection->resolve(44100).builtin_default);
  }

  // A design that does not plan for the session.
  cycles(2);
  ChosenDesign bad;
  // A 30 kHz pass band cannot be planned for this session. It is refused with 1011 and the
  // mismatch message.
  bad.design.pass_hz = dsp::FreqSpec::hz(30000);
  auto refused = engine.apply_resample(bad, 10.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1011);
  EXPECT_EQ(refused.error().data, Json("内部レート / ブロック長 / チャンネル数が一致しない"));

  // An entry-only reopen (the entry stalls, the watchdog reopens it) keeps
  // the design for this entry rate.
  const std::uint64_t reopens = shared()->reopens_done.load();
  const auto input = testing::hal::sim::find("Sim Input");
  testing::hal::sim::stall(input, true);
  // The loop advances the simulated clock in 10 ms steps, up to 400 times, until the stalled entry
  // records a fault. The next loop waits the same way for the reopen count to rise.
  for (int i = 0; i < 400 && shared()->faults_taken.load() == 0; ++i) testing::clk::advance(std::chrono::milliseconds(10));
  testing::hal::sim::stall(input, false);
  for (int i = 0; i < 400 && shared()->reopens_done.load() == reopens; ++i) {
    testing::clk::advance(std::chrono::milliseconds(10));
  }
  ASSERT_GT(shared()->reopens_done.load(), reopens);
  auto reopened = engine.session();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->resample.pass_hz, 18000.0);
  EXPECT_EQ(reopened->resample.saved, "soft");

  // While a reopen runs there is no queue.
  shared()->drop_params();
  auto no_queue = engine.apply_resample(d, 10.0);
  ASSERT_FALSE(no_queue.ok());
  EXPECT_EQ(no_queue.error().code, 1011);
  EXPECT_EQ(no_queue.error().data, Json("実時間側のキューが無い（停止中か復帰中）"));
}

}  // namespace
}  // namespace mirel::daemon::engine
