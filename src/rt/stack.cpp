/*
 * Rebuilds a node list in one pass, moving each biquad into a pending run and flushing that run
 * whenever a node that is not a biquad, or the end of the list, arrives.
 */
#include "rt/stack.hpp"

#include <utility>
#include <vector>

#include "rt/prim/biquad.hpp"

namespace mirel::rt {

StackReport stack_biquads(NodeList& nodes) {
  StackReport report;
  report.nodes_before = nodes.size();

  NodeList out;
  out.reserve(nodes.size());
  NodeList run;  // pending biquads, in order

  auto flush = [&] {
    if (run.size() >= 2) {
      std::vector<prim::BiquadCoeffs> stages;
      stages.reserve(run.size());
      // The run holds only nodes that passed the biquad cast, so the cast here is not null.
      for (const NodePtr& n : run) stages.push_back(node_cast<prim::Biquad>(*n)->coeffs());
      out.push_back(std::make_unique<prim::BiquadCascade>(std::move(stages)));
      report.stacked_runs += 1;
      report.stacked_sections += run.size();
    } else {
      for (NodePtr& n : run) out.push_back(std::move(n));
    }
    run.clear();
  };

  for (NodePtr& n : nodes) {
    // A null entry ends a run and is kept in its place.
    if (n != nullptr && node_cast<prim::Biquad>(*n) != nullptr) {
      run.push_back(std::move(n));
    } else {
      flush();
      out.push_back(std::move(n));
    }
  }
  // Flushes a run that reaches the end of the list.
  flush();

  nodes = std::move(out);
  report.nodes_after = nodes.size();
  return report;
}

}  // namespace mirel::rt
