#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alloc_counter.hpp"
#include "daemon/graph/cost.hpp"
#include "daemon/graph/dryrun.hpp"
#include "daemon/graph/resolve.hpp"
#include "kind_nodes.hpp"
#include "rt/param.hpp"
#include "rt/section.hpp"
#include "rt/simulate.hpp"

namespace mirel::daemon::graph {
namespace cost_test {

// Each kind, followed by a shaper that makes every graph simulate and a DC
// blocker that lets it pass, so that every stage of the dry run runs; enough
// delay kinds that the simulation warms up more than once.
struct KindCase {
  const char* node;  // for the trace
  std::size_t kind;
  int copies;
};
constexpr int kCopies[kNodeKindCount] = {4, 4, 4, 4, 4, 4, 4, 2, 4, 4, 4, 4, 4, 6, 4};
static_assert(test::kCostliestNodeCount == kNodeKindCount);
const std::vector<KindCase> kKinds = [] {
  std::vector<KindCase> v;
  for (std::size_t i = 0; i < kNodeKindCount; ++i) v.push_back({test::kCostliestNodes[i], i, kCopies[i]});
  return v;
}();

Json kind_graph(const KindCase& k) {
  return Json::parse(test::kind_graph_text(
      k.kind, k.copies, R"({"type":"harmonic_shaper","h3_pct":1},{"type":"dc_blocker","cutoff_hz":10})"));
}

GraphSpec spec_of(const Json& j) { return GraphSpec::read(j).value(); }

CostTally tally_of(const GraphSpec& g, std::uint32_t rate) {
  CostTally t(rate);
  t.add(g);
  return t;
}

// What one node ran: preparations and samples of one channel, counted
// around the real node.
struct Counts {
  std::uint64_t prepares = 0;
  std::uint64_t samples = 0;
};

class CountingNode final : public rt::Node {
 public:
  CountingNode(rt::NodePtr inner, Counts& counts) : inner_(std::move(inner)), counts_(counts) {}
  std::string_view name() const noexcept override { return inner_->name(); }
  rt::PrepareResult prepare(const rt::SectionCtx& ctx) override {
    ++counts_.prepares;
    return inner_->prepare(ctx);
  }
  void process(const rt::ProcessCtx& ctx, rt::BlockIo& io) noexcept override {
    counts_.samples += io.samples();
    inner_->process(ctx, io);
  }
  void reset() noexcept override { inner_->reset(); }
  bool is_lti() const noexcept override { return inner_->is_lti(); }
  const std::vector<double>* kernel() const noexcept override { return inner_->kernel(); }

 private:
  rt::NodePtr inner_;
  Counts& counts_;
};

// Builds the resolved graph's nodes for `ctx` as the stages do, each node
// counted.
rt::NodeSection counted_section(const ResolvedGraph& g, const rt::SectionCtx& ctx, std::vector<Counts>& counts) {
  counts.assign(g.size(), Counts{});
  rt::NodeList nodes = g.instantiate(ctx.rate).value();
  for (std::size_t i = 0; i < nodes.size(); ++i)
    nodes[i] = std::make_unique<CountingNode>(std::move(nodes[i]), counts[i]);
  return rt::NodeSection::build_with(ctx, std::move(nodes), true).value();
}

std::uint64_t counted_work(const GraphSpec& doc, const std::vector<Counts>& counts, std::uint32_t rate,
                           std::uint16_t channels) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const NodeCost c = node_cost(doc.nodes[i], rate, channels);
    w += counts[i].prepares * c.prepare_work + counts[i].samples * c.sample_work_milli / 1000;
  }
  return w;
}

// What building a section of a kind's nodes holds at most (every node
// prepared twice, as a build does, its four buffers beside), at both rates
// and both channel counts, is never above the nodes' figures: the figures
// hold node by node, not only beside a simulation's larger fixed part.
TEST(GraphCost, NodeMemoryOfEveryKindIsNotAboveItsFigure) {
  constexpr std::uint64_t kFrames = 4096;
  for (const KindCase& k : kKinds) {
    const GraphSpec doc = spec_of(kind_graph(k));
    const ResolvedGraph g = ResolvedGraph::resolve(doc).value();
    for (std::uint32_t rate : kDesignRates) {
      for (std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
        SCOPED_TRACE(std::string(k.node) + " at " + std::to_string(rate) + " x" + std::to_string(channels));
        std::uint64_t figure = 4 * kFrames * channels * sizeof(double) + 1024;
        for (const NodeSpec& n : doc.nodes) figure += node_cost(n, rate, channels).bytes;
        test::AllocScope scope;
        {
          auto built = rt::NodeSection::build_with({kFrames, rate, channels}, g.instantiate(rate).value(), true);
          ASSERT_TRUE(built.ok());
        }
        EXPECT_LE(scope.peak_bytes(), figure);
      }
    }
  }
}

