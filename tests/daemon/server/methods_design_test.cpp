/*
 * Tests the design RPC methods by calling them directly against FakeHost, an in-memory DesignHost
 * that serves saved resample designs from a map and records every save and apply. Each test builds
 * params from JSON text, calls a method, and checks either the reply JSON or, through
 * expect_error, the error code and the exact data string. The graph validation tests also cover
 * the LAN path: a cost bound on dry runs, and the shared lan_gate that admits one LAN dry run at a
 * time. In both, the host app's calls (flag false) skip the bound and the gate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/server/design_dryrun.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/methods_design.hpp"

namespace mirel::daemon::server {
namespace {

using proto::ErrorCode;
using proto::RpcError;

// The test texts are written as valid JSON, so the parse and write results are unwrapped without a
// check.
Json parse(const std::string& text) { return policy::Document::parse(text).value().take(); }
std::string compact(const Json& v) { return policy::write_compact(v).value(); }
// Empty text means the request carries no params at all rather than an empty object, which is how
// the missing-field cases arise: params("") makes resample_save answer "missing field `name`".
Params params(const std::string& text) { return text.empty() ? Params{} : Params{parse(text)}; }

// The engine and workspace side of the design methods, in memory.
struct FakeHost : DesignHost {
  // Returned as the engine's CPU gate; a validate test sets its partition to 8192 and reads it
  // back from the reply's cpu section.
  io::CpuGate gate;
  // Answered by has_workspace; the tests show methods that need a workspace failing with 1017 and
  // no data when it is false.
  bool workspace = true;
  std::map<std::string, SavedResample> saved;
  // When set, save_resample still counts the attempt but returns this text as the error, so a test
  // can see a write failure reach the caller after exactly one save call.
  std::optional<std::string> write_failure;
  int saves = 0;
  // Each apply_resample call appends its design and fade, so tests can count applies and read the
  // default fade.
  std::vector<std::pair<ChosenDesign, double>> applied;

  io::CpuGate cpu_gate() override { return gate; }
  // An inline design resolves with no origin. The names form is refused. A single name is looked
  // up in saved: unknown names fail with the name as detail, and known ones carry their logical
  // key and display name as origin.
  Result<ChosenDesign, RpcError> resolve_resample(const proto::ResampleChoice& choice) override {
    if (const auto* d = choice.design()) return ChosenDesign{*d, std::nullopt};
    if (choice.names()) return Err(RpcError(ErrorCode::resample_selection_invalid));
    const auto it = saved.find(*choice.name());
    if (it == saved.end()) return Err(RpcError(ErrorCode::unknown_resample_design).with_detail(*choice.name()));
    return ChosenDesign{it->second.design, io::ResampleOrigin{it->second.logical, it->second.name}};
  }
  Result<void, RpcError> apply_resample(const ChosenDesign& d, double fade_ms) override {
    applied.emplace_back(d, fade_ms);
    return {};
  }
  bool has_workspace() override { return workspace; }
  std::optional<SavedResample> resample_get(const std::string& logical) override {
    const auto it = saved.find(logical);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  Result<SavedResample, std::string> save_resample(std::optional<std::string> previous, std::string name,
                                                  dsp::ResampleDesign design, std::vector<std::uint32_t> targets,
                                                  std::optional<std::uint64_t> min_partition) override {
    // Counted before the failure check, so saves tells whether a method got as far as writing,
    // even when the write fails.
    ++saves;
    if (write_failure) return Err(*write_failure);
    // The entry is keyed by the previous logical key, or "new-design" when there is none, and
    // overwrites any entry under that key.
    SavedResample s{design, min_partition, previous.value_or("new-design"), std::move(name), std::move(targets)};
    saved[s.logical] = s;
    return s;
  }
  std::vector<SavedResample> resample_list() override {
    std::vector<SavedResample> out;
    for (const auto& [k, v] : saved) out.push_back(v);
    return out;
  }
  // True only when an entry under that key existed and was removed.
  bool forget_resample(const std::string& logical) override { return saved.erase(logical) == 1; }
};

// The one saved design every test starts from: key "steep", stopband 140 dB, a single target of
// 44100 Hz.
SavedResample steep() {
  SavedResample s;
  s.logical = "steep";
  s.name = "Steep";
  s.design.stopband_db = 140.0;
  s.targets = {44100};
  return s;
}

// On an unexpected success the assertion prints the reply. When no data is expected, the error
// must carry none at all, not just a different string.
void expect_error(const MethodResult& r, std::int32_t code, std::optional<std::string> data) {
  ASSERT_FALSE(r.ok()) << compact(r.value());
  EXPECT_EQ(r.error().code, code);
  if (data) {
    ASSERT_TRUE(r.error().data.has_value());
    EXPECT_EQ(*r.error().data, *data);
  } else {
    EXPECT_FALSE(r.error().data.has_value()) << compact(*r.error().data);
  }
}

// The cases are ordered so that each passes every earlier check and fails exactly one: param
// parsing, the min_partition choice, the target rate, the workspace, the unknown previous key,
// then the write. Only the last case reaches save_resample, so saves is 1 there and 0 elsewhere.
TEST(ResampleSave, FailsInOrderAndWritesNothingUntilEveryCheckPassed) {
  // 705600 Hz needs no stage, so these cases design nothing.
  struct Case {
    std::string params;
    bool workspace;
    bool write_fails;
    std::int32_t code;
    std::optional<std::string> data;
    int saves;
  };
  const Case cases[] = {
      {"", true, false, -32602, "missing field `name`", 0},
      {R"({"name": "x", "resample": {}, "min_partition": 1000, "logical": "nope"})", false, false, -32602,
       "min_partition 1000 は選べる B ではない（[4096, 8192, 16384, 32768, 65536]）", 0},
      {R"({"name": "x", "resample": {}, "targets": [12345], "logical": "nope"})", false, false, 1006, "12345 Hz", 0},
      {R"({"name": "x", "resample": {}, "targets": [705600], "logical": "nope"})", false, false, 1017, std::nullopt,
       0},
      {R"({"name": "x", "resample": {}, "targets": [705600], "logical": "nope"})", true, false, 1019, "nope", 0},
      {R"({"name": "x", "resample": {}, "targets": [705600]})", true, true, 1017,
       "/ws/resample/x.json: disk full", 1},
  };
  // Each case gets a fresh host with the one design already saved, so a size of 1 afterwards shows
  // nothing was added or removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    FakeHost host;
    host.workspace = c.workspace;
    host.saved["steep"] = steep();
    if (c.write_fails) host.write_failure = "/ws/resample/x.json: disk full";
    expect_error(resample_save(params(c.params), host), c.code, c.data);
    EXPECT_EQ(host.saves, c.saves);
    EXPECT_EQ(host.saved.size(), 1u);
  }
}

// Saving with logical "steep" overwrites that entry in place. The reply's design must be the DTO
// of what the host stored, with the new name, partition and stopband.
TEST(ResampleSave, StoresTheTargetsAsGivenAndAnswersTheDesign) {
  FakeHost host;
  host.saved["steep"] = steep();
  // An empty list is checked at 44100 and 48000 but stored empty.
  auto r = resample_save(params(R"({"name": "Steep 2", "logical": "steep", "resample": {"stopband_db": 130},)"
                                R"( "targets": [], "min_partition": 8192})"),
                         host);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Comparing against the stored entry's DTO shows the reply is built from what the host returned,
  // not from the request.
  EXPECT_EQ(compact(r.value()["design"]), compact(saved_resample_dto(host.saved.at("steep"))));
  EXPECT_EQ(r.value()["design"]["targets"], Json::array());
  EXPECT_EQ(r.value()["design"]["name"], "Steep 2");
  EXPECT_EQ(r.value()["design"]["min_partition"], 8192);
  EXPECT_EQ(r.value()["design"]["resample"]["stopband_db"], 130.0);
}

// Apply with no params applies the default design with no origin. A saved name resolves to its key
// and name as origin. A failed resolution applies nothing.
TEST(ResampleApplyAndValidate, ResolveTheChoiceFirst) {
  FakeHost host;
  host.saved["steep"] = steep();

  auto applied = resample_apply(params(""), host);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied.value(), Json::object());
  ASSERT_EQ(host.applied.size(), 1u);
  EXPECT_TRUE(host.applied[0].first.design.is_default());
  EXPECT_FALSE(host.applied[0].first.origin);
  // With no fade_ms given, the fade passed to the host is 10.
  EXPECT_EQ(host.applied[0].second, 10.0);

  ASSERT_TRUE(resample_apply(params(R"({"resample": "steep", "fade_ms": 7})"), host).ok());
  EXPECT_EQ(host.applied[1].first.origin, (io::ResampleOrigin{"steep", "Steep"}));
  EXPECT_EQ(host.applied[1].second, 7.0);
  expect_error(resample_apply(params(R"({"resample": "gone"})"), host), 1019, "gone");
  // Still two: the unknown name failed before apply_resample was called.
  EXPECT_EQ(host.applied.size(), 2u);

  // The choice is resolved before the precision is looked at.
  expect_error(resample_validate(params(R"({"rate_hz": 44100, "resample": "gone", "precision": "F64"})"), host),
               1019, "gone");
  // With no choice to fail first, the unknown precision is what the caller sees, as invalid
  // params.
  expect_error(resample_validate(params(R"({"rate_hz": 44100, "precision": "F64"})"), host), -32602,
               "知らない精度: F64");
  // The choice is present but the rate is not, and the missing field is reported.
  expect_error(resample_validate(params(R"({"resample": "steep"})"), host), -32602, "missing field `rate_hz`");
  // The array form's length is what was sent, though "rate_hz" comes second.
  expect_error(resample_validate(params("[]"), host), -32602,
               "invalid length 0, expected struct ValidateResample with 5 elements");

  // A saved design runs as itself against the engine's gate.
  host.gate.partition = 8192;
  // 705600 Hz needs no resampling stage, so the saved design is checked without designing any
  // filter.
  auto run = resample_validate(params(R"({"rate_hz": 705600, "resample": "steep"})"), host);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value()["is_default"], false);
  // The partition is taken from the host's gate, not from the saved design.
  EXPECT_EQ(run.value()["cpu"]["partition"], 8192);
}

// The list reply holds the DTO of each saved design. Without a workspace only the designs array
// changes, and it is empty. Forget needs a workspace, then a logical key, then a key that exists.
TEST(ResampleListAndForget, WithAndWithoutAWorkspace) {
  FakeHost host;
  host.saved["steep"] = steep();
  const Json listed = resample_list(host).value();
  ASSERT_EQ(listed["designs"].size(), 1u);
  EXPECT_EQ(listed["designs"][0], saved_resample_dto(steep()));

  host.workspace = false;
  Json bare = resample_list(host).value();
  EXPECT_EQ(bare["designs"], Json::array());
  // Removing designs from both replies and comparing the rest shows that every other field is
  // independent of the workspace.
  bare.erase("designs");
  Json rest = listed;
  rest.erase("designs");
  EXPECT_EQ(bare, rest);
  expect_error(resample_forget(params(R"({"logical": "steep"})"), host), 1017, std::nullopt);

  host.workspace = true;
  expect_error(resample_forget(params(""), host), -32602, "missing field `logical`");
  expect_error(resample_forget(params(R"({"logical": "never"})"), host), 1019, "never");
  // The array form gives the logical key by position.
  ASSERT_TRUE(resample_forget(params(R"(["steep"])"), host).ok());
  EXPECT_TRUE(host.saved.empty());
}

// A graph that fails its shape check is a successful reply with accepted false. It does not raise
// an error, and it is reported even with the invalid rate 44100, because the rate is checked only
// after the document reads.
TEST(GraphValidate, TheDocumentIsReadBeforeTheRate) {
  auto shape = graph_validate(params(R"({"graph": {"nodes": 5}, "internal_hz": 44100})"));
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape.value()["accepted"], false);
  EXPECT_EQ(shape.value()["failed_at"], "shape");
  EXPECT_EQ(shape.value()["reject_code"], "graph.malformed");

  // Once the document reads, a rate other than 705600 or 768000 is an invalid-params error.
  expect_error(graph_validate(params(R"({"graph": {"spec_version": "0.1.0", "nodes": []}, "internal_hz": 44100})")), -32602,
               "internal_hz は [705600, 768000] のいずれか（両ファミリーで検証するなら2回呼ぶ）: 44100");
  auto ok = graph_validate(params(R"({"graph": {"spec_version": "0.1.0", "nodes": []}, "internal_hz": 768000})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()["accepted"], true);
  EXPECT_EQ(ok.value()["internal_hz"], 768000);
  // Missing internal_hz is reported before the empty graph object is looked at, so the params are
  // parsed ahead of the document.
  expect_error(graph_validate(params(R"({"graph": {}})")), -32602, "missing field `internal_hz`");
}

// A LAN peer's dry run is held to what it would cost, whatever its node
// count, before anything of it is resolved; the host app's is not.
TEST(GraphValidate, LanDryRunsAreHeldToTheirCost) {
  // Builds the array form ["0.1.0", [node, …]] with n copies of node at the given rate, which
  // defaults to 705600.
  const auto nodes = [](const std::string& node, std::size_t n, std::uint32_t rate = 705600) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + node;
    return params(R"({"graph": ["0.1.0", [)" + list + R"(]], "internal_hz": )" + std::to_string(rate) + "}");
  };
  const std::string soundstage = R"(["soundstage_extender"])";
  // About 2 MiB a node once armed for two channels: 34 of them are past 64 MiB.
  const auto refused = graph_validate(nodes(soundstage, 34), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1023);
  // Only the prefix is compared, because the rest of the message carries this graph's estimate.
  const std::string text = refused.error().data->get<std::string>();
  EXPECT_EQ(text.rfind("LAN から検証できるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは ", 0), 0u)
      << text;
  // 16 of the same nodes stay under the bound.
  EXPECT_EQ(graph_validate(nodes(soundstage, 16), true).value()["accepted"], true);
  // Cheap nodes are not refused for their number.
  EXPECT_EQ(graph_validate(nodes(R"(["gain", -1])", 300), true).value()["accepted"], true);
  // Work alone refuses too: hysteresis prepares for long.
  const auto slow = graph_validate(nodes(R"({"type":"hysteresis","drive_db":6,"width":0.5})", 64), true);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code, 1023);
  // The host app's dry runs are not bounded.
  EXPECT_EQ(graph_validate(nodes(soundstage, 34), false).value()["accepted"], true);
  // A document that does not read, or a rate that is not one, is still
  // answered in its own words.
  EXPECT_EQ(graph_validate(params(R"({"graph": {"nodes": 5}, "internal_hz": 705600})"), true).value()["failed_at"],
            "shape");
  // For a LAN call, the rate error comes before the cost check that would otherwise refuse these
  // 34 nodes.
  expect_error(graph_validate(nodes(soundstage, 34, 44100), true), -32602,
               "internal_hz は [705600, 768000] のいずれか（両ファミリーで検証するなら2回呼ぶ）: 44100");
}

// While another LAN request's graph is resolved and simulated, a LAN dry run
// waits its turn and runs once the gate is free; the host app's go on.
TEST(GraphValidate, OneLanDryRunAtATime) {
  const Params small = params(R"({"graph": ["0.1.0", [["gain", -1]]], "internal_hz": 705600})");
  {
    // Holds the process-wide LAN gate so that the LAN call below has to queue.
    auto held = lan_gate().enter();
    ASSERT_TRUE(held.has_value());
    std::atomic<bool> done{false};
    MethodResult waited = Json();
    std::thread lan([&] {
      waited = graph_validate(small, true);
      done = true;
    });
    while (lan_gate().waiting() != 1) std::this_thread::yield();
    EXPECT_EQ(graph_validate(small, false).value()["accepted"], true);
    // The host app's call has returned while the LAN call is still queued.
    EXPECT_FALSE(done);
    // Releasing the pass lets the waiting thread enter and finish.
    held.reset();
    lan.join();
    EXPECT_EQ(waited.value()["accepted"], true);
  }
  // A refused turn is answered in these words.
  LanGate quick(LanGate::Waits{std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  auto held = quick.enter();
  std::optional<LanGate::Pass> pass;
  // The gate is held, so entry gives up with 1023 and leaves pass empty.
  const auto refused = enter_lan_gate(quick, pass);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1023);
  EXPECT_EQ(refused.error().data->get<std::string>(),
            "LAN からのグラフの検証・読み込みは同時に1つまで（ほかの要求を処理中。少し待って送り直す）");
  EXPECT_FALSE(pass.has_value());
  held.reset();
  // Once the gate is released, entry succeeds.
  EXPECT_TRUE(enter_lan_gate(quick, pass).ok());
}

// Missing fields are reported for both methods, and the axes method rejects unknown fields. An
// unknown DSD rate is a successful reply with a message. The list equals its DTO. The array form
// of validate is read by position.
TEST(SdmMethods, ParametersAndConstants) {
  expect_error(sdm_validate(params(R"({"rate": "dsd64"})")), -32602, "missing field `order`");
  expect_error(sdm_axes_method(params("")), -32602, "missing field `rate`");
  expect_error(sdm_axes_method(params(R"({"rate": "dsd64", "order": 3})")), -32602,
               "unknown field `order`, expected `rate`");
  EXPECT_EQ(sdm_axes_method(params(R"(["dsd2048"])")).value()["message"], "知らない DSD レート");
  EXPECT_EQ(sdm_list().value(), sdm_list_dto());
  EXPECT_EQ(sdm_validate(params(R"([2, null, "DSD64"])")).value()["reject_code"], "sdm.rate_family_unsupported");
}

}  // namespace
}  // namespace mirel::daemon::server
