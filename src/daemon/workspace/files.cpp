/*
 * Reads and writes the two stored workspace documents, a saved graph and a saved resample design.
 * Each type's read fills its members through policy::read_record, which skips unknown members and
 * refuses repeated ones. Each parse hands stored text to policy::read_stored and passes the
 * resulting document on to read. to_ordered_json writes the members in a fixed order for
 * pretty_text to format. Version and kind are copied as read and not checked here.
 */
#include "daemon/workspace/files.hpp"

#include <nlohmann/json.hpp>

#include "dsp/resample_design_json.hpp"

namespace mirel::daemon::workspace {

using policy::Json;
using policy::OrderedJson;
using policy::ReadError;

Result<std::string, std::string> pretty_text(const OrderedJson& v) { return policy::write_pretty(v); }
Result<std::string, std::string> pretty_text(const Json& v) { return policy::write_pretty(v); }

namespace {
// The only accepted "origin" value, also listed in the unknown-variant error.
constexpr std::string_view kOrigins[] = {kRemoteOrigin};
}  // namespace

Result<GraphBundle, ReadError> GraphBundle::read(const Json& v, const policy::Document* doc) {
  GraphBundle b;
  b.graph = nullptr;
  // A null origin counts as absent, and any string other than kRemoteOrigin is refused, so
  // remote_origin is set only by "remote".
  auto read_origin = [&](const Json& o) -> Result<void, ReadError> {
    if (o.is_null()) return {};
    if (!o.is_string()) return Err(policy::invalid_type(o, "a string"));
    if (o.get_ref<const std::string&>() != kRemoteOrigin)
      return Err(policy::unknown_variant(o.get_ref<const std::string&>(), kOrigins, &o));
    b.remote_origin = true;
    return {};
  };
  policy::RecordOptions opts;
  opts.unknown = policy::Unknown::skip;
  // A stored file that names a member twice is damaged, not edited: refuse
  // it rather than guess which value was meant.
  opts.repeated = policy::Repeated::refuse;
  opts.doc = doc;
  auto r = policy::read_record(v, "struct GraphBundle",
                               {policy::required("spec_version", b.spec_version), policy::required("kind", b.kind),
                                policy::required("name", b.name), policy::required("requires", b.requirements),
                                policy::required("graph", b.graph), policy::optional("origin", read_origin)},
                               opts);
  if (!r) return Err(std::move(r).error());
  return b;
}

Result<GraphBundle, std::string> GraphBundle::parse(std::string_view text) {
  // read gets the document's address, so a member that appears twice is refused here, which a bare
  // read(v) would not do.
  return policy::read_stored<GraphBundle>(text, {}, [](const Json& v, const policy::Document& doc) { return read(v, &doc); });
}

OrderedJson GraphBundle::to_ordered_json() const {
  OrderedJson o = OrderedJson::object();
  o["spec_version"] = spec_version.text;
  o["kind"] = kind;
  o["name"] = name;
  // Always written as an empty array, whatever requirements was read as.
  o["requires"] = OrderedJson::array();
  // A plain JSON value iterates sorted by key, so the copy keeps that order.
  o["graph"] = OrderedJson(graph);
  // Omitted rather than written as false, so a local bundle has no "origin" member.
  if (remote_origin) o["origin"] = std::string(kRemoteOrigin);
  return o;
}

Result<ResampleFile, ReadError> ResampleFile::read(const Json& v, const policy::Document* doc) {
  ResampleFile f;
  // The design is read by the dsp reader, which receives the same document, and it is moved into f
  // only on success.
  auto read_design = [&](const Json& d) -> Result<void, ReadError> {
    auto r = dsp::read_resample_design(d, doc);
    if (!r) return Err(std::move(r).error());
    f.design = std::move(r).value();
    return {};
  };
  policy::RecordOptions opts;
  opts.unknown = policy::Unknown::skip;
  opts.repeated = policy::Repeated::refuse;
  opts.doc = doc;
  auto r = policy::read_record(v, "struct ResampleFile",
                               {policy::required("spec_version", f.spec_version), policy::required("kind", f.kind),
                                policy::required("name", f.name), policy::required("design", read_design),
                                policy::optional("targets", f.targets),
                                policy::optional("min_partition", f.min_partition)},
                               opts);
  if (!r) return Err(std::move(r).error());
  return f;
}

Result<ResampleFile, std::string> ResampleFile::parse(std::string_view text) {
  return policy::read_stored<ResampleFile>(text, {}, [](const Json& v, const policy::Document& doc) { return read(v, &doc); });
}

OrderedJson ResampleFile::to_ordered_json() const {
  OrderedJson o = OrderedJson::object();
  o["spec_version"] = spec_version.text;
  o["kind"] = kind;
  o["name"] = name;
  o["design"] = dsp::resample_design_to_ordered_json(design);
  o["targets"] = OrderedJson::array();
  // Written even when empty, so the file always has "targets".
  for (auto t : targets) o["targets"].push_back(t);
  // An absent min_partition is written as an explicit null rather than omitted, unlike "origin"
  // above.
  o["min_partition"] = min_partition ? OrderedJson(*min_partition) : OrderedJson(nullptr);
  return o;
}

}  // namespace mirel::daemon::workspace
