// The A/B/bypass slots: loads and generations, tagged sections, the section
// cache across switches, arming and the remote-origin replacement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/engine/slots.hpp"
#include "engine_support.hpp"

namespace mirel::daemon::engine {
namespace {

using testing::kGainGraph;
using testing::kShaperGraph;
using testing::resolved;

// kCtx's first field is what separates it from the "longer" context below, and a zero third field
// cannot be built for. prepare reuses a cached section only for an equal context.
constexpr std::uint32_t kRate = 705600;
const rt::SectionCtx kCtx{256, kRate, 2};
// A fixed proof value. load stores it as given and arming_of copies it into the arming, so both
// are compared to it by value.
const rt::SimulationProof kProof{0.5, 1e-6, -80.0, -3.0};

// The refusal leaves the bypass entry untouched: the sources {7} passed in are not kept, and the
// generation stays 0.
TEST(Slots, BypassNeverHoldsAGraph) {
  Slots slots;
  auto r = slots.load(Slot::bypass, resolved(kGainGraph), kRate, std::nullopt, {7});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_EQ(r.error().data, policy::Json("素通しのスロットにはグラフを載せられない（そういうスロット）"));
  EXPECT_TRUE(slots.entry(Slot::bypass).nodes.empty());
  EXPECT_EQ(slots.entry(Slot::bypass).generation, 0u);
  EXPECT_TRUE(slots.entry(Slot::bypass).sources.empty());
}

// Each load bumps the slot's generation and sets a gain that cancels the graph's level. A graph at
// -6 dB gets +6 dB.
TEST(Slots, LoadReplacesTheGraphAndCountsGenerationsWrapping) {
  Slots slots;
  auto g1 = slots.load(Slot::a, resolved(kGainGraph), kRate, std::nullopt, {3, 4});
  ASSERT_TRUE(g1.ok());
  EXPECT_NEAR(g1->gain_db, 6.0, 0.01);  // a -6 dB graph is matched by +6 dB
  EXPECT_EQ(slots.entry(Slot::a).generation, 1u);
  EXPECT_EQ(slots.entry(Slot::a).sources, (std::vector<std::uint32_t>{3, 4}));
  ASSERT_TRUE(slots.prepare(Slot::a, kCtx).ok());
  ASSERT_TRUE(slots.entry(Slot::a).section);

  // A second load into a drops the section that prepare cached for generation 1 and stores the
  // proof it was given.
  ASSERT_TRUE(slots.load(Slot::a, resolved(kShaperGraph), kRate, kProof, {}).ok());
  EXPECT_EQ(slots.entry(Slot::a).generation, 2u);
  EXPECT_FALSE(slots.entry(Slot::a).section) << "a load drops the cached section";
  EXPECT_EQ(slots.entry(Slot::a).proof, kProof);

  // With the generation forced to the uint32 maximum, the next load wraps it to 0 rather than
  // failing.
  slots.entry(Slot::b).generation = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(slots.load(Slot::b, resolved(kGainGraph), kRate, std::nullopt, {}).ok());
  EXPECT_EQ(slots.entry(Slot::b).generation, 0u);
}

// Two loads put b at generation 2. The tag keeps the generation above two low bits that hold b's
// code: (2 << 2) | 2 = 10, the same value section_tag gives.
TEST(Slots, SectionsCarryTagParamsAndMatchGain) {
  Slots slots;
  ASSERT_TRUE(slots.load(Slot::b, resolved(kGainGraph), kRate, std::nullopt, {}).ok());
  ASSERT_TRUE(slots.load(Slot::b, resolved(kGainGraph), kRate, std::nullopt, {}).ok());
  auto s = slots.build_section(Slot::b, kCtx);
  ASSERT_TRUE(s.ok());
  const rt::NodeSection& sec = **s;
  EXPECT_EQ(sec.tag(), (2u << 2) | 2u);
  EXPECT_EQ(sec.tag(), section_tag(Slot::b, 2));
  EXPECT_EQ(sec.context(), kCtx);
  EXPECT_NEAR(sec.gain_db(), 6.0, 0.01);
  // gain() is the linear form of gain_db: 10^(6/20) ≈ 1.995 for the +6 dB match.
  EXPECT_NEAR(sec.gain(), std::pow(10.0, sec.gain_db() / 20.0), 1e-12);
  ASSERT_EQ(sec.params().slots().size(), 1u);
  EXPECT_EQ(sec.params().slots()[0].decl.name, "gain_db");
  EXPECT_EQ(sec.params().slots()[0].decl.id, 0u);

  // A gain that is not finite plays at 0 dB.
  slots.entry(Slot::b).gain.gain_db = std::numeric_limits<double>::quiet_NaN();
  auto n = slots.build_section(Slot::b, kCtx);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->gain_db(), 0.0);
  EXPECT_EQ((*n)->gain(), 1.0);

