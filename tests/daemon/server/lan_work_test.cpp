#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/server/graph_methods.hpp"
#include "daemon/server/lan_work.hpp"

namespace mirel::daemon::server {
namespace lan_work_test {

std::string saved(const std::string& node, std::size_t n) {
  std::string nodes;
  for (std::size_t i = 0; i < n; ++i) nodes += (i ? "," : "") + node;
  return R"({"name": "g", "graph": ["0.1.0", [)" + nodes + "]]}";
}

// Keeps a pass a gate gave (passes move but are not assigned).
void keep_pass(std::optional<LanGate::Pass>& into, std::optional<LanGate::Pass> got) {
  if (got) into.emplace(std::move(*got));
}

std::uint32_t save(engine::Engine& e, const std::string& params) {
  auto r = graph_save(Params{policy::Document::parse(params).value().take()}, e.store, nullptr, false);
  return r.value()["graph_id"].get<std::uint32_t>();
}

// A LAN chain costs what its graphs cost together, however often it names
// one of them; what is refused leaves the gate as it was.
TEST(LanChain, HeldToWhatLoadingItWouldCost) {
  engine::Engine e;
  const std::uint32_t stage = save(e, saved(R"(["soundstage_extender"])", 16));  // about 34 MiB played
  const std::uint32_t cheap = save(e, saved(R"(["gain", -1])", 100));
  struct Case {
    std::vector<std::uint32_t> ids;
    bool admitted;
  };
  const Case cases[] = {
      {{}, true},
      {{stage}, true},
      {{stage, stage}, false},             // the same graph named again costs again
      {{stage, 9999}, true},               // an unknown id costs nothing here
      {std::vector<std::uint32_t>(20, cheap), true},  // 2000 gains cost little
      {std::vector<std::uint32_t>(100000, cheap), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ids.size()) + " ids");
    std::optional<LanGate::Pass> pass;
    const auto r = admit_lan_chain(e, c.ids, pass);
    EXPECT_EQ(r.ok(), c.admitted);
    EXPECT_EQ(pass.has_value(), c.admitted);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, 1023);
      EXPECT_EQ(r.error().data->get<std::string>().rfind("LAN から再生できるグラフは見積もりでメモリ 64 MiB", 0), 0u);
    }
  }
  // Nothing refused kept the gate.
  EXPECT_TRUE(lan_gate().enter().has_value());
}

// With no slot taking the graph, a LAN load reloads nothing and costs
// nothing; it still takes its turn.
TEST(LanLoad, NothingToReloadCostsNothing) {
  engine::Engine e;
  const std::uint32_t stage = save(e, saved(R"(["soundstage_extender"])", 64));
  std::optional<LanGate::Pass> pass;
  ASSERT_TRUE(admit_lan_load(e, stage, pass).ok());
  EXPECT_TRUE(pass.has_value());
}

// A LAN start is held to what a LAN "playback.set" of the remembered chain
// would cost, before it waits for its turn.
TEST(LanStart, HeldToWhatSettingTheRememberedChainWouldCost) {
  engine::Engine e;
  const std::uint32_t stage = save(e, saved(R"(["soundstage_extender"])", 16));
  e.remember_chain({stage, stage});
  std::optional<LanGate::Pass> pass;
  const auto refused = admit_lan_start(e, pass);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(pass.has_value());
  std::optional<LanGate::Pass> unused;
  const std::uint32_t ids[] = {stage, stage};
  EXPECT_EQ(refused.error(), admit_lan_chain(e, ids, unused).error());

  // A chain the start would not load (a graph of it is gone) costs nothing.
  e.remember_chain({stage, stage, 9999});
  EXPECT_TRUE(admit_lan_start(e, pass).ok());
  EXPECT_TRUE(pass.has_value());
}

