// The format version of graph documents and the rule that decides whether
// this daemon can read a document of a given version.
#include "daemon/graph/graph.hpp"

#include <ostream>

namespace mirel::daemon::graph {

namespace {

// One piece of "X.Y.Z": an optional '+', then one or more ASCII digits whose
// value fits in 32 bits. Parsed by hand: the library converters accept
// blanks and minus signs that the format does not.
std::optional<std::uint32_t> parse_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::array<std::uint32_t, 3>> SpecVersion::parts() const {
  std::array<std::uint32_t, 3> out{};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    // The third piece must run to the end; a fourth piece (even an empty one
    // after a trailing full stop) makes the text ill-formed.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto piece = parse_piece(rest.substr(0, dot));
    if (!piece) return std::nullopt;
    out[i] = *piece;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return out;
}

bool SpecVersion::readable_by(const SpecVersion& daemon) const {
  const auto doc = parts();
  const auto own = daemon.parts();
  if (!doc || !own) return false;
  if ((*doc)[0] != (*own)[0]) return false;
  if ((*doc)[1] == (*own)[1]) return (*doc)[2] <= (*own)[2];
  return (*doc)[1] < (*own)[1];
}

std::ostream& operator<<(std::ostream& os, const SpecVersion& v) { return os << v.text; }

}  // namespace mirel::daemon::graph
