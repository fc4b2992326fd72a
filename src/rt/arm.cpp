/*
 * Holds the "arm." check code family and renders an ArmRefused as its code name and its message
 * text. A refusal's variant index is its ArmCode and also its row in all three tables, so one cast
 * selects the name and the English and Japanese patterns. policy::fill_text fills each pattern
 * with the node name, or with the two soft-start bounds for the third kind.
 */
#include "rt/arm.hpp"

#include <array>

namespace mirel::rt {

namespace {

// Row order follows ArmCode and the variant's alternative order: entry i serves code i in all
// three tables.
constexpr std::array<std::string_view, 3> kArmNames{
    "arm.not_simulated",
    "arm.no_limiter",
    "arm.soft_start_out_of_range",
};

constexpr std::array<std::string_view, 3> kArmEnglish{
    "{} modifies the signal non-linearly. Please run simulation verification in the graph editor before playback",
    "Using {} requires a protection limiter. Please enable auto headroom in the output stage settings",
    "Soft start duration must be between {} and {} ms",
};

constexpr std::array<std::string_view, 3> kArmJapanese{
    "{} は音声を非線形に加工するため、再生前に事前シミュレーションによる安全検証が必要です。グラフ編集画面で「事前検証」を実行してください",
    "{} を使用するには保護リミッターが必要です。接続設定の出力段で「オートヘッドルーム（auto）」を有効にしてください",
    "ソフトスタート時間は {}〜{} ms の範囲で指定してください",
};

constexpr policy::CheckCodeFamily kArmFamily{"arm.", kArmNames, kArmEnglish, kArmJapanese};

// The bounds as the messages show them: whole numbers without a fraction.
constexpr std::string_view kMinText = "20";
constexpr std::string_view kMaxText = "500";
// Fails compilation if the bounds change while the message text still shows 20 and 500.
static_assert(kSoftStartMinMs == 20.0 && kSoftStartMaxMs == 500.0);

}  // namespace

const policy::CheckCodeFamily& arm_codes() noexcept { return kArmFamily; }

std::string_view ArmRefused::code_name() const noexcept { return kArmFamily.name(static_cast<std::uint8_t>(code())); }

std::string_view ArmRefused::node() const noexcept {
  if (const auto* n = std::get_if<NotSimulated>(&v_)) return n->node;
  if (const auto* n = std::get_if<NoLimiter>(&v_)) return n->node;
  return {};
}

std::string ArmRefused::message(std::string_view pattern) const {
  if (code() == ArmCode::SoftStartOutOfRange) return policy::fill_text(pattern, kMinText, kMaxText);
  return policy::fill_text(pattern, node());
}

std::string ArmRefused::message_en() const { return message(kArmFamily.en(static_cast<std::uint8_t>(code()))); }
std::string ArmRefused::message_ja() const { return message(kArmFamily.ja(static_cast<std::uint8_t>(code()))); }

}  // namespace mirel::rt
