// Files for tests that touch the disk: a folder of the running test's own,
// and whole-file reads and writes in binary.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::test {

// "<temp>/mirel-<tag>-<pid>-<test name>", with whatever an earlier run left
// there removed. The folder itself is not made; the test removes it when done.
inline std::filesystem::path fresh_test_dir(std::string_view tag) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("mirel-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
       testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The names of the entries of a folder, in byte order.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces the file with `s`.
inline void spit(const std::filesystem::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace mirel::test
