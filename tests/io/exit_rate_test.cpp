#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "io/passthrough.hpp"

namespace mirel::io {
namespace {

TEST(ResolveExitRate, CarriesTheRequestIntoTheEntryFamily) {
  struct Case {
    std::uint32_t entry;
    std::optional<std::uint32_t> requested;
    std::uint32_t want;
  };
  const Case cases[] = {
      {44100, std::nullopt, 44100},  // no request: the entry rate
      {44100, 1411200, 1411200},     // same family, above the entry
      {48000, 1411200, 1536000},     // twice the internal rate, in the 48 kHz family
      {32000, 1411200, 1024000},
      {44100, 96000, 88200},         // 1/8 of the internal rate
      {192000, 48000, 192000},       // the carried rate lies below the entry
      {705600, 705600, 705600},
      {176400, 1536000, 1411200},
  };
  for (const Case& c : cases) {
    // Policy mode 1 carries a requested rate; any other mode keeps the entry rate.
    auto r = c.requested ? resolve_exit_rate(c.entry, 1, *c.requested) : resolve_exit_rate(c.entry, 0, 0);
    ASSERT_TRUE(r.ok()) << c.entry;
    EXPECT_EQ(*r, c.want) << c.entry << " -> " << c.requested.value_or(0);
  }
}

TEST(ResolveExitRate, RefusesARequestOutsideTheFamilies) {
  auto r = resolve_exit_rate(44100, 1, 12345);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "レートファミリーが不明: 12345 Hz");
}

}  // namespace
}  // namespace mirel::io