  // A section context the graph cannot be built for.
  auto bad = slots.build_section(Slot::b, rt::SectionCtx{256, kRate, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, -32602);
}

// prepare returns true when it reused the cached section and false when it built a new one.
TEST(Slots, PrepareReusesOnlyAnEqualContext) {
  Slots slots;
  ASSERT_TRUE(slots.load(Slot::a, resolved(kGainGraph), kRate, std::nullopt, {}).ok());
  auto first = slots.prepare(Slot::a, kCtx);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(*first);
  const rt::NodeSection* cached = slots.entry(Slot::a).section.get();
  auto again = slots.prepare(Slot::a, kCtx);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_EQ(slots.entry(Slot::a).section.get(), cached);

  // A context that differs only in its first field (512 instead of 256) is not equal. prepare
  // rebuilds, returns false and caches the new context.
  const rt::SectionCtx longer{512, kRate, 2};
  auto rebuilt = slots.prepare(Slot::a, longer);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_FALSE(*rebuilt);
  EXPECT_EQ(slots.entry(Slot::a).section->context(), longer);
}

// stash takes back sections that left playback. Each one goes into its slot's cache only if its
// tag carries the slot's current generation and that cache is empty. nullptr entries are skipped.
TEST(Slots, StashKeepsCurrentSectionsAndDropsStaleOnes) {
  Slots slots;
  ASSERT_TRUE(slots.load(Slot::a, resolved(kGainGraph), kRate, std::nullopt, {}).ok());
  ASSERT_TRUE(slots.load(Slot::b, resolved(kGainGraph), kRate, std::nullopt, {}).ok());
  auto a1 = slots.build_section(Slot::a, kCtx);
  auto b1 = slots.build_section(Slot::b, kCtx);
  ASSERT_TRUE(a1.ok() && b1.ok());

  // a is reloaded while its generation-1 section plays: that one is stale.
  ASSERT_TRUE(slots.load(Slot::a, resolved(kGainGraph), kRate, std::nullopt, {}).ok());
  std::vector<SectionPtr> back;
  back.push_back(std::move(a1).value());
  back.push_back(std::move(b1).value());
  back.push_back(nullptr);
  slots.stash(std::move(back));
  EXPECT_FALSE(slots.entry(Slot::a).section);
  ASSERT_TRUE(slots.entry(Slot::b).section);
  EXPECT_EQ(slots.entry(Slot::b).section->tag(), section_tag(Slot::b, 1));

  // b's cache is full: a second current section of b is dropped.
  auto b2 = slots.build_section(Slot::b, kCtx);
  ASSERT_TRUE(b2.ok());
  const rt::NodeSection* kept = slots.entry(Slot::b).section.get();
  std::vector<SectionPtr> more;
  more.push_back(std::move(b2).value());
  slots.stash(std::move(more));
  EXPECT_EQ(slots.entry(Slot::b).section.get(), kept);

  // The round trip a -> b -> a: a's section comes back and serves again.
  ASSERT_TRUE(slots.prepare(Slot::a, kCtx).ok());
  SectionPtr playing = std::move(slots.entry(Slot::a).section);
  std::vector<SectionPtr> retired;
  retired.push_back(std::move(playing));
  slots.stash(std::move(retired));
  auto reused = slots.prepare(Slot::a, kCtx);
  ASSERT_TRUE(reused.ok());
  EXPECT_TRUE(*reused);

  // forget_sections clears the cache of every slot in kSlots.
  slots.forget_sections();
  for (Slot s : kSlots) EXPECT_FALSE(slots.entry(s).section);
}

// arming_of yields the stored proof, a 100 ms soft start and the limiter flag passed as its second
// argument, but only for a slot that holds a non-linear graph with a proof. Every other slot gets
// the default Arming.
TEST(Slots, ArmingNeedsProofAndNonLinearNode) {
  Slots slots;
  ASSERT_TRUE(slots.load(Slot::a, resolved(kShaperGraph), kRate, kProof, {}).ok());
  EXPECT_EQ(slots.arming_of(Slot::a, true), (rt::Arming{kProof, 100.0, true}));
  EXPECT_EQ(slots.arming_of(Slot::a, false), (rt::Arming{kProof, 100.0, false}));

  // Non-linear without a proof, and linear whatever proof it holds.
  ASSERT_TRUE(slots.load(Slot::b, resolved(kShaperGraph), kRate, std::nullopt, {}).ok());
  EXPECT_EQ(slots.arming_of(Slot::b, true), rt::Arming{});
  ASSERT_TRUE(slots.load(Slot::b, resolved(kGainGraph), kRate, kProof, {}).ok());
  EXPECT_EQ(slots.arming_of(Slot::b, true), rt::Arming{});
  EXPECT_EQ(slots.arming_of(Slot::bypass, true), rt::Arming{});
}

// replacing lists each slot whose sources hold a remote-origin id other than the incoming one.
// Each such slot comes with its source list, where every remote-origin id is swapped for the
// incoming id and local or unknown ids keep their places.
TEST(Slots, ReplacingSwapsRemoteOriginSourcesForTheNewGraph) {
  graph::Store store;
  const policy::Json doc = policy::Json::parse(R"({"spec_version":"0.1.0","nodes":[]})");
  // The last argument of save_graph marks the graph as remote in origin. Only the ids saved with
  // true are swapped below.
  const std::uint32_t local = store.save_graph(std::nullopt, "local", doc, false)->id;
  const std::uint32_t remote1 = store.save_graph(std::nullopt, "phone 1", doc, true)->id;
  const std::uint32_t remote2 = store.save_graph(std::nullopt, "phone 2", doc, true)->id;
  const std::uint32_t incoming = store.save_graph(std::nullopt, "phone 3", doc, true)->id;

  Slots slots;
  // 999 is never saved to the store, so it counts as unknown and passes through unchanged.
  ASSERT_TRUE(slots.load(Slot::a, resolved("[]"), kRate, std::nullopt, {local, remote1, 999}).ok());
  ASSERT_TRUE(slots.load(Slot::b, resolved("[]"), kRate, std::nullopt, {remote2, local, remote1}).ok());
  auto r = slots.replacing(incoming, store);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, Slot::a);
  EXPECT_EQ(r[0].second, (std::vector<std::uint32_t>{local, incoming, 999}));
  EXPECT_EQ(r[1].first, Slot::b);
  // b held two different remote ids, remote2 and remote1. Both become incoming, so the list holds
  // incoming twice.
  EXPECT_EQ(r[1].second, (std::vector<std::uint32_t>{incoming, local, incoming}));

