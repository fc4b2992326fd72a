#include "daemon/server/errors.hpp"

#include <algorithm>
#include <vector>

#include "daemon/graph/resolve.hpp"
#include "daemon/proto/rpc.hpp"
#include "dsp/biquad.hpp"
#include "dsp/resample.hpp"
#include "policy/codes.hpp"
#include "rt/arm.hpp"
#include "rt/simulate.hpp"

// The sigma-delta family joins the catalogue where its tables are built.
#if __has_include("dsp/sdm.hpp")
#include "dsp/sdm.hpp"
#define MIREL_CATALOGUE_HAS_SDM 1
#endif

namespace mirel::daemon::server {

namespace {

using policy::Json;

Json messages(std::string_view en, std::string_view ja) {
  Json m = Json::object();
  m["en"] = en;
  m["ja"] = ja;
  return m;
}

Json check_entry(std::string_view code, std::string_view en, std::string_view ja) {
  Json e = Json::object();
  e["code"] = code;
  e["messages"] = messages(en, ja);
  return e;
}

void add_family(Json& list, const policy::CheckCodeFamily& family) {
  for (std::size_t i = 0; i < family.size(); ++i) {
    const auto code = static_cast<std::uint8_t>(i);
    list.push_back(check_entry(family.name(code), family.en(code), family.ja(code)));
  }
}

Json family_list(const policy::CheckCodeFamily& family) {
  Json list = Json::array();
  add_family(list, family);
  return list;
}

// The error kinds with the JSON-RPC codes first, as enumerated, then the
// daemon's own codes ascending (the enumeration keeps 1018 before 1017).
Json rpc_list() {
  std::vector<const proto::ErrorKind*> kinds;
  for (const proto::ErrorKind& k : proto::error_kinds()) kinds.push_back(&k);
  std::stable_partition(kinds.begin(), kinds.end(), [](const proto::ErrorKind* k) { return k->code < 0; });
  const auto own = std::find_if(kinds.begin(), kinds.end(), [](const proto::ErrorKind* k) { return k->code > 0; });
  std::stable_sort(own, kinds.end(), [](const proto::ErrorKind* a, const proto::ErrorKind* b) { return a->code < b->code; });
  Json list = Json::array();
  for (const proto::ErrorKind* k : kinds) {
    Json e = Json::object();
    e["code"] = k->code;
    e["messages"] = messages(k->en, k->ja);
    e["name"] = k->name;
    list.push_back(std::move(e));
  }
  return list;
}

// Arming refusals with their messages filled the way a refusal fills them:
// the node as "<node>", the soft-start bounds as whole milliseconds.
Json arm_list() {
  const rt::ArmRefused refusals[] = {rt::ArmRefused::not_simulated("<node>"), rt::ArmRefused::no_limiter("<node>"),
                                     rt::ArmRefused::soft_start_out_of_range()};
  Json list = Json::array();
  for (const rt::ArmRefused& r : refusals) list.push_back(check_entry(r.code_name(), r.message_en(), r.message_ja()));
  return list;
}

}  // namespace

Json errors_dto() {
  Json node = Json::array();
  for (const policy::CheckCodeFamily* family : dsp::node_code_families()) add_family(node, *family);

  Json o = Json::object();
  o["protocol"] = kProtocolVersion;
  o["rpc"] = rpc_list();
  o["graph"] = family_list(graph::graph_codes());
  o["node"] = std::move(node);
  o["simulate"] = family_list(rt::simulate_codes());
  o["arm"] = arm_list();
  o["resample"] = family_list(dsp::resample_codes());
#ifdef MIREL_CATALOGUE_HAS_SDM
  o["sdm"] = family_list(dsp::sdm_codes());
#else
  // Until the sigma-delta tables are built the family is published empty.
  o["sdm"] = Json::array();
#endif
  return o;
}

}  // namespace mirel::daemon::server
