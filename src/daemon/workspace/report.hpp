// The outcome of loading the workspace folder, kept for the status reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy/jsonio.hpp"

namespace mirel::daemon::workspace {

struct RestoreReport {
  std::uint64_t graphs = 0;    // graphs merged that reference no coefficient set
  std::uint64_t broken = 0;    // graphs merged that reference missing coefficient sets
  std::uint64_t resample = 0;  // resample design files read and accepted
  std::uint64_t added = 0;     // graphs and designs new to this process
  std::vector<std::string> problems;

  bool operator==(const RestoreReport&) const = default;
  // {"added", "broken", "graphs", "problems", "resample"}.
  policy::Json to_json() const;
};

}  // namespace mirel::daemon::workspace