// A whole dry run, and a load (resolve, simulate, then a stereo section as
// a slot holds it), never hold more than their estimates, for every kind.
TEST(GraphCost, DryRunAndLoadMemoryOfEveryKindIsNotAboveTheEstimate) {
  constexpr std::uint32_t rate = 768000;
  constexpr std::uint64_t kFrames = 8192;
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.node);
    const Json j = kind_graph(k);
    const CostTally tally = tally_of(spec_of(j), rate);
    {
      test::AllocScope scope;
      auto run = dry_run_value(j, rate);
      ASSERT_TRUE(run.ok());
      ASSERT_TRUE(run->accepted) << to_json(*run).dump();
      const Json reply = to_json(*run);
      EXPECT_LE(scope.peak_bytes(), tally.dry_run().bytes);
    }
    {
      test::AllocScope scope;
      auto g = ResolvedGraph::resolve(spec_of(j)).value();
      const auto gain = g.match_gain(rate);
      auto sim = g.simulate(rate);
      ASSERT_TRUE(sim.ok());
      auto section = rt::NodeSection::build_with({kFrames, rate, 2}, g.instantiate(rate).value(), true);
      ASSERT_TRUE(section.ok());
      EXPECT_LE(scope.peak_bytes(), tally.load(kFrames, 1).bytes);
      (void)gain;
    }
  }
}

// The work the stages run (preparations, samples through each node, counted
// on the real nodes) is never above the estimate, for every kind; the
// simulation warms up as many passes as the nodes' delays add up to.
TEST(GraphCost, WorkOfEveryKindIsNotAboveItsEstimate) {
  constexpr std::uint32_t rate = 768000;
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.node);
    const GraphSpec doc = spec_of(kind_graph(k));
    const ResolvedGraph g = ResolvedGraph::resolve(doc).value();

    std::uint64_t measured = kSimulationFixedWork;
    for (const NodeSpec& n : doc.nodes) measured += resolve_cost(n).work + node_cost(n, rate, 2).match_work;
    std::vector<Counts> counts;
    {
      rt::NodeSection sim = counted_section(g, {rt::kSimulationBlock, rate, 1}, counts);
      sim.set_params(rt::ParamBlock(g.descriptors()));
      const rt::SimulationReport report = rt::simulate_section(sim);
      ASSERT_TRUE(report.passed());
    }
    measured += counted_work(doc, counts, rate, 1);
    { rt::NodeSection arm = counted_section(g, {4096, rate, 2}, counts); }
    measured += counted_work(doc, counts, rate, 2);

    EXPECT_LE(measured, tally_of(doc, rate).dry_run().work);
  }
}

// Delays add up over the graph: a simulation of many reflectors warms up
// for longer, so the estimate grows faster than the node count.
TEST(GraphCost, DelaysMakeSimulationCostGrowFasterThanTheNodes) {
  const auto reflectors = [](int n) {
    GraphSpec g;
    g.spec_version = SpecVersion::current();
    for (int i = 0; i < n; ++i) g.nodes.push_back(NodeSpec{NodeSpec::EarlyReflector{-20, 6000, 2.0}});
    g.nodes.push_back(NodeSpec{NodeSpec::HarmonicShaper{0, 1, 0, 0}});
    return tally_of(g, 768000).dry_run().work;
  };
  // Beside what a simulation costs whatever its nodes.
  const std::uint64_t none = reflectors(0);
  EXPECT_GT(reflectors(64) - none, 8 * (reflectors(8) - none));
  // Without a non-linear node nothing is simulated.
  GraphSpec linear;
  linear.spec_version = SpecVersion::current();
  for (int i = 0; i < 64; ++i) linear.nodes.push_back(NodeSpec{NodeSpec::EarlyReflector{-20, 6000, 2.0}});
  EXPECT_GE(reflectors(64) - tally_of(linear, 768000).dry_run().work, kSimulationFixedWork);
}

// Three hysteresis nodes, a shaper and a DC blocker take about 0.9 s of
// CPU for their dry run on the reference machine: the estimate stays above
// that and within the LAN's second, so the LAN may try them.
TEST(GraphCost, ThreeHysteresisNodesAndAShaperFitTheLanBudget) {
  const Json j = Json::parse(R"({"spec_version":"0.1.0","nodes":[)"
                             R"({"type":"hysteresis","drive_db":12,"width":1},)"
                             R"({"type":"hysteresis","drive_db":12,"width":1},)"
                             R"({"type":"hysteresis","drive_db":12,"width":1},)"
                             R"({"type":"harmonic_shaper","h3_pct":1},{"type":"dc_blocker","cutoff_hz":10}]})");
  for (std::uint32_t rate : kDesignRates) {
    const Cost c = tally_of(spec_of(j), rate).dry_run();
    EXPECT_TRUE(kLanBudget.admits(c)) << rate << ": " << c.work;
    EXPECT_GE(c.work, 900'000'000u) << rate;
  }
}

// A chain that names one graph many times costs that many times its graph.
TEST(GraphCost, TalliesAddAsAChainComposesThem) {
  const GraphSpec one = spec_of(kind_graph(kKinds[14]));
  CostTally single = tally_of(one, 705600);
  CostTally thrice(705600);
  thrice.add(single, 3);
  CostTally listed(705600);
  for (int i = 0; i < 3; ++i) listed.add(one);
  EXPECT_EQ(thrice.dry_run(), listed.dry_run());
  EXPECT_EQ(thrice.load(4096, 2), listed.load(4096, 2));
  EXPECT_EQ(thrice.nodes(), 3 * one.nodes.size());
  // Saturating, not wrapping, for absurd repetitions.
  CostTally huge(705600);
  huge.add(single, UINT64_MAX / 2);
  EXPECT_FALSE(kLanBudget.admits(huge.dry_run()));
}

}  // namespace cost_test
}  // namespace mirel::daemon::graph
