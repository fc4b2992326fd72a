// Soundstage analyzer: the whole per-stream intake at 48 kHz against the bare
// transforms it must run per window, and the half-band decimation cascade of
// a 705.6 kHz stream against a naive cascade (modulo ring, every output
// computed, then half of them dropped).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "dsp/spatial.hpp"
#include "rt/fft.hpp"

using namespace mirel::dsp;

namespace {

// Two sources: broadband noise delayed on the left, and a tone panned right.
std::vector<float> scene(std::size_t frames, double rate) {
  std::vector<float> x(2 * frames);
  std::vector<float> n(frames + 16);
  std::uint32_t s = 7;
  for (auto& v : n) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<double>(s >> 8) / 8388608.0 - 1.0) * 0.3f;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 3000.0 * static_cast<double>(i) / rate));
    x[2 * i] = n[i] + 0.2f * t;
    x[2 * i + 1] = n[i + 10] + t;
  }
  return x;
}

void BM_SpatialObserve48k(benchmark::State& st) {
  const std::size_t frames = 48000;
  const auto x = scene(frames, 48000.0);
  SpatialStreamAnalyzer a(48000);
  a.observe(x);  // warm: history full, tracks alive
  for (auto _ : st) benchmark::DoNotOptimize(a.observe(x));
  st.counters["x_realtime"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * frames));
}
BENCHMARK(BM_SpatialObserve48k)->Unit(benchmark::kMillisecond);

// Baseline: only the transforms of one second at 48 kHz (93.75 windows:
// two short and two long forward transforms and one long inverse each).
void BM_SpatialTransformsOnly48k(benchmark::State& st) {
  mirel::rt::RealFft<float> f2(2048), f4(4096);
  mirel::rt::AlignedBuffer<float> a(4096), b(4096);
  mirel::rt::AlignedBuffer<cf32> s(2049), t(2049);
  for (std::size_t i = 0; i < 4096; ++i) a[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  for (auto _ : st) {
    for (int w = 0; w < 94; ++w) {
      f2.forward(a.data(), s.data());
      f2.forward(a.data(), t.data());
      f4.forward(a.data(), s.data());
      f4.forward(a.data(), t.data());
      f4.inverse(t.data(), b.data());
    }
    benchmark::DoNotOptimize(b.data());
  }
  st.counters["x_realtime"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpatialTransformsOnly48k)->Unit(benchmark::kMillisecond);

void BM_SpatialDecimate705k(benchmark::State& st) {
  const std::size_t frames = 70560;
  const auto x = scene(frames, 705600.0);
  std::vector<HalfStage> stages;
  for (std::uint32_t r = 705600; r > 88199; r /= 2) stages.push_back(HalfStage::design(r));
  float acc = 0;
  for (auto _ : st) {
    for (std::size_t i = 0; i < frames; ++i) {
      float l = x[2 * i], r = x[2 * i + 1];
      bool out = true;
      for (auto& s : stages)
        if (!s.push(l, r, l, r)) {
          out = false;
          break;
        }
      if (out) acc += l + r;
    }
  }
  benchmark::DoNotOptimize(acc);
  st.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(st.iterations() * frames) * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpatialDecimate705k)->Unit(benchmark::kMicrosecond);

// Baseline: the same four filters as plain FIRs on a modulo ring, every
// output computed and every other one dropped.
void BM_NaiveDecimate705k(benchmark::State& st) {
  const std::size_t frames = 70560;
  const auto x = scene(frames, 705600.0);
  struct Naive {
    std::vector<float> c, l, r;
    std::size_t p = 0;
    bool phase = false;
  };
  std::vector<Naive> stages;
  for (std::uint32_t r = 705600; r > 88199; r /= 2) {
    auto h = HalfStage::design(r);
    stages.push_back({h.coeffs, std::vector<float>(h.coeffs.size()), std::vector<float>(h.coeffs.size())});
  }
  float acc = 0;
  for (auto _ : st) {
    for (std::size_t i = 0; i < frames; ++i) {
      float l = x[2 * i], r = x[2 * i + 1];
      bool out = true;
      for (auto& s : stages) {
        const std::size_t t = s.c.size();
        s.l[s.p] = l;
        s.r[s.p] = r;
        s.p = (s.p + 1) % t;
        float ol = 0, orr = 0;
        for (std::size_t k = 0; k < t; ++k) {
          ol += s.c[k] * s.l[(s.p + k) % t];
          orr += s.c[k] * s.r[(s.p + k) % t];
        }
        const bool keep = !s.phase;
        s.phase = !s.phase;
        if (!keep) {
          out = false;
          break;
        }
        l = ol;
        r = orr;
      }
      if (out) acc += l + r;
    }
  }
  benchmark::DoNotOptimize(acc);
  st.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(st.iterations() * frames) * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NaiveDecimate705k)->Unit(benchmark::kMicrosecond);

// One analysed window (512 new frames) with everything it does, and the
// extraction step alone on that analyzer's field.
void BM_SpatialOneWindow48k(benchmark::State& st) {
  const auto x = scene(48000, 48000.0);
  SpatialStreamAnalyzer a(48000);
  a.observe(std::span<const float>(x.data(), 2 * 24000));
  std::size_t at = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(a.observe(std::span<const float>(x.data() + 2 * at, 2 * 512)));
    at = at + 512 + 512 > 48000 ? 0 : at + 512;
  }
}
BENCHMARK(BM_SpatialOneWindow48k)->Unit(benchmark::kMicrosecond);

void BM_SpatialExtract(benchmark::State& st) {
  const auto x = scene(48000, 48000.0);
  SpatialStreamAnalyzer a(48000);
  a.observe(x);
  BlobField f = a.field();
  std::vector<Detection> out;
  out.reserve(2 * kMaxDetections);
  for (auto _ : st) {
    f.extract(a.field_decay(), out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["detections"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SpatialExtract)->Unit(benchmark::kMicrosecond);

std::vector<double> random_costs(std::size_t n) {
  std::vector<double> c(n * n);
  std::uint32_t s = 11;
  for (auto& v : c) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<double>(s >> 8) / 16777216.0 * 4.0;
  }
  return c;
}

void BM_Hungarian24(benchmark::State& st) {
  const auto c = random_costs(24);
  AssignmentWork w;
  w.reserve(24, 24);
  std::vector<std::optional<std::size_t>> out(24);
  for (auto _ : st) {
    hungarian(24, 24, c, w, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Hungarian24)->Unit(benchmark::kMicrosecond);

// Baseline: greedy matching (cheapest remaining pair first), which is not
// optimal but is what a tracker without the assignment would do.
void BM_GreedyMatch24(benchmark::State& st) {
  const auto c = random_costs(24);
  std::vector<std::size_t> order(c.size());
  std::vector<std::optional<std::size_t>> out(24);
  std::vector<bool> row(24), col(24);
  for (auto _ : st) {
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return c[a] < c[b]; });
    std::fill(row.begin(), row.end(), false);
    std::fill(col.begin(), col.end(), false);
    for (std::size_t k : order) {
      const std::size_t i = k / 24, j = k % 24;
      if (row[i] || col[j]) continue;
      row[i] = col[j] = true;
      out[i] = j;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GreedyMatch24)->Unit(benchmark::kMicrosecond);

}  // namespace
