/*
 * Builds, as JSON values, the JSON Schema of the graph document and of each node kind. Small
 * helpers turn a member's range, default or allowed values into a MemberSchema. node() collects
 * those into one object schema, with an English and a Japanese text on every level, a computed
 * "required" list and one parsed example. node_schemas() lists the fifteen kinds and attaches the
 * biquad's conditional gain rule to its entry by position. graph_schema() wraps that list as the
 * "oneOf" of the nodes array and adds the version and document-level texts. Every call builds the
 * values anew from literals and reads no other state.
 */
#include "daemon/graph/schema.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirel::daemon::graph {

namespace {

using policy::Json;

// One member schema, with whether the member is left out of "required"
// (it has a default, or is optional).
struct MemberSchema {
  // Key under "properties" in node(); a view, so every caller passes a literal that outlives the
  // MemberSchema.
  std::string_view name;
  // The member's own schema object, copied into the node's "properties" unchanged.
  Json schema;
  // num() and enumerated() leave this true; num_with_default() clears it because a member with a
  // default may be omitted.
  bool required = true;
};

// Takes the object by value, adds the English text as "description" and the Japanese one under the
// "x-" key, and returns it, so each member, node and the document carry both languages the same
// way.
Json texts(Json o, std::string_view en, std::string_view ja) {
  o["description"] = en;
  o["x-description-ja"] = ja;
  return o;
}

// A required number member whose bounds are inclusive, as JSON Schema defines "minimum" and
// "maximum"; e.g. num("q", 0.05, 40.0, ...) accepts 0.05 and 40.0 themselves.
MemberSchema num(std::string_view name, double min, double max, std::string_view en, std::string_view ja) {
  Json o = Json::object();
  o["type"] = "number";
  o["minimum"] = min;
  o["maximum"] = max;
  return {name, texts(std::move(o), en, ja), true};
}

// The same range as num(), plus a "default" value, and the member is dropped from "required".
MemberSchema num_with_default(std::string_view name, double min, double max, double def, std::string_view en,
                              std::string_view ja) {
  MemberSchema m = num(name, min, max, en, ja);
  // "default" only documents the value; JSON Schema does not fill it in, so the readers must apply
  // the same default.
  m.schema["default"] = def;
  m.required = false;
  return m;
}

// The biquad's gain: a number, or null for the shapes that take none.
MemberSchema nullable_num(std::string_view name, double min, double max, std::string_view en, std::string_view ja) {
  // Keeps the numeric bounds; JSON Schema applies "minimum" and "maximum" only to numbers, so a
  // null value passes them.
  MemberSchema m = num(name, min, max, en, ja);
  // Replaces "number" with the pair, so both a number and null match; whether null is allowed for
  // a given shape is settled by biquad_gain_rule().
  m.schema["type"] = Json::array({"number", "null"});
  return m;
}

// A required member limited to a fixed list of strings; the schema has no "type", since "enum"
// alone already rejects any other value.
MemberSchema enumerated(std::string_view name, std::initializer_list<std::string_view> values, std::string_view en,
                        std::string_view ja) {
  Json names = Json::array();
  // Values are pushed in the order given, so the schema lists them as the call site does.
  for (std::string_view v : values) names.push_back(v);
  Json o = Json::object();
  o["enum"] = std::move(names);
  return {name, texts(std::move(o), en, ja), true};
}

// `optional` names members that are neither required nor defaulted.
Json node(std::string_view kind, std::string_view en, std::string_view ja, std::initializer_list<MemberSchema> members,
          std::initializer_list<std::string_view> optional, std::string_view example) {
  // Builds one node kind's object schema: the const "type" member first, then each member, then
  // the sorted required list with "type" at its front.
  Json properties = Json::object();
  Json type = Json::object();
  // A const per kind means a node object can match only its own kind's schema, which the "oneOf"
  // in graph_schema() needs in order to pick exactly one.
  type["const"] = kind;
  properties["type"] = texts(std::move(type), "Node kind.", "ノードの種別。");
  std::vector<std::string> required;
  for (const MemberSchema& m : members) {
    properties[std::string(m.name)] = m.schema;
    bool is_optional = false;
    // A member counts as optional when any name in `optional` equals it; the list is short, so a
    // linear scan is enough.
    for (std::string_view o : optional) is_optional = is_optional || o == m.name;
    // Only members still marked required and not named optional are listed; e.g. the biquad's
    // shape, cutoff_hz and q are, while gain_db is not.
    if (m.required && !is_optional) required.emplace_back(m.name);
  }
  // Sorting makes the list independent of member order; e.g. shape, cutoff_hz, q become cutoff_hz,
  // q, shape.
  std::sort(required.begin(), required.end());
  // "type" goes in front after the sort, so the biquad ends with type, cutoff_hz, q, shape, and a
  // kind whose members all have defaults ends with type alone.
  required.insert(required.begin(), "type");

  Json o = Json::object();
  o["title"] = kind;
  // texts() is applied after "title" is set; it returns the object with both texts added, so the
  // title is kept.
  o = texts(std::move(o), en, ja);
  o["type"] = "object";
  // Any member not listed under "properties" is rejected, which is why gain_db must appear there
  // even for shapes that forbid a value.
  o["additionalProperties"] = false;
  o["required"] = required;
  o["properties"] = std::move(properties);
  // nlohmann's parse throws on malformed text, so each example literal must be valid JSON or
  // building the schema throws on every call.
  o["examples"] = Json::array({Json::parse(example)});
  return o;
}

// A bell or shelf needs a numeric gain_db; every other shape allows it only
// as null or absent.
Json biquad_gain_rule() {
  // "required": ["shape"] inside "if" keeps a document without shape from matching "if" just
  // because "properties" passes when a member is absent; such a document goes to "else" instead.
  // In "else", gain_db may be null or absent, since "properties" requires nothing.
  return Json::parse(R"({"if": {"properties": {"shape": {"enum": ["bell", "low_shelf", "high_shelf"]}},
                                "required": ["shape"]},
                         "then": {"required": ["gain_db"], "properties": {"gain_db": {"type": "number"}}},
                         "else": {"properties": {"gain_db": {"type": "null"}}}})");
}

}  // namespace