// Whoever came first enters first, whatever the order in which the waiting
// threads wake.
TEST(LanGate, ServesWaitersInTheOrderTheyCame) {
  LanGate gate(LanGate::Waits{std::chrono::seconds(30), std::chrono::seconds(30)});
  auto held = gate.enter();
  ASSERT_TRUE(held.has_value());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto pass = gate.enter();
      ASSERT_TRUE(pass.has_value());
      std::lock_guard lk(m);
      order.push_back(i);
    });
    while (gate.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A waiter stays while the gate keeps changing hands, however long those
// ahead of it take in all; it gives up when the gate stops moving for the
// hand-over wait, or after the longest wait whatever happens.
TEST(LanGate, WaitsWhileTheGateChangesHands) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // `n` requests queued behind a holder, each holding `hold` once in; the
  // holder leaves after `hold` too. Returns the holder's leaving thread.
  const auto queue_ahead = [](LanGate& gate, std::optional<LanGate::Pass>& first, std::vector<std::thread>& ahead,
                              int n, milliseconds hold) {
    keep_pass(first, gate.enter());
    for (int i = 0; i < n; ++i) {
      ahead.emplace_back([&gate, hold] {
        if (auto p = gate.enter()) std::this_thread::sleep_for(hold);
      });
      while (gate.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    return std::thread([&first, hold] {
      std::this_thread::sleep_for(hold);
      first.reset();
    });
  };
  {
    // Two holds of 250 ms ahead of the waiter against a hand-over wait of
    // 400 ms: it waits about 500 ms and enters.
    LanGate gate(LanGate::Waits{milliseconds(400), milliseconds(10000)});
    std::optional<LanGate::Pass> first;
    std::vector<std::thread> ahead;
    std::thread leave = queue_ahead(gate, first, ahead, 1, milliseconds(250));
    const auto t0 = Clock::now();
    auto mine = gate.enter();
    EXPECT_TRUE(mine.has_value());
    EXPECT_GE(Clock::now() - t0, milliseconds(400));
    leave.join();
    for (auto& t : ahead) t.join();
  }
  {
    // A holder that never leaves: refused after the hand-over wait.
    LanGate gate(LanGate::Waits{milliseconds(100), milliseconds(10000)});
    auto stuck = gate.enter();
    const auto t0 = Clock::now();
    EXPECT_FALSE(gate.enter().has_value());
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, milliseconds(100));
    EXPECT_LT(waited, milliseconds(5000));
  }
  {
    // Hands change every 100 ms ahead of the waiter, but the longest wait is
    // 150 ms: it is refused while the second of those ahead still holds.
    LanGate gate(LanGate::Waits{milliseconds(10000), milliseconds(150)});
    std::optional<LanGate::Pass> first;
    std::vector<std::thread> ahead;
    std::thread leave = queue_ahead(gate, first, ahead, 2, milliseconds(100));
    const auto t0 = Clock::now();
    EXPECT_FALSE(gate.enter().has_value());
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_LT(waited, milliseconds(5000));
    leave.join();
    for (auto& t : ahead) t.join();
  }
}

// The longest wait counts from when the message was read, not from each
// gate it comes to, and the request's connection answers its peer while it
// waits.
TEST(LanGate, TheLongestWaitCountsFromTheMessage) {
  using std::chrono::milliseconds;
  using Clock = LanWait::Clock;
  LanGate gate(LanGate::Waits{milliseconds(30000), milliseconds(2500)});
  auto held = gate.enter();
  std::atomic<int> answered{0};
  const LanWait wait{Clock::now() - milliseconds(2000), [&] { ++answered; }, nullptr};
  const auto t0 = Clock::now();
  EXPECT_FALSE(gate.enter(1, wait).has_value());
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(450));
  EXPECT_LT(waited, milliseconds(2000)) << "the wait began again at the gate";
  EXPECT_GE(answered.load(), 1);
  EXPECT_EQ(gate.waiting(), 0u);
}

// Behind a host that keeps the chain's turn, a LAN request holds no share,
// lets go of its message and keeps its connection answering; it is refused
// once the minute of its message is spent. One whose wait ends within the
// minute takes its share again and is served.
TEST(LanTurn, TheHostGoesFirstForAMinuteAtMost) {
  using std::chrono::milliseconds;
  using Clock = LanWait::Clock;
  engine::ChainOrder order;
  std::optional<engine::ChainOrder::Hold> host(order.take(engine::Requester::host).value());
  std::atomic<int> answered{0}, let_go{0};
  const auto with_left = [&](Clock::duration left) {
    return LanWait{Clock::now() - LanGate::kWaits.most + left, [&] { ++answered; }, [&] { ++let_go; }};
  };
  std::optional<LanGate::Pass> pass;
  {
    const LanWait wait = with_left(milliseconds(600));
    ASSERT_TRUE(enter_lan_gate(lan_gate(), pass, wait).ok());
    const auto t0 = Clock::now();
    auto turn = order.take(lan_turn(pass, wait));
    const auto waited = Clock::now() - t0;
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().code, 1023);
    EXPECT_EQ(turn.error().data->get<std::string>(),
              "ホストアプリがチェーンを変更中で、LAN からの要求は1分待っても順番が来なかった（少し待って送り直す）");
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_FALSE(pass.has_value());
    EXPECT_EQ(let_go.load(), 1);
    EXPECT_GE(answered.load(), 1);
    EXPECT_EQ(order.lans_waiting(), 0u);
  }
  {
    const LanWait wait = with_left(std::chrono::seconds(30));
    ASSERT_TRUE(enter_lan_gate(lan_gate(), pass, wait).ok());
    std::thread host_done([&] {
      while (order.lans_waiting() == 0) std::this_thread::sleep_for(milliseconds(1));
      std::this_thread::sleep_for(milliseconds(100));
      host.reset();
    });
    auto turn = order.take(lan_turn(pass, wait));
    host_done.join();
    EXPECT_TRUE(turn.ok());
    EXPECT_TRUE(pass.has_value());
  }
}

