#include "io/error.hpp"

#include <array>
#include <string_view>

#include "dsp/resample.hpp"

namespace mirel::io {
namespace {

template <class... A>
std::string format_text(std::string_view pattern, const A&... args) {
  const std::array<std::string_view, sizeof...(A)> list{std::string_view(args)...};
  return policy::fill_placeholders(pattern, list);
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string IoError::display() const {
  return std::visit(
      Overload{
          [](const DeviceNotFound& e) { return format_text("{}デバイスが見つからない: {}", e.input ? "入力" : "出力", e.name); },
          [](const CannotOpen& e) { return format_text("{} をそのフォーマットで開けない: {}", e.name, e.reason); },
          [](const UnknownRateFamily& e) { return format_text("レートファミリーが不明: {} Hz", std::to_string(e.rate)); },
          [](const EntryRateUnreadable& e) {
            return format_text("入口 {} の現在レートを読めない（追従が有効なので推測はしない）", e.name);
          },
          [](const PrepareFailed& e) { return format_text("ノードの prepare に失敗: {}", e.error.display()); },
          [](const ResampleRejected& e) {
            const auto& f = dsp::resample_codes();
            return format_text("リサンプル段の設計が通らない（{}）: {}", f.name(e.code), f.en(e.code));
          },
          [](const SdmRejected& e) {
            const std::string_view name = e.family ? e.family->name(e.code) : std::string_view{};
            const std::string_view en = e.family ? e.family->en(e.code) : std::string_view{};
            return format_text("SDM 段の設計が通らない（{}）: {}", name, en);
          },
          [](const Backend& e) { return format_text("オーディオバックエンドの失敗: {}", e.text); },
      },
      v);
}

}  // namespace mirel::io
