/*
 * Turns an IoError into its single display line by visiting the variant with one lambda per
 * alternative, each filling a Japanese template through policy::fill_text. The alternatives that
 * carry a code look up that code's name and English text in a check-code family: the fixed
 * resample family for ResampleRejected, and the family pointer the error carries for SdmRejected.
 */
#include "io/error.hpp"

#include <string_view>

#include "dsp/resample.hpp"
#include "policy/codes.hpp"
#include "policy/overload.hpp"

namespace mirel::io {

using policy::fill_text;
using policy::Overload;

std::string IoError::display() const {
  return std::visit(
      Overload{
          [](const DeviceNotFound& e) { return fill_text("{}デバイスが見つからない: {}", e.input ? "入力" : "出力", e.name); },
          [](const CannotOpen& e) { return fill_text("{} をそのフォーマットで開けない: {}", e.name, e.reason); },
          [](const UnknownRateFamily& e) { return fill_text("レートファミリーが不明: {} Hz", std::to_string(e.rate)); },
          [](const EntryRateUnreadable& e) {
            return fill_text("入口 {} の現在レートを読めない（追従が有効なので推測はしない）", e.name);
          },
          [](const PrepareFailed& e) { return fill_text("ノードの prepare に失敗: {}", e.error.display()); },
          [](const ResampleRejected& e) {
            const auto& f = dsp::resample_codes();
            return fill_text("リサンプル段の設計が通らない（{}）: {}", f.name(e.code), f.en(e.code));
          },
          [](const SdmRejected& e) {
            // A null family pointer gives an empty name and text instead of a lookup.
            const std::string_view name = e.family ? e.family->name(e.code) : std::string_view{};
            const std::string_view en = e.family ? e.family->en(e.code) : std::string_view{};
            return fill_text("SDM 段の設計が通らない（{}）: {}", name, en);
          },
          [](const Backend& e) { return fill_text("オーディオバックエンドの失敗: {}", e.text); },
      },
      v);
}

}  // namespace mirel::io