// The array order is the order of "oneOf" in graph_schema(); the biquad must stay at index 1 for
// the allOf step at the end.
Json node_schemas() {
  Json nodes = Json::array();
  // The one member, gain_db, is required: required is type, gain_db, and values run from -60 to 24
  // dB.
  nodes.push_back(node("gain", R"~(Gain (volume adjustment). Adjusts the overall level of the chain by a fixed amount without altering timbre. During A/B comparisons, levels are compensated automatically to evaluate pure tonal differences.)~",
                       R"~(ゲイン（音量調整）。全体の音量を指定した分だけ調整する。音色自体は変化しない。A/B 比較時は音量が自動補償されるため、音量差に惑わされず純粋な音色の違いを評価できる。)~",
                       {num("gain_db", -60.0, 24.0, R"~(Gain [dB].)~", R"~(利得 [dB]。)~")},
                       {}, R"~({"type": "gain", "gain_db": -3.0})~"));
  // Required is type, cutoff_hz, q, shape; gain_db is named optional and left to the allOf rule.
  // The cutoff_hz ceiling is 705600 / 2 = 352800 Hz, the Nyquist of the lower internal rate that
  // graph_schema() names.
  nodes.push_back(node("biquad", R"~(EQ / Filter (Biquad). Boosts, cuts, or filters specific frequency bands across low, mid, and high ranges. gain_db is only applicable for bell, low_shelf, and high_shelf shapes, and must not be written for other shapes.)~",
                       R"~(EQ / フィルタ（Biquad）。低域・中域・高域の特定の周波数帯を持ち上げたり抑えたり、不要な帯域をカット（ローパス/ハイパスなど）する。⚠️ gain_db は bell / low_shelf / high_shelf でのみ指定でき、他の型では指定しない。)~",
                       {enumerated("shape", {"low_pass", "high_pass", "band_pass", "notch", "all_pass", "bell", "low_shelf", "high_shelf"}, R"~(Response shape.)~", R"~(応答の型。)~"),
                        num("cutoff_hz", 0.0, 352800.0, R"~(Cutoff / centre frequency [Hz]. The maximum is the internal Nyquist of the lower rate family.)~", R"~(遮断 / 中心周波数 [Hz]。上限は内部レートのナイキスト（低いファミリー側）。)~"),
                        num("q", 0.05, 40.0, R"~(Q.)~", R"~(Q。)~"),
                        nullable_num("gain_db", -24.0, 24.0, R"~(Gain [dB]. Required for bell and the shelves, null or omitted for the other shapes.)~", R"~(利得 [dB]。bell / シェルフでは必須、他の型では null か省略。)~")},
                       {"gain_db"}, R"~({"type": "biquad", "shape": "bell", "cutoff_hz": 1000.0, "q": 1.0, "gain_db": 3.0})~"));
  // Both members are plain required ones, so required is type, drive_db, shape; drive_db may be
  // negative, down to -12 dB.
  nodes.push_back(node("waveshaper", R"~(Saturator (waveform distortion and harmonics). Softly rounds waveform peaks like tubes or tape, adding harmonics and warmth. Raising drive_db does not increase level as compensation keeps it constant. asymmetric creates DC, so follow it with a dc_blocker.)~",
                       R"~(サチュレーター（波形歪み・倍音）。真空管やテープのように波形のピークをやわらかく丸め、倍音と温かみを付加する。ドライブを上げても出力音量は自動的に一定に保たれる。🔴 非対称（asymmetric）は直流成分（DC）を発生させるため、後段に dc_blocker が要る。)~",
                       {enumerated("shape", {"tanh", "asymmetric"}, R"~(Shape. tanh is symmetric, asymmetric is not (it creates DC).)~", R"~(形。tanh は対称、asymmetric は非対称（DC を作る）。)~"),
                        num("drive_db", -12.0, 48.0, R"~(Drive [dB]. The level does not change (rule 4).)~", R"~(ドライブ [dB]。音量は変わらない（規約4）。)~")},
                       {}, R"~({"type": "waveshaper", "shape": "tanh", "drive_db": 12.0})~"));
  // Every percentage has a default of 0, so required is only type and an empty object of this kind
  // is valid; the example leaves h4_pct and h5_pct at that default.
  nodes.push_back(node("harmonic_shaper", R"~(Harmonic shaper (order-specified harmonics). Adds 2nd, 3rd, 4th, and 5th harmonics to the fundamental tone at precisely specified percentages relative to the reference level (-20 dBFS RMS). Even harmonics (h2, h4) create DC, so follow with a dc_blocker.)~",
                       R"~(倍音シェイパー（次数指定）。基準レベル（-20 dBFS RMS）の基音に対して、2次・3次・4次・5次倍音を指定した割合（%）で正確に加算する。真空管の温かみ（偶数次主体）やテープの飽和感（奇数次）を狙い通りに再現できる。🔴 偶数次（h2, h4）は直流成分（DC）を発生させるため、後段に dc_blocker が要る。)~",
                       {num_with_default("h2_pct", 0.0, 20.0, 0.0, R"~(2nd harmonic percentage [%].)~", R"~(2次倍音付与率 [%]。)~"),
                        num_with_default("h3_pct", 0.0, 20.0, 0.0, R"~(3rd harmonic percentage [%].)~", R"~(3次倍音付与率 [%]。)~"),
                        num_with_default("h4_pct", 0.0, 20.0, 0.0, R"~(4th harmonic percentage [%].)~", R"~(4次倍音付与率 [%]。)~"),
                        num_with_default("h5_pct", 0.0, 20.0, 0.0, R"~(5th harmonic percentage [%].)~", R"~(5次倍音付与率 [%]。)~")},
                       {}, R"~({"type": "harmonic_shaper", "h2_pct": 1.5, "h3_pct": 0.3})~"));
  // The cutoff range is 0.05 to 100 Hz and has no default, so required is type, cutoff_hz.
  nodes.push_back(node("dc_blocker", R"~(DC Blocker (DC removal). Removes inaudible DC offset and ultra-low frequency drift around 0 Hz without affecting audible content. Place immediately after asymmetric saturation or even-harmonic shaping.)~",
                       R"~(DCブロッカー（直流除去）。可聴域に影響を与えずに、ヘッドルームを圧迫する不要な直流成分（0 Hz付近の超低域・DCオフセット）を除去する。非対称な歪みや倍音を付加したノードの直後に配置して使用する。)~",
                       {num("cutoff_hz", 0.05, 100.0, R"~(Cutoff frequency [Hz].)~", R"~(遮断周波数 [Hz]。)~")},
                       {}, R"~({"type": "dc_blocker", "cutoff_hz": 5.0})~"));
  // Required, sorted, is type, attack_ms, detector, release_ms; both times share the 0.01 to 5000
  // ms range.
  nodes.push_back(node("envelope_follower", R"~(Envelope Follower (level detection to aux bus). Tracks the envelope of the main signal and writes control values to the aux bus while passing the main signal untouched. Used together with signal_gain to create dynamic level-dependent effects.)~",
                       R"~(エンベロープフォロワー（音量検出 → 補助バス）。主信号の音量変化（包絡）を検出し、制御信号として補助バス（aux）へ送る。主信号の音自体はそのまま通過する。後段の signal_gain と組み合わせて、音量に応じた動的な効果を作るために使用する。)~",
                       {enumerated("detector", {"peak", "rms"}, R"~(Detector type.)~", R"~(検波方式。)~"),
                        num("attack_ms", 0.01, 5000.0, R"~(Attack [ms].)~", R"~(アタック [ms]。)~"),
                        num("release_ms", 0.01, 5000.0, R"~(Release [ms].)~", R"~(リリース [ms]。)~")},
                       {}, R"~({"type": "envelope_follower", "detector": "rms", "attack_ms": 1.0, "release_ms": 50.0})~"));
  // One required member, time_ms, in the same 0.01 to 5000 ms range as the follower's times.
  nodes.push_back(node("one_pole_smoother", R"~(Smoother (aux bus smoothing). Smooths control signals on the aux bus to moderate rapid changes such as envelope follower outputs. Does not alter the main audio signal. Placed between envelope_follower and signal_gain.)~",
                       R"~(スムーザー（補助バス平滑化）。補助バス（aux）を通る制御信号の変化をなめらかにし、音量変化などの反応速度を調節する。主信号（音声そのもの）には影響を与えない。envelope_follower と signal_gain の間に挟んで使用する。)~",
                       {num("time_ms", 0.01, 5000.0, R"~(Time constant [ms].)~", R"~(時定数 [ms]。)~")},
                       {}, R"~({"type": "one_pole_smoother", "time_ms": 20.0})~"));
  // depth_db runs from 0 to 24 dB; whether an envelope_follower comes first is not something this
  // schema can express, so only the text states it.
  nodes.push_back(node("signal_gain", R"~(Power Sag (aux-controlled dynamic gain). Dynamically pulls down main signal level according to control values on the aux bus, reproducing power amplifier sag compression. Requires an envelope_follower before it.)~",
                       R"~(電源サグ（補助バス制御の音量変化）。補助バス（aux）から受け取った音量情報に応じて、主信号の音量を動的に引き下げる。大音量時にアンプの電源電圧が一時的に落ち込む「サグ」特有のコンプレッション感を再現する。前段に envelope_follower が要る。)~",
                       {num("depth_db", 0.0, 24.0, R"~(Sag depth [dB].)~", R"~(サグ量 [dB]。)~")},
                       {}, R"~({"type": "signal_gain", "depth_db": 6.0})~"));
  // Required is type, drive_db, width; width is bounded to 0..1.
  nodes.push_back(node("hysteresis", R"~(Magnetic Hysteresis (tape and transformer saturation). Models magnetic saturation in tape or transformer cores using the Jiles-Atherton physical model, adding rich analog texture with memory. Raising drive_db does not increase level (compensated automatically).)~",
                       R"~(磁気ヒステリシス（テープ・トランス飽和）。磁気テープやトランスのコアで生じる磁気飽和（ヒステリシス特性）を物理モデルで再現する。信号の履歴を引きずるような独特の粘りとアナログ感を付加する。ドライブを上げても音量は自動で保たれる。)~",
                       {num("drive_db", 0.0, 48.0, R"~(Drive [dB].)~", R"~(ドライブ [dB]。)~"),
                        num("width", 0.0, 1.0, R"~(Loop width (0 is almost linear, 1 is the widest).)~", R"~(ループの太さ（0 = ほぼ線形、1 = 最も太い）。)~")},
                       {}, R"~({"type": "hysteresis", "drive_db": 12.0, "width": 0.5})~"));
  // All six members have defaults, so required is only type; the example sets three of them and
  // leaves the Q values and the shelf frequency at their defaults.
  nodes.push_back(node("elliptical_eq", R"~(Elliptical EQ (low-frequency mono maker and high-frequency side shaper). Filters the Side component below mono_cutoff_hz to center low bass, optionally boosts or cuts high-frequency Side component, and scales overall stereo width. Essential for tightening stereo image and controlling stereo spread without phase issues.)~",
                       R"~(楕円EQ（低域モノラル化・高域Sideシェイパー）。低域のSide成分をカットして低音の定位を中央に集め、タイトで濁りのない重心を作る。高域Side成分のシェルフ調整および全体のステレオ幅調整も備え、位相崩れを起こさずに音場空間を広げる。)~",
                       {num_with_default("mono_cutoff_hz", 20.0, 2000.0, 120.0, R"~(Low-cut frequency for Side component [Hz] (mono maker cutoff).)~", R"~(Side成分のローカット周波数 [Hz]（低域モノラル化）。)~"),
                        num_with_default("mono_q", 0.05, 40.0, 0.7071, R"~(Q factor for low-cut Side filter.)~", R"~(低域SideローカットフィルタのQ値。)~"),
                        num_with_default("high_side_gain_db", -24.0, 24.0, 0.0, R"~(High-frequency Side shelf gain [dB] (air/width boost/cut).)~", R"~(高域Sideシェルフ利得 [dB]（空間の広がり/空気感の調整）。)~"),
                        num_with_default("high_side_freq_hz", 1000.0, 20000.0, 8000.0, R"~(High-frequency Side shelf corner frequency [Hz].)~", R"~(高域Sideシェルフ周波数 [Hz]。)~"),
                        num_with_default("high_side_q", 0.05, 40.0, 0.7071, R"~(Q factor for high-frequency Side shelf filter.)~", R"~(高域SideシェルフフィルタのQ値。)~"),
                        num_with_default("width", 0.0, 2.0, 1.0, R"~(Stereo width factor (0.0 = mono, 1.0 = original, 2.0 = extra wide).)~", R"~(ステレオ幅係数（0.0 = モノラル, 1.0 = 原音, 2.0 = ワイド）。)~")},
                       {}, R"~({"type": "elliptical_eq", "mono_cutoff_hz": 120.0, "high_side_gain_db": 2.0, "width": 1.2})~"));
  // depth has no default while low_cutoff_hz does, so required is type, depth.
  nodes.push_back(node("allpass_decorrelator", R"~(Allpass Decorrelator (comb-filter-free phase diffusor). Diffuses phase between left and right channels using multi-stage allpass filters with reciprocal detuning. Broadens stereo image and spaciousness without changing frequency response or causing comb-filtering coloration in mono downmix.)~",
                       R"~(オールパス・デコリレータ（コムフィルタ歪みのない位相拡散）。左右チャンネルで逆方向に離調した多段オールパスフィルタを通し、振幅特性を一切変えずに位相差（デコリレーション）を作り出す。モノラル合成時のコムフィルタ歪み（干渉縞）を起こさずに、自然で包み込まれるような音場の広がりを実現する。)~",
                       {num("depth", 0.0, 1.0, R"~(Diffusion depth (0.0 = bypassed, 1.0 = maximum diffusion).)~", R"~(拡散深度（0.0 = バイパス、1.0 = 最大拡散）。)~"),
                        num_with_default("low_cutoff_hz", 20.0, 5000.0, 500.0, R"~(Lower corner frequency for allpass diffusion [Hz]. Frequencies below this remain phase-aligned.)~", R"~(オールパス拡散の下限周波数 [Hz]。この周波数より下は同相のまま維持される。)~")},
                       {}, R"~({"type": "allpass_decorrelator", "depth": 0.5, "low_cutoff_hz": 500.0})~"));
  // speaker_angle_deg has a default and band_low_hz is named optional with none, so required is
  // type, depth, and band_low_hz may be omitted entirely.
  nodes.push_back(node("crosstalk_canceller", R"~(Crosstalk Canceller (inter-aural crosstalk canceller for binaural expansion). Cancels acoustic crosstalk between left and right speakers using a Woodworth spherical head model delay and shadow filter, extending apparent soundstage far beyond the physical speaker positions.)~",
                       R"~(クロストーク・キャンセラー（スピーカー外側定位・両耳間クロストーク除去）。頭部音響モデル（Woodworth球頭遅延＋シャドウLPF）に基づき、左右スピーカーからの音がお互いの反対耳に回り込むクロストークを逆相で相殺する。音像を物理スピーカーの外側まで大きく広げる。)~",
                       {num("depth", 0.0, 1.0, R"~(Crosstalk cancellation depth (0.0 = bypassed, 1.0 = full cancellation).)~", R"~(相殺深度（0.0 = バイパス、1.0 = 完全相殺）。)~"),
                        num_with_default("speaker_angle_deg", 10.0, 90.0, 30.0, R"~(Half-angle between listener and speakers [deg] (e.g. 30 deg for standard 60-deg equilateral triangle).)~", R"~(リスナー正面とスピーカーの挟み角 [度]（正三角形配置なら 30度）。)~"),
                        num("band_low_hz", 50.0, 2000.0, R"~(Highpass corner frequency [Hz] for the cancellation signal to protect bass punch (optional, 50-2000 Hz).)~", R"~(低音のキックを保護するためのキャンセル信号用ハイパス遮断周波数 [Hz]（任意、50〜2000 Hz）。)~")},
                       {"band_low_hz"}, R"~({"type": "crosstalk_canceller", "depth": 0.5, "speaker_angle_deg": 30.0, "band_low_hz": 300.0})~"));
  // All four members have defaults, so required is only type; depth_cut_db is bounded above by 0,
  // so it can only cut.
  nodes.push_back(node("directional_eq", R"~(Directional EQ (Blauert directional bands height perceptual shaper). Applies elevation boost (around 8 kHz) and depth dip (around 3.5 kHz) strictly to Side (ambience) channels without coloring direct sound or center vocals, expanding apparent vertical height.)~",
                       R"~(ディレクショナルEQ（Blauert方向帯域・仰角知覚シェイパー）。耳介の頭上知覚帯域（8kHz付近のブースト）と前方定位を和らげる奥行きディップ（3.5kHz付近のカット）をSide（広がり）成分にのみ適用し、中央のボーカルや直接音の音色を100%保持したまま天井を高める。)~",
                       {num_with_default("height_gain_db", 0.0, 12.0, 3.0, R"~(Elevation peaking gain on Side channel [dB] (0.0 = bypassed, up to 12.0 dB).)~", R"~(Side成分へのハイトピーキング利得 [dB]（0.0 = バイパス、最大 12.0 dB）。)~"),
                        num_with_default("height_freq_hz", 4000.0, 14000.0, 8000.0, R"~(Elevation peaking center frequency [Hz] (Blauert height band: 4000 to 14000 Hz).)~", R"~(ハイトピーキング中心周波数 [Hz]（Blauert仰角帯域: 4000〜14000 Hz）。)~"),
                        num_with_default("height_q", 0.5, 5.0, 2.0, R"~(Elevation peaking filter Q factor (0.5 to 5.0).)~", R"~(ハイトピーキングのQ値（0.5〜5.0）。)~"),
                        num_with_default("depth_cut_db", -6.0, 0.0, -2.0, R"~(Frontal depth dip gain on Side channel [dB] (-6.0 to 0.0 dB, 0.0 = bypassed).)~", R"~(Side成分への奥行きディップ利得 [dB]（-6.0〜0.0 dB、0.0 = バイパス）。)~")},
                       {}, R"~({"type": "directional_eq", "height_gain_db": 3.0, "height_freq_hz": 8000.0, "height_q": 2.0, "depth_cut_db": -2.0})~"));
  // All three members have defaults, so required is only type.
  nodes.push_back(node("early_reflector", R"~(Early Reflector (sparse early reflections generator for room volume perception). Synthesizes 4 prime-ratio reflections with high-frequency absorption from Side channels and differential-blends them into L/R, providing physical room height and volume while preserving 100% mono compatibility.)~",
                       R"~(アーリーリフレクター（疎な初期反射アンビエンス生成器）。Side成分から素数比の4タップ（11.3, 17.8, 24.1, 31.7 ms）で初期反射音を生成し、高域吸音LPFを施して左右に逆相差動ブレンドする。モノラル加算時に完全相殺され原音崩壊ゼロのまま、天井の高さと部屋の容積感を付与する。)~",
                       {num_with_default("reflections_mix_db", -36.0, -12.0, -20.0, R"~(Reflections blend level [dB] (-36.0 to -12.0 dB).)~", R"~(反射音ブレンド利得 [dB]（-36.0〜-12.0 dB）。)~"),
                        num_with_default("damping_hz", 1000.0, 16000.0, 6000.0, R"~(Air and wall absorption damping lowpass frequency [Hz] (1000 to 16000 Hz).)~", R"~(壁面・空気吸音のダンピングローパス周波数 [Hz]（1000〜16000 Hz）。)~"),
                        num_with_default("room_scale", 0.5, 2.0, 1.0, R"~(Room dimension scaling multiplier (0.5 = small intimate room, 2.0 = large concert hall).)~", R"~(部屋の寸法スケーリング倍率（0.5 = 小部屋、2.0 = 大ホール）。)~")},
                       {}, R"~({"type": "early_reflector", "reflections_mix_db": -20.0, "damping_hz": 6000.0, "room_scale": 1.0})~"));
  // All five members have defaults, so required is only type; the example omits push_from and
  // xtc_beta.
  nodes.push_back(node("soundstage_extender", R"~(Soundstage Extender. Splits the stereo signal per STFT bin into direct sound (the principal component of the L/R covariance) and the rest (ambience). Only the direct sound is moved: sounds already panned wide go further out, and those near the edges are pushed beyond the speakers with a spherical-head crosstalk canceller. Center sounds and ambience are left untouched. Time-variant (not LTI); adds a latency of one window (21.3 ms at 768 kHz, 23.2 ms at 705.6 kHz). The outside image needs the listener centered between the speakers and does not work on headphones.)~",
                       R"~(定位拡張（直接音の音像拡張・外側定位）。ステレオを STFT のマスごとに直接音（L/R 共分散の主成分）と残り（残響）に分け、直接音だけを動かす。左右に広がる直接音をさらに外側へ拡張し、端の近くの音は球頭モデルのクロストークキャンセルでスピーカーの外へ押し出す。センターの音と残響には触らない。時変（LTI ではない）で、窓1つ分の遅延が乗る（768 kHz で 21.3 ms、705.6 kHz で 23.2 ms）。スピーカーの外側への定位は、聴き手が左右のスピーカーの中央にいる前提で機能し、ヘッドホンでは効かない。)~",
                       {num_with_default("amount", 0.0, 1.0, 1.0, R"~(How far sounds inside the speakers are extended outward (0.0 = not at all, 1.0 = most). Center and fully-panned positions stay where they are.)~", R"~(スピーカーの内側での拡張量（0.0 = 拡張しない、1.0 = 最大）。センターと片側に振り切った位置は動かない。)~"),
                        num_with_default("outside_deg", 0.0, 60.0, 45.0, R"~(How far sounds at the edges are pushed beyond the speakers [deg] (0 = never leave the speakers).)~", R"~(端の音をスピーカーの外へ押し出す角度 [度]（0 = スピーカーの外へは出さない）。)~"),
                        num_with_default("push_from", 0.1, 0.9, 0.5, R"~(Where the outward push starts, as a fraction of the speaker angle (smaller = more sounds go outside).)~", R"~(外へ押し出し始める位置のしきい値。スピーカー角に対する割合（小さいほど多くの音が外へ出る）。)~"),
                        num_with_default("speaker_angle_deg", 10.0, 60.0, 30.0, R"~(Half-angle between the listener's front and each speaker [deg] (30 for an equilateral triangle).)~", R"~(聴き手の正面とスピーカーの挟み角 [度]（正三角形の配置なら 30度）。)~"),
                        num_with_default("xtc_beta", 0.01, 1.0, 0.05, R"~(Regularization of the crosstalk canceller. Larger is gentler (less boost in the speaker feeds) and pushes less far.)~", R"~(クロストークキャンセルの正則化パラメータ。大きいほど穏やか（送り信号の持ち上げが小さい）で、外への広がりも控えめになる。)~")},
                       {}, R"~({"type": "soundstage_extender", "amount": 1.0, "outside_deg": 45.0, "speaker_angle_deg": 30.0})~"));
  // Index 1 is the biquad because of the push order above; inserting a kind before it would attach
  // the gain rule to another node.
  nodes[1]["allOf"] = Json::array({biquad_gain_rule()});
  return nodes;
}

