/*
 * Exercises the graph library, which hands out ids from a counter that starts at 1 and never
 * returns a forgotten id. Saving under an existing id replaces that entry in place, while unknown
 * ids are refused without changing anything. Names are trimmed and checked before the store's lock
 * is taken. Every other operation goes through that lock, and once a holder has thrown, each call
 * reports it broken. library_entry turns a saved graph into a listing entry using the store's
 * describe function and an optional LogicalNames lookup.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>

#include "daemon/graph/store.hpp"

namespace mirel::daemon::graph {
namespace {

using proto::ErrorCode;
using proto::RpcError;

// A one-node document shared by the tests, so entries saved with it compare equal unless name, id
// or origin differ.
const Json kDoc = Json::parse(R"({"spec_version":"0.1.0","nodes":[{"type":"gain","gain_db":-3}]})");

// Builds the expected error carrying a plain detail string, the form most store refusals take.
RpcError detail(ErrorCode k, const std::string& d) { return RpcError(k).with_detail(d); }

// Saves a new graph (no id) and returns its id, or 0 on failure. 0 can never be a real id because
// ids start at 1.
std::uint32_t save(Store& s, const std::string& name, bool remote = false) {
  auto r = s.save_graph(std::nullopt, name, kDoc, remote);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->id : 0;
}

TEST(GraphStore, IdsStartAtOneAndAreNeverReused) {
  Store s;
  EXPECT_EQ(save(s, "a"), 1u);
  EXPECT_EQ(save(s, "b"), 2u);
  // Forgetting id 2 does not rewind the counter, so the next new graph gets 3.
  ASSERT_TRUE(s.forget_graph(2).ok());
  EXPECT_EQ(save(s, "c"), 3u);

  // Saving with an existing id replaces name and document, counter untouched.
  const Json other = Json::parse(R"(["0.1.0",[]])");
  // The positional document form is stored as given, and the replaced entry keeps id 1 and a null
  // origin.
  auto r = s.save_graph(1, "A2", other, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 1u);
  EXPECT_EQ(s.get_graph(1).value(), (SavedGraph{"A2", other, 1, std::nullopt, nullptr}));
  EXPECT_EQ(save(s, "d"), 4u);

  // Unknown ids change nothing.
  const auto before = s.list_graphs().value();
  // A never-issued id (9) and a forgotten one (2) get the same refusal text.
  EXPECT_EQ(s.save_graph(9, "x", kDoc, false).error(),
            detail(ErrorCode::unknown_graph, "graph_id 9 は登録されていない"));
  EXPECT_EQ(s.get_graph(2).error(), detail(ErrorCode::unknown_graph, "graph_id 2 は登録されていない"));
  EXPECT_EQ(s.rename_graph(2, "x").error(), detail(ErrorCode::unknown_graph, "graph_id 2 は登録されていない"));
  EXPECT_EQ(s.forget_graph(2).error(), detail(ErrorCode::unknown_graph, "graph_id 2 は登録されていない"));
  EXPECT_EQ(s.list_graphs().value(), before);
  EXPECT_EQ(save(s, "e"), 5u);
}

TEST(GraphStore, NamesAreTrimmedOfUnicodeWhiteSpace) {
  // Trimming covers Unicode white space such as U+3000, U+00A0, U+2028 and U+0085, but not U+200B.
  // An undecodable byte stays, and only the plain space after it is removed.
  const std::map<std::string, std::string> cases = {
      {"  A  ", "A"},
      {"\t\n A B \r\n", "A B"},
      {"\u3000名前\u00a0", "名前"},  // ideographic space, no-break space
      {"\u2028x\u0085", "x"},        // line separator, next line
      {"\u200bx", "\u200bx"},        // zero width space is not white space
      {"x\xff ", "x\xff"},           // bytes that do not decode are kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_name(in), out) << in;

  Store s;
  // A name made only of white space is empty after trimming and is refused.
  EXPECT_EQ(s.save_graph(std::nullopt, " \u3000\t", kDoc, false).error(),
            detail(ErrorCode::invalid_params, "name が空。一覧から選ぶ単位なので名前が要る"));
  // A refused blank name consumes no id.
  const auto id = save(s, "  A ");
  // The refused save did not advance the counter, so the first accepted save still gets 1.
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(s.get_graph(id)->name, "A");

  // Renaming refuses blank, absent and empty names alike, with a different text from the one
  // saving uses.
  const auto blank = detail(ErrorCode::invalid_params, "name が空。改名で名前を外すことはできない");
  EXPECT_EQ(s.rename_graph(id, " ").error(), blank);
  EXPECT_EQ(s.rename_graph(id, std::nullopt).error(), blank);
  EXPECT_EQ(s.rename_graph(id, "").error(), blank);
  auto r = s.rename_graph(id, " B\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (SavedGraph{"B", kDoc, id, std::nullopt, nullptr}));
  EXPECT_EQ(s.get_graph(id).value(), *r);
}

TEST(GraphStore, RemoteOriginSurvivesLocalSavesAndRenames) {
  Store s;
  const auto remote = save(s, "r", true);
  const auto local = save(s, "l", false);
  EXPECT_EQ(s.get_graph(remote)->origin, Origin::Remote);
  // A local save leaves origin null rather than setting a local value.
  EXPECT_EQ(s.get_graph(local)->origin, std::nullopt);
  // Once remote, an entry stays remote through local saves and renames, while a remote save over a
  // local entry makes it remote.
  EXPECT_EQ(s.save_graph(remote, "r2", kDoc, false)->origin, Origin::Remote);
  EXPECT_EQ(s.rename_graph(remote, "r3")->origin, Origin::Remote);
  EXPECT_EQ(s.save_graph(local, "l2", kDoc, true)->origin, Origin::Remote);
}

TEST(GraphStore, ListIsInAscendingIdOrder) {
  Store s;
  // Forty saves give ids 1 to 40; forgetting three leaves 37. Resaving id 20 replaces it in place,
  // so the order is unchanged.
  for (int i = 0; i < 40; ++i) save(s, "g" + std::to_string(i));
  for (std::uint32_t id : {3u, 17u, 30u}) ASSERT_TRUE(s.forget_graph(id).ok());
  ASSERT_TRUE(s.save_graph(20, "again", kDoc, false).ok());
  const auto list = s.list_graphs().value();
  ASSERT_EQ(list.size(), 37u);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);
}

TEST(GraphStore, ExhaustedIdsAreRefusedNotWrapped) {
  Store s;
  save(s, "first");
  {
    // The guard gives direct access to the counter and is released at the closing brace, so the
    // saves below can lock again.
    auto l = s.lock();
    ASSERT_TRUE(l.ok());
    (*l)->counter = std::numeric_limits<std::uint32_t>::max() - 1;
  }
  // With the counter at max − 1, the next id is 4294967295, the largest uint32.
  EXPECT_EQ(save(s, "last"), 4294967295u);
  // One more new id would overflow, so it is refused as an internal error (-32603) with a string
  // detail instead of wrapping.
  auto r = s.save_graph(std::nullopt, "one too many", kDoc, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -32603);
  ASSERT_TRUE(r.error().data && r.error().data->is_string());
  // Only "first" and "last" exist; the refused save added nothing.
  EXPECT_EQ(s.list_graphs()->size(), 2u);
  EXPECT_EQ(s.get_graph(1)->name, "first");
  // Saving under an existing id still works.
  EXPECT_TRUE(s.save_graph(1, "first again", kDoc, false).ok());
}

TEST(GraphStore, PoisonedLockRefusesEveryOperation) {
  Store s;
  const auto id = save(s, "a");
  try {
    // Leaving this scope by an exception while the guard is alive marks the lock broken
    // permanently.
    auto l = s.lock();
    throw std::runtime_error("failed while holding the library");
  } catch (const std::runtime_error&) {
  }
  // Every operation below returns this same internal error.
  const auto broken = detail(ErrorCode::internal_error, "グラフの台帳のロックが壊れている");
  EXPECT_EQ(s.lock().error(), broken);
  EXPECT_EQ(s.get_graph(id).error(), broken);
  EXPECT_EQ(s.save_graph(std::nullopt, "b", kDoc, false).error(), broken);
  EXPECT_EQ(s.save_graph(id, "b", kDoc, false).error(), broken);
  EXPECT_EQ(s.rename_graph(id, "b").error(), broken);
  EXPECT_EQ(s.forget_graph(id).error(), broken);
  // Not an empty list: that would read as a library holding nothing.
  EXPECT_EQ(s.list_graphs().error(), broken);
  // Name checks come before the lock.
  EXPECT_EQ(s.save_graph(std::nullopt, " ", kDoc, false).error().code, -32602);
}

struct FakeNames : LogicalNames {
  // Only id 1 has a logical name; every other id gets none.
  std::optional<std::string> logical(std::uint32_t id) const override {
    if (id == 1) return "vocal-chain";
    return std::nullopt;
  }
};

// Stands in for resolution: refuses a gain above 24 dB with a detail text
// and any biquad with a rejection.
Result<std::vector<NodeSummary>, RpcError> fake_describe(const GraphSpec& g) {
  // Nodes are summarized in order, and the first refused node ends the walk with its error.
  std::vector<NodeSummary> out;
  for (const auto& n : g.nodes) {
    if (const auto* gain = n.get_if<NodeSpec::Gain>(); gain && gain->gain_db > 24)
      return Err(RpcError(ErrorCode::invalid_params).with_detail("gain_db が範囲外"));
    if (n.kind() == NodeKind::Biquad)
      return Err(RpcError(ErrorCode::invalid_params).with_reject("biquad.q_out_of_range", "Q (705600 Hz)"));
    out.push_back(summarize(n));
  }
  return out;
}

TEST(GraphStore, LibraryEntries) {
  // The store uses the describe function given here when library_entry builds the node summaries.
  Store s(fake_describe);
  save(s, "good", true);
  // Missing spec_version fails reading, so describe never runs for this entry.
  s.save_graph(std::nullopt, "x", Json::parse(R"({"nodes":[]})"), false).value();
  // A 30 dB gain exceeds the fake's 24 dB limit and is refused with a detail text.
  s.save_graph(std::nullopt, "y", Json::parse(R"(["0.1.0",[["gain",30]]])"), false).value();
  // The waveshaper would make this graph nonlinear, but the biquad rejection marks the whole entry
  // broken.
  s.save_graph(std::nullopt, "z", Json::parse(R"(["0.1.0",[["waveshaper","tanh",6],["biquad","bell",1,1,1]]])"),
               false)
      .value();
  // This one is id 5, which FakeNames has no name for.
  save(s, "no-file");
  // Both nodes pass describe, and the waveshaper makes the entry nonlinear.
  s.save_graph(std::nullopt, "w", Json::parse(R"(["0.1.0",[["gain",0],["waveshaper","tanh",6]]])"), false)
      .value();
  FakeNames names;
  std::vector<std::string> texts;
  const auto saved = s.list_graphs().value();
  for (const auto& g : saved)
    texts.push_back(policy::write_compact(write_library_entry(library_entry(g, &names))).value());
  ASSERT_EQ(texts.size(), 6u);
  const std::string doc = kDoc.dump();
  // Keys are written sorted, and "source" carries the entry's id.
  EXPECT_EQ(texts[0], R"({"graph":)" + doc +
                          R"(,"kind":"graph","logical":"vocal-chain","name":"good",)"
                          R"("nodes":[{"gain_db":-3.0,"kind":"gain"}],"nonlinear":false,"origin":"remote",)"
                          R"("source":{"graph":1}})");
  EXPECT_EQ(texts[1], R"({"broken":"missing field `spec_version`","graph":{"nodes":[]},"kind":"graph",)"
                      R"("logical":null,"name":"x","nodes":[],"nonlinear":false,"source":{"graph":2}})");
  EXPECT_NE(texts[2].find(R"({"broken":"gain_db が範囲外",)"), std::string::npos) << texts[2];
  // A rejection's data is an object: the error's message stands in, and a
  // broken entry is never non-linear.
  EXPECT_NE(texts[3].find(R"({"broken":"Argument has the wrong shape, or is out of range",)"), std::string::npos)
      << texts[3];
  EXPECT_NE(texts[3].find(R"("nodes":[],"nonlinear":false,)"), std::string::npos) << texts[3];
  EXPECT_NE(texts[4].find(R"("logical":null,)"), std::string::npos) << texts[4];
  EXPECT_NE(texts[5].find(R"("nonlinear":true,)"), std::string::npos) << texts[5];

  // Without a workspace "logical" is null even for an id that has a file.
  const auto e = library_entry(s.get_graph(1).value(), nullptr);
  EXPECT_EQ(e.logical, std::nullopt);
  EXPECT_EQ(policy::write_compact(write_library_entry(e)).value().find(R"("logical":null)") != std::string::npos,
            true);
}

}  // namespace
}  // namespace mirel::daemon::graph