  // Slots that already use the incoming graph, only local graphs, unknown
  // ids or nothing at all do not qualify.
  ASSERT_TRUE(slots.load(Slot::a, resolved("[]"), kRate, std::nullopt, {incoming, local, 999}).ok());
  ASSERT_TRUE(slots.load(Slot::b, resolved("[]"), kRate, std::nullopt, {}).ok());
  EXPECT_TRUE(slots.replacing(incoming, store).empty());
}

TEST(Slots, NamesAndSummaries) {
  // Names are matched case-sensitively: "A" is not slot a. slot_names keeps the order of the list
  // it is given.
  EXPECT_EQ(slot_from_name("bypass"), Slot::bypass);
  EXPECT_EQ(slot_from_name("A"), std::nullopt);
  const std::vector<Slot> list{Slot::b, Slot::a};
  EXPECT_EQ(slot_names(list), (std::vector<std::string>{"b", "a"}));

  Slots slots;
  ASSERT_TRUE(slots.load(Slot::b, resolved(kGainGraph), kRate, std::nullopt, {5}).ok());
  ASSERT_TRUE(slots.prepare(Slot::b, kCtx).ok());
  const SlotSummary b = slots.summary(Slot::b);
  EXPECT_EQ(b.graph.size(), 1u);
  EXPECT_EQ(b.sources, (std::vector<std::uint32_t>{5}));
  // b has a section prepared, so cached is true. It is not live, because a stays the live slot.
  // match_measurable holds for b, which has a graph, and not for the empty slot a.
  EXPECT_TRUE(b.cached);
  EXPECT_FALSE(b.live);
  EXPECT_TRUE(b.match_measurable);
  EXPECT_TRUE(slots.summary(Slot::a).live);
  EXPECT_FALSE(slots.summary(Slot::a).match_measurable);
}

}  // namespace
}  // namespace mirel::daemon::engine
