/*
 * Merges runs of adjacent LTI, kernel-bearing, zero-latency nodes into one FIR convolver.
 * fuse_nodes moves fusable nodes into the Fuser's pending run. Any other node records its stop
 * reason, flushes the run and passes through unchanged. A flush keeps runs of fewer than two nodes
 * and refuses over-long ones. Otherwise it chains the kernels and keeps the new convolver only if
 * it prepares with zero latency.
 */
#include "rt/fuse.hpp"

#include <complex>
#include <exception>
#include <utility>

#include "policy/numeric.hpp"
#include "rt/convolve.hpp"
#include "rt/fft.hpp"

namespace mirel::rt {

namespace {

std::vector<double> convolve_direct(std::span<const double> a, std::span<const double> b) {
  // Both spans must be non-empty (convolve_kernels checks this); otherwise the size expression
  // wraps.
  std::vector<double> out(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double ai = a[i];
    if (ai == 0.0) continue;
    double* dst = out.data() + i;
    for (std::size_t j = 0; j < b.size(); ++j) dst[j] += ai * b[j];
  }
  return out;
}

// Empty when the transform cannot be made.
std::vector<double> convolve_fft(std::span<const double> a, std::span<const double> b) {
  // The transform must cover m + n - 1 points to avoid circular wrap-around, e.g. 300 and 400 taps
  // give 699, rounded up to n = 1024.
  const std::size_t len = a.size() + b.size() - 1;
  std::size_t n = 1;
  while (n < len) n <<= 1;
  try {
    RealFft<double> fft(n);
    AlignedBuffer<double> ta(n);
    AlignedBuffer<double> tb(n);
    AlignedBuffer<std::complex<double>> sa(fft.bins());
    AlignedBuffer<std::complex<double>> sb(fft.bins());
    for (std::size_t i = 0; i < a.size(); ++i) ta[i] = a[i];
    for (std::size_t i = 0; i < b.size(); ++i) tb[i] = b[i];
    fft.forward(ta.data(), sa.data());
    fft.forward(tb.data(), sb.data());
    for (std::size_t k = 0; k < fft.bins(); ++k) sa[k] *= sb[k];
    // Overwriting sa is fine since it is no longer needed; ta is reused for the result, which the
    // unnormalised transform leaves scaled by n.
    fft.inverse(sa.data(), ta.data());
    const double scale = 1.0 / static_cast<double>(n);
    std::vector<double> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = ta[i] * scale;
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

struct Fuser {
  const SectionCtx& ctx;
  FusionReport& report;
  NodeList out;
  NodeList run;

  void record(FusionStop stop) {
    if (!report.stop) report.stop = stop;
  }

  void keep_run() {
    for (NodePtr& n : run) out.push_back(std::move(n));
    run.clear();
  }

  void flush() {
    // A lone node gains nothing from fusion, so runs of 0 or 1 nodes stay as they are.
    if (run.size() < 2) {
      keep_run();
      return;
    }

    // Length check first, so an oversized run costs nothing to refuse.
    std::uint64_t combined = 1;
    std::uint64_t sum = 0;
    bool fits = true;
    for (const NodePtr& n : run) {
      const std::uint64_t m = n->kernel()->size();
      sum = policy::sat_add<std::uint64_t>(sum, m);
      if (!fits) continue;
      // The chained length is 1 plus the sum of (m - 1), e.g. taps 3, 5, 4 give 1 + 2 + 4 + 3 =
      // 10. An empty kernel or an overflow also marks the run as too long.
      if (m == 0 || __builtin_add_overflow(combined, m - 1, &combined) || combined > kMaxFusedTaps) fits = false;
    }
    if (!fits) {
      // sum - count + 1, held at 0 when empty kernels make it negative.
      const std::uint64_t count = run.size();
      // A saturated sum is shown as the maximum.
      const std::uint64_t shown = sum == UINT64_MAX ? sum : (sum + 1 >= count ? sum + 1 - count : 0);
      record({FusionStopKind::TooLong, {}, shown});
      keep_run();
      return;
    }

    std::vector<double> kernel = *run.front()->kernel();
    for (std::size_t i = 1; i < run.size(); ++i) kernel = convolve_kernels(kernel, *run[i]->kernel());

    // A block of 96 frames gives 32, below the minimum, so fusion is refused.
    const std::uint64_t partition = fusion_partition(ctx.frames);
    if (!kernel.empty() && partition >= kMinFusionPartition) {
      auto fir = FirConvolver::make(kernel, partition);
      if (fir.ok()) {
        NodePtr node = std::move(fir).value();
        const PrepareResult prepared = node->prepare(ctx);
        if (prepared.ok() && prepared->latency == 0) {
          out.push_back(std::move(node));
          run.clear();
          report.folded_runs += 1;
          report.folded_taps = policy::sat_add<std::uint64_t>(report.folded_taps, kernel.size());
          return;
        }
      }
    }
    // Also reached for an empty kernel or a convolver that fails to build or prepare.
    record({FusionStopKind::NoConvolver, {}, 0});
    keep_run();
  }
};

}  // namespace

std::uint64_t fusion_partition(std::uint64_t frames) noexcept {
  std::uint64_t p = 1;
  while (p < kMaxFusionPartition && frames % (p * 2) == 0) p *= 2;
  return p;
}

std::vector<double> convolve_kernels(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty()) return {};
  std::uint64_t product = 0;
  // A product that overflows counts as large, e.g. 300 x 400 = 120000 takes the FFT path.
  if (!policy::checked_mul(a.size(), b.size(), product) || product > kDirectConvolveLimit) {
    std::vector<double> out = convolve_fft(a, b);
    if (!out.empty()) return out;
  }
  return convolve_direct(a, b);
}

FusionReport fuse_nodes(const SectionCtx& ctx, NodeList& nodes, std::span<const NodeReport> reports) {
  FusionReport report;
  report.nodes_before = nodes.size();
  Fuser f{ctx, report, {}, {}};
  f.out.reserve(nodes.size());

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    NodePtr& n = nodes[i];
    // A node without a report counts as latency 0.
    const std::uint32_t latency = i < reports.size() ? reports[i].latency : 0;
    const bool lti = n->is_lti();
    const bool has_kernel = n->kernel() != nullptr;
    if (lti && has_kernel && latency == 0) {
      f.run.push_back(std::move(n));
      continue;
    }
    const FusionStopKind kind = !lti ? FusionStopKind::NotLti
                                : !has_kernel ? FusionStopKind::NoKernel
                                              : FusionStopKind::Latency;
    // The node's own reason is recorded before the run ahead of it is flushed.
    f.record({kind, n->name(), 0});
    f.flush();
    f.out.push_back(std::move(n));
  }
  f.flush();

  nodes = std::move(f.out);
  report.nodes_after = nodes.size();
  return report;
}

}  // namespace mirel::rt
