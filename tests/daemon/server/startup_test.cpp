// Start-up pieces that need no process: the access token rules, the CPU
// calibration with its fallback, and the lines printed on the way.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/startup.hpp"

namespace mirel::daemon::server {
namespace {

TEST(StartupToken, FromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<std::string> token;  // none: refused
    std::string refusal;
  };
  const std::string unpresentable = "起動トークンを作れないので待ち受けない: ORVEK_MIREL_TOKEN に URL の問い合わせで送れない文字がある";
  const std::vector<Case> cases = {
      {"abc-DEF_123.~", "abc-DEF_123.~", ""},
      {"!$'()*+,;=:@/?", "!$'()*+,;=:@/?", ""},
      {"", std::nullopt, "起動トークンを作れないので待ち受けない: 空のトークンは受け付けない"},
      {"a&b", std::nullopt, unpresentable},
      {"a#b", std::nullopt, unpresentable},
      {"50%", std::nullopt, unpresentable},
      {"two words", std::nullopt, unpresentable},
      {"tab\there", std::nullopt, unpresentable},
      {"caf\xc3\xa9", std::nullopt, unpresentable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto t = choose_token(c.value);
    if (c.token) {
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, *c.token);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().display(), c.refusal);
      EXPECT_EQ(t.error().display().find(c.value[0] ? c.value : "\x01"), std::string::npos);
    }
  }
  // Unset, or not UTF-8: a fresh token of 64 hexadecimal digits each time.
  for (const char* v : {static_cast<const char*>(nullptr), "\xff\xfe"}) {
    auto a = choose_token(v);
    auto b = choose_token(v);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(presentable_token(*a));
  }
}

TEST(StartupCalibration, DerivesOrFallsBack) {
  std::vector<std::pair<std::uint64_t, bool>> asked;
  int direct_calls = 0;
  const auto probes = [&](std::vector<std::optional<double>> fft) {
    CalibrationProbes p;
    p.fft = [&asked, fft](std::uint64_t taps, bool f32) -> std::optional<double> {
      asked.emplace_back(taps, f32);
      return fft.at(asked.size() - 1);
    };
    p.direct = [&direct_calls] {
      ++direct_calls;
      return 0.5;
    };
    return p;
  };

  io::CpuGate g;
  calibrate(g, probes({2000.0, 65000.0, 600.0, 32000.0}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, bool>>{{4096, false}, {262144, false}, {4096, true}, {262144, true}}));
  EXPECT_EQ(direct_calls, 1);
  ASSERT_TRUE(g.calibrated);
  // slope (b - a) / 63 and intercept a - slope, then scaled per tap and per transform.
  const double slope = 63000.0 / 63, intercept = 2000.0 - slope;
  EXPECT_DOUBLE_EQ(g.coefficients[0], intercept / 53248);
  EXPECT_DOUBLE_EQ(g.coefficients[1], slope / 4097);
  EXPECT_DOUBLE_EQ(g.coefficients[2], 0.5);
  EXPECT_EQ(calibration_line(g), "CPU の較正: この機械で実測（実時間ブロックの総和の目安は1コアの 60%。超えても断らない）");

  // The first failure stops the measuring; a slope that is not positive falls back too.
  for (const auto& fft : std::vector<std::vector<std::optional<double>>>{
           {1000.0, std::nullopt, 1.0, 1.0}, {1000.0, 1000.0, 500.0, 32000.0}}) {
    asked.clear();
    direct_calls = 0;
    io::CpuGate f;
    calibrate(f, probes(fft));
    EXPECT_FALSE(f.calibrated);
    EXPECT_EQ(f.coefficients, io::CpuGate::kBuiltin);
    EXPECT_EQ(calibration_line(f), "CPU の較正: 測れなかったので参考値で予報する");
  }
  EXPECT_EQ(asked.size(), 4u);  // the last case measured everything
}

TEST(StartupLines, ListeningLines) {
  EXPECT_EQ(listening_lines(8787),
            "待ち受け中: 127.0.0.1:8787\n"
            "プロトコル v1 / テレメトリ v1（20 Hz 既定・上限 60 Hz）\n"
            "ループバックのみ。トークンは起動ごとに変わる（ファイルには書かない）\n"
            "止めるには Ctrl-C か、daemon.shutdown を呼ぶ");
}

}  // namespace
}  // namespace mirel::daemon::server
