// Where the workspace folder comes from: the environment variable that names
// it, and the folder name used under the home folder otherwise.
#pragma once

#include <string_view>

namespace mirel::daemon::workspace {

inline constexpr std::string_view kHomeVariable = "ORVEK_MIREL_HOME";
inline constexpr std::string_view kDefaultFolderName = "OrvekMirel";

}  // namespace mirel::daemon::workspace
