/*
 * Tests that ParamBlock builds its slots, clamps defaults and updates, and counts updates for
 * unknown ids, and that ParamQueue holds a fixed 256 entries and neither pushing nor popping
 * allocates. Every ParamBlock here is built through decl, which sets only the id, default, range
 * and name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "alloc_counter.hpp"
#include "rt/param.hpp"

using namespace mirel::rt;

namespace {
// The brace order must match ParamDecl's fields: smoothing, name, default, min, max, id.
ParamDecl decl(ParamId id, double def, double lo, double hi, const char* name = "gain_db") {
  return ParamDecl{Smoothing{}, name, def, lo, hi, id};
}
}  // namespace

TEST(ParamBlock, IndexSortedSlotsInDeclarationOrderFirstWins) {
  // Id 16 is declared twice, and the second one (default 9) is dropped. That leaves three slots in
  // declaration order, while index() is sorted by id.
  ParamBlock b({decl(48, 1, -60, 24), decl(16, 2, -60, 24), decl(32, 3, -60, 24), decl(16, 9, -60, 24)});
  ASSERT_EQ(b.slots().size(), 3u);
  EXPECT_EQ(b.slots()[0].decl.id, 48u);
  EXPECT_EQ(b.slots()[1].decl.id, 16u);
  EXPECT_EQ(b.slots()[2].decl.id, 32u);
  ASSERT_EQ(b.index().size(), 3u);
  EXPECT_EQ(b.index()[0].first, 16u);
  EXPECT_EQ(b.index()[1].first, 32u);
  EXPECT_EQ(b.index()[2].first, 48u);
  EXPECT_EQ(b.value(16), 2.0);  // the first declaration's default
  EXPECT_EQ(b.value(48), 1.0);
  EXPECT_FALSE(b.value(0).has_value());
  EXPECT_TRUE(ParamBlock(std::vector<ParamDecl>{}).empty());
}

TEST(ParamBlock, ClampsDefaultsAndUpdates) {
  ParamBlock hi({decl(16, 30, -60, 24)});
  EXPECT_EQ(hi.value(16), 24.0);
  ParamBlock nan({decl(16, std::nan(""), -60, 24)});
  EXPECT_TRUE(std::isnan(*nan.value(16)));

  ParamBlock b({decl(16, 0, -60, 24)});
  struct Step {
    double in;
    double want;
  } steps[] = {{1e9, 24}, {-100, -60}, {std::nan(""), 0}, {-3.5, -3.5},
               {std::numeric_limits<double>::infinity(), 24}, {-0.0, -0.0}};
  for (const auto& s : steps) {
    // Each update is clamped into [-60, 24], so 1e9 and infinity land on 24 and -100 on -60. A NaN
    // update gives 0 here.
    b.apply({s.in, 16});
    EXPECT_EQ(*b.value(16), s.want) << s.in;
  }
  EXPECT_EQ(b.stray_updates(), 0u);
  // No slot has id 17, so the update counts as stray and slot 16 keeps its value.
  b.apply({5, 17});
  EXPECT_EQ(*b.value(16), -0.0);
  EXPECT_EQ(b.stray_updates(), 1u);
}

TEST(ParamQueue, HoldsExactly256AndNeverAllocatesOnUse) {
  auto [prod, cons] = param_queue();
  mirel::test::AllocScope scope;
  // Counting starts before any push, so the queue's fixed storage must already exist. Exactly 256
  // pushes succeed.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(prod.push({double(i), 16})) << i;
  EXPECT_FALSE(prod.push({256, 16}));  // the 257th
  auto first = cons.pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, 0.0);
  // One pop frees a slot for one more push, so the consumer drains 256 entries plus the one popped
  // first: 257.
  EXPECT_TRUE(prod.push({257, 16}));
  int n = 1;
  while (cons.pop()) ++n;
  EXPECT_EQ(n, 257);
  EXPECT_FALSE(cons.pop().has_value());
  EXPECT_EQ(scope.count(), 0u);
}
