/*
 * Tests the policy layer's rate table and precision names. SampleRate::make must accept exactly
 * eighteen rates and map each one to one of three families. Each family's internal rate is 16
 * times its base rate, and its highest exit rate is 32 times the base rate. parse_precision must
 * accept only the exact lowercase spellings, which the name functions echo back.
 */
#include <gtest/gtest.h>

#include "policy/precision.hpp"
#include "policy/rate.hpp"

using namespace mirel::policy;

// The table puts multiples of 44100 in family 0, multiples of 48000 in family 1 and multiples of
// 32000 in family 2. Refused rows cover zero, rates below and above the table, and an off-by-one
// rate.
TEST(SampleRate, AcceptsExactlyTheEighteenRatesWithTheirFamilies) {
  struct Case {
    std::uint32_t hz;
    int family;  // -1: refused
  } cases[] = {
      {0, -1},        {22050, -1},   {2822400, -1}, {44099, -1},  {3072000, -1},
      {32000, 2},     {44100, 0},    {48000, 1},    {64000, 2},   {88200, 0},
      {96000, 1},     {128000, 2},   {176400, 0},   {192000, 1},  {256000, 2},
      {352800, 0},    {384000, 1},   {512000, 2},   {705600, 0},  {768000, 1},
      {1024000, 2},   {1411200, 0},  {1536000, 1},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    auto r = SampleRate::make(c.hz);
    if (c.family < 0) {
      EXPECT_FALSE(r.has_value()) << c.hz;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.hz;
    ++accepted;
    EXPECT_EQ(r->hz(), c.hz);
    EXPECT_EQ(r->family(), c.family) << c.hz;
    // Taken with FamilyTables, 48000 in family 1 gives 768000 here and 1536000 as the highest exit
    // rate.
    EXPECT_EQ(r->internal_rate(), kBaseRate[c.family] * 16) << c.hz;
    EXPECT_EQ(r->highest_exit_rate(), kBaseRate[c.family] * 32) << c.hz;
  }
  EXPECT_EQ(accepted, 18);
  // Every entry of kRates must also be accepted, so kRates holds no rate that the table refuses.
  for (std::uint32_t hz : kRates) EXPECT_TRUE(SampleRate::make(hz).has_value()) << hz;
}

TEST(SampleRate, FamilyTables) {
  EXPECT_EQ(internal_rate(0), 705600u);
  EXPECT_EQ(internal_rate(1), 768000u);
  EXPECT_EQ(internal_rate(2), 512000u);
  EXPECT_EQ(highest_exit_rate(0), 1411200u);
  EXPECT_EQ(highest_exit_rate(1), 1536000u);
  EXPECT_EQ(highest_exit_rate(2), 1024000u);
}

TEST(Precision, ParsesOnlyTheExactBytes) {
  EXPECT_EQ(parse_precision("f64"), Precision::F64);
  EXPECT_EQ(parse_precision("f32"), Precision::F32);
  // Case, surrounding spaces, truncation, extra characters, an empty string and a spelled-out type
  // name are all refused, so the match is byte-exact.
  for (const char* bad : {"F64", " f64", "f64 ", "f16", "", "f6", "f640", "double"}) {
    EXPECT_FALSE(parse_precision(bad).has_value()) << '"' << bad << '"';
  }
  EXPECT_EQ(precision_name(Precision::F64), "f64");
  EXPECT_EQ(to_string(Precision::F32), "f32");
  // The list order is f64 first, then f32.
  EXPECT_EQ(precision_names(), (std::vector<std::string>{"f64", "f32"}));
}