// Shares of a larger gate: requests enter side by side while they fit, a
// small one never overtakes a larger one that came first, and one that gives
// up lets those behind it move up.
TEST(LanGate, SharesEnterInOrderWhileTheyFit) {
  using std::chrono::milliseconds;
  LanGate gate(LanGate::Waits{milliseconds(150), milliseconds(10000)}, 10);
  auto six = gate.enter(6);
  ASSERT_TRUE(six.has_value());
  auto three = gate.enter(3);
  ASSERT_TRUE(three.has_value());  // 9 of 10
  std::optional<LanGate::Pass> big, small;
  std::thread big_waits([&] { keep_pass(big, gate.enter(25)); });  // counts as the whole gate
  while (gate.waiting() != 1) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(60));  // its time is not yet up when the first one's is
  std::thread small_waits([&] { keep_pass(small, gate.enter(1)); });
  while (gate.waiting() != 2) std::this_thread::yield();
  big_waits.join();  // refused once the gate stood still for 150 ms
  EXPECT_FALSE(big.has_value());
  small_waits.join();  // then first in line, and it fits
  EXPECT_TRUE(small.has_value());
  small.reset();
  three.reset();
  six.reset();
  EXPECT_TRUE(gate.enter(10).has_value());
}

// The large LAN messages share the read gate by their bytes; small ones
// never wait.
TEST(LanRead, LargeMessagesShareTheGateByTheirBytes) {
  using std::chrono::milliseconds;
  LanGate gate(LanGate::Waits{milliseconds(50), milliseconds(50)}, kLanReadBytes);
  std::optional<LanGate::Pass> a, b, c;
  ASSERT_TRUE(enter_lan_read(gate, kLanReadBytes - 100, a).ok());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(enter_lan_read(gate, kLanReadFree, b).ok());
  EXPECT_FALSE(b.has_value());  // small: no share taken
  const auto refused = enter_lan_read(gate, kLanReadFree + 1, c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1023);
  EXPECT_EQ(refused.error().data->get<std::string>(),
            "LAN からの大きな要求は合わせて 1 MiB ずつ順に読む（ほかの要求を処理中。少し待って送り直す）");
  a.reset();
  EXPECT_TRUE(enter_lan_read(gate, kLanReadFree + 1, c).ok());
  EXPECT_TRUE(c.has_value());
}

// A large message waits for the read gate as long as those holding it move:
// they may be waiting for the work gate, whose hand-overs count. When
// nothing moves it is refused as before.
TEST(LanRead, AWaiterStaysWhileTheWorkAheadMoves) {
  using std::chrono::milliseconds;
  LanGate work(LanGate::Waits{milliseconds(10000), milliseconds(10000)});
  LanGate read(LanGate::Options{LanGate::Waits{milliseconds(150), milliseconds(10000)}, 10, &work, nullptr});
  std::optional<LanGate::Pass> reading;
  keep_pass(reading, read.enter(10));
  std::optional<LanGate::Pass> waited;
  std::thread waiter([&] { keep_pass(waited, read.enter(1)); });
  while (read.waiting() != 1) std::this_thread::yield();
  // Four times the hand-over wait, while the work gate changes hands.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    (void)work.enter();
  }
  EXPECT_EQ(read.waiting(), 1u) << "refused while the work ahead moved";
  reading.reset();
  waiter.join();
  EXPECT_TRUE(waited.has_value());

  // Nothing moves: refused after the hand-over wait.
  waited.reset();
  keep_pass(reading, read.enter(10));
  ASSERT_TRUE(reading.has_value());
  EXPECT_FALSE(read.enter(1).has_value());
}