// The top-level document schema: an object with exactly the two members spec_version and nodes,
// both required.
Json graph_schema() {
  Json version = Json::object();
  version["type"] = "string";
  // A const, so any other version string fails the schema as the text below says the daemon also
  // refuses it.
  version["const"] = "0.1.0";
  version = texts(std::move(version), "Version of this format. Required. The daemon refuses any other version.",
                  "この形式の版。**必須**。違う版は daemon が受け付けない。");

  Json items = Json::object();
  // Each array item must match exactly one node schema; the per-kind const "type" makes that
  // choice unique.
  items["oneOf"] = node_schemas();
  Json nodes = Json::object();
  nodes["type"] = "array";
  // At most 64 nodes; an empty array is valid and stands for passthrough.
  nodes["maxItems"] = 64;
  nodes["items"] = std::move(items);
  nodes = texts(std::move(nodes),
                "Upstream to downstream order. An empty list is a passthrough (bypass). The order matters: an "
                "asymmetric waveshaper creates DC, so unless a dc_blocker sits after it, simulate refuses the chain.",
                "上流から下流への順。空なら素通し（バイパス）。⭐ 順番に意味がある —— 非対称な波形整形は DC "
                "を作るので、その**後ろ**に dc_blocker を置かないと simulate が落とす。");

  Json properties = Json::object();
  properties["spec_version"] = std::move(version);
  properties["nodes"] = std::move(nodes);

  Json o = Json::object();
  // Declares draft 2020-12, the dialect the if/then/else and const keywords above are written for.
  o["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  o["$id"] = "https://orvek-mirel.example/schema/mirel/graph-v1.json";
  o["title"] = "Orvek Mirel graph definition v1";
  o["x-title-ja"] = "Orvek Mirel グラフ定義 v1";
  // The document-level texts state that passing this schema is only a shape check; coefficients
  // and non-linear chains are judged elsewhere.
  o = texts(std::move(o),
            "A Orvek Mirel DSP graph. A series chain of nodes plus one aux bus. This is a shape check only: passing "
            "it does not mean the graph will play (coefficients are checked by validate, non-linear chains by "
            "simulate, and arm runs right before playback). Every node is rate independent (written in Hz and dB), "
            "so the same graph loads unchanged when the internal rate (705,600 / 768,000 Hz) changes. Band limiting "
            "itself is not part of the graph: it is set by the resample design (resample.*).",
            "Orvek Mirel の DSP グラフ定義。直列のノード列 + 補助バス1本。🔴 これは形の検査でしかない —— "
            "通っても鳴るとは限らない（係数の検証は validate、非線形は simulate、鳴らす直前に arm が掛かる）。⚠️ "
            "ノードはすべてレート非依存（Hz や dB で書く）——内部レート（705,600 / 768,000 Hz）が変わっても同じグラフ"
            "がそのまま載る。帯域制限そのものはグラフではなくリサンプル段の設計（resample.*）で決める。");
  o["type"] = "object";
  o["additionalProperties"] = false;
  // additionalProperties false together with this list means a document has these two members and
  // no others.
  o["required"] = Json::array({"spec_version", "nodes"});
  o["properties"] = std::move(properties);
  // Two parsed examples: an empty chain, and an asymmetric waveshaper followed by the dc_blocker
  // its DC requires.
  o["examples"] = Json::array(
      {Json::parse(R"({"spec_version": "0.1.0", "nodes": []})"),
       Json::parse(R"({"spec_version": "0.1.0", "nodes": [{"type": "waveshaper", "shape": "asymmetric", "drive_db": 12.0},
                                                          {"type": "dc_blocker", "cutoff_hz": 5.0}]})")});
  return o;
}

}  // namespace mirel::daemon::graph
