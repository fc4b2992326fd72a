/*
 * Looks saved designs up in the workspace by logical name, folds a request's resample choice into
 * either one design or a rate-keyed selection, and maps output-stage strings onto enum values
 * through small lookup tables. Every named path goes through saved_resample, so each missing name
 * fails with the same unknown_resample_design error carrying that name. resolve_selection hands a
 * single choice to resolve_resample and checks a list for overlapping rate claims only after every
 * name has been found. Failures come back as RpcError values inside Result.
 */
#include "daemon/engine/select.hpp"

#include <array>
#include <set>
#include <string>
#include <utility>

#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::engine {

using proto::ErrorCode;
using proto::RpcError;

Result<workspace::SavedResample, RpcError> saved_resample(const std::shared_ptr<workspace::Workspace>& ws,
                                                          std::string_view logical) {
  // Built only on failure; both failure paths share it, so a null workspace and an absent design
  // give identical errors.
  const auto unknown = [&] {
    return RpcError(ErrorCode::unknown_resample_design).with_detail(std::string(logical));
  };
  // A missing workspace is reported as an unknown design, not as a separate error.
  if (!ws) return Err(unknown());
  // A broken design map reads as empty: a workspace lock never fails a request.
  auto saved = ws->resample_get(std::string(logical));
  if (!saved) return Err(unknown());
  return std::move(*saved);
}

namespace {

ChosenDesign chosen(const workspace::SavedResample& s) {
  // The saved design's target rates are dropped here; only the design and its logical and display
  // names travel on.
  return ChosenDesign{s.design, io::ResampleOrigin{s.logical, s.name}};
}

RpcError selection_invalid(std::string detail) {
  return RpcError(ErrorCode::resample_selection_invalid).with_detail(std::move(detail));
}

}  // namespace

Result<ChosenDesign, RpcError> resolve_resample(const std::shared_ptr<workspace::Workspace>& ws,
                                                const proto::ResampleChoice& choice) {
  // The checks run in this order: a single name wins, then a list, and only when neither is set is
  // the inline design used.
  if (const std::string* name = choice.name()) {
    auto saved = saved_resample(ws, *name);
    if (!saved) return Err(std::move(saved).error());
    return chosen(*saved);
  }
  if (choice.names()) {
    return Err(selection_invalid("この呼び出しでは設計を1つだけ指す（engine.start だけが並びを受ける）"));
  }
  // design() is dereferenced unchecked, so a choice is expected to hold a name, a list or a
  // design.
  return ChosenDesign{*choice.design(), std::nullopt};
}

Result<io::ResampleSelection, RpcError> resolve_selection(const std::shared_ptr<workspace::Workspace>& ws,
                                                          const proto::ResampleChoice& choice) {
  io::ResampleSelection selection;
  const proto::ResampleChoice::Names* names = choice.names();
  if (!names) {
    auto one = resolve_resample(ws, choice);
    if (!one) return Err(std::move(one).error());
    // The unnamed default design is the built-in one: leaving the selection
    // empty lets the stage design adapt it where 20 kHz cannot pass (entry
    // rates of the 32 kHz family) instead of refusing those sessions.
    if (!one->origin && one->design.is_default()) return selection;
    // An empty rate list makes this one entry cover every entry rate.
    selection.entries.push_back(io::ResampleEntry{std::move(one->design), {}, std::move(one->origin)});
    return selection;
  }
  for (const std::string& name : *names) {
    auto saved = saved_resample(ws, name);
    if (!saved) return Err(std::move(saved).error());
    // The saved target rates become the entry's rates, unlike resolve_resample, which ignores
    // them.
    selection.entries.push_back(io::ResampleEntry{saved->design, saved->targets, chosen(*saved).origin});
  }
  std::set<std::uint32_t> declared;
  const auto& entries = selection.entries;
  // The forward scan reports the first entry without rates that has a later one, before the rate
  // duplicates of any later entry are looked at. Example: rates {44100, 48000}, {} and {48000}:
  // 48000 is inserted twice, so the list is refused with a detail naming 48000 Hz.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].rates.empty()) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        if (entries[j].rates.empty()) return Err(selection_invalid("対象レートを宣言していない設計が2つ以上ある"));
      }
    }
    for (std::uint32_t rate : entries[i].rates) {
      if (!declared.insert(rate).second) {
        return Err(selection_invalid(std::to_string(rate) + " Hz を宣言した設計が2つ以上ある"));
      }
    }
  }
  return selection;
}

RpcError output_stage_refusal(std::string_view key, std::string_view allowed, std::string_view value) {
  std::string detail;
  detail.append(key).append(" は ").append(allowed).append(" のいずれか: ").append(value);
  return RpcError(ErrorCode::invalid_params).with_detail(std::move(detail));
}

namespace {

// Linear search with exact, case-sensitive comparison; the first matching name wins, and an
// unknown name gives nullopt.
template <class E, std::size_t N>
std::optional<E> pick(std::string_view value, const std::array<std::pair<std::string_view, E>, N>& table) {
  for (const auto& [name, e] : table) {
    if (name == value) return e;
  }
  return std::nullopt;
}

}  // namespace

Result<rt::OutputStageSettings, RpcError> output_stage_settings(const proto::OutputStageParams& p) {
  static constexpr std::array<std::pair<std::string_view, rt::OutputDepth>, 3> kDepth{
      {{"int24", rt::OutputDepth::Int24}, {"int32", rt::OutputDepth::Int32}, {"float32", rt::OutputDepth::Float32}}};
  static constexpr std::array<std::pair<std::string_view, rt::OutputDither>, 2> kDither{
      {{"off", rt::OutputDither::Off}, {"tpdf", rt::OutputDither::Tpdf}}};
  static constexpr std::array<std::pair<std::string_view, rt::Headroom>, 3> kHeadroom{
      {{"off", rt::Headroom::Off}, {"detect", rt::Headroom::Detect}, {"auto", rt::Headroom::Auto}}};

  // The settings are filled only after all three names pass, so a refusal names the first bad
  // member and returns nothing partial; ceiling and release are copied without range checks.
  rt::OutputStageSettings s;
  const auto depth = pick(p.depth, kDepth);
  if (!depth) return Err(output_stage_refusal("depth", "int24 / int32 / float32", p.depth));
  const auto dither = pick(p.dither, kDither);
  if (!dither) return Err(output_stage_refusal("dither", "off / tpdf", p.dither));
  const auto headroom = pick(p.headroom, kHeadroom);
  if (!headroom) return Err(output_stage_refusal("headroom", "off / detect / auto", p.headroom));
  s.depth = *depth;
  s.dither = *dither;
  s.headroom = *headroom;
  s.ceiling_dbtp = p.ceiling_dbtp;
  s.release_ms = p.release_ms;
  return s;
}

}  // namespace mirel::daemon::engine