// Memory goes back to the system after LAN work only when the resident size
// grew by more than is worth a trim since the lowest it has been since the
// last one; requests that reuse what is resident never trim.
TEST(GiveBack, TrimsOnlyWhatIsWorthGivingBack) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  std::uint64_t resident = 100 * kMiB;
  std::uint64_t after_trim = 0;
  int trims = 0;
  GiveBack give_back(16 * kMiB, GiveBack::System{[&] { return resident; },
                                                 [&] {
                                                   ++trims;
                                                   resident = after_trim;
                                                 }});
  struct Step {
    std::uint64_t resident_mib;
    int trims;
  };
  after_trim = 101 * kMiB;
  const Step steps[] = {
      {101, 0},           // a cheap request
      {116, 0},           // 16 MiB over: not yet
      {117, 1},           // more: trimmed, down to 101
      {110, 1}, {90, 1},  // freed elsewhere: the low mark follows
      {105, 1},           // 15 over the low mark
      {107, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.resident_mib);
    resident = step.resident_mib * kMiB;
    give_back.after_work();
    EXPECT_EQ(trims, step.trims);
  }
  EXPECT_EQ(give_back.trims(), 2u);

  // A size that cannot be read: trimmed, but at most once a second.
  int blind_trims = 0;
  GiveBack blind(16 * kMiB, GiveBack::System{[] { return GiveBack::kUnknown; }, [&] { ++blind_trims; }});
  for (int i = 0; i < 3; ++i) blind.after_work();
  EXPECT_EQ(blind_trims, 1);
}

// The process's own figures: freed memory of another thread's arena comes
// back after a large piece of work.
TEST(GiveBack, ThisProcessGetsMemoryBack) {
#ifdef MIREL_SANITIZE_BUILD
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory aside";
#else
  GiveBack give_back;
  const std::uint64_t before = GiveBack::process().resident();
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, UINT64_MAX);
  // 64 MiB in small blocks on another thread's arena, all freed but the
  // last, which keeps the arena from shrinking by itself.
  std::unique_ptr<char[]> last;
  std::thread([&last] {
    std::vector<std::unique_ptr<char[]> > blocks;
    for (int i = 0; i < 64 * 1024; ++i) {
      blocks.emplace_back(new char[1000]);
      std::memset(blocks.back().get(), 1, 1000);
    }
    last = std::move(blocks.back());
  }).join();
  const std::uint64_t grown = GiveBack::process().resident();
  give_back.after_work();
  EXPECT_EQ(give_back.trims(), 1u) << "grew " << (grown - before) / 1024 << " KiB";
  EXPECT_LT(GiveBack::process().resident() + (32u << 20), grown);
  // Nothing grew since: nothing to give back.
  give_back.after_work();
  EXPECT_EQ(give_back.trims(), 1u);
#endif
}

// A refusal's figures read as over the limit they break, with no more
// digits than that takes.
TEST(LanCost, RefusalFiguresReadAsOverTheLimit) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    graph::Cost cost;
    std::string figures;
  };
  const Case cases[] = {
      {{539 * kMiB + kMiB / 5, 2'300'000'000}, "539.2 MiB・2.3 秒"},
      {{32 * kMiB, 1'012'000'000}, "32 MiB・1.01 秒"},
      {{32 * kMiB, 1'000'000'001}, "32 MiB・1.000000001 秒"},
      {{64 * kMiB + 1000, 500'000'000}, "64.001 MiB・0.5 秒"},
      {{64 * kMiB + 1, 1'000'000'000}, "64.000001 MiB・1.0 秒"},
      {{65 * kMiB, 999'999'999}, "65 MiB・1.0 秒"},
  };
  for (const Case& c : cases) {
    const auto r = check_lan_cost(c.cost, "検証");
    ASSERT_FALSE(r.ok()) << c.figures;
    EXPECT_EQ(r.error().data->get<std::string>(),
              "LAN から検証できるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは " + c.figures +
                  "）");
  }
}

// A LAN save is held to the library's room for LAN graphs before any of it
// is resolved: at the limit, a document that would not even resolve is
// refused for the limit.
TEST(LanSave, LimitsComeBeforeResolving) {
  engine::Engine e;
  const auto lan_save = [&](const std::string& params) {
    return graph_save(Params{policy::Document::parse(params).value().take()}, e.store, nullptr, true);
  };
  const std::string unresolvable = R"({"name": "loud", "graph": ["0.1.0", [["gain", 30]]]})";
  // Below the limit, the resolution's own error.
  EXPECT_EQ(lan_save(unresolvable).error().code, -32602);
  for (std::size_t i = 0; i < kLanRemoteGraphs; ++i) ASSERT_TRUE(lan_save(saved(R"(["gain", -1])", 1)).ok()) << i;
  const auto full = lan_save(unresolvable);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, 1023);
  EXPECT_EQ(full.error().data->get<std::string>(),
            "LAN から保存したグラフが上限の 128 本に達した。ホストのアプリで要らないものを消してから保存する");
  // The host app's saves are not bounded.
  EXPECT_TRUE(graph_save(Params{policy::Document::parse(saved(R"(["gain", -1])", 1)).value().take()}, e.store,
                         nullptr, false)
                  .ok());
}

}  // namespace lan_work_test
}  // namespace mirel::daemon::server
