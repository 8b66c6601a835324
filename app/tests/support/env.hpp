#pragma once
// An environment made of a map, and a fresh folder per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::testing {

inline core::fs::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// <build>/test-scratch/app/<suite>.<test>, emptied first (the same name in a
// death-test child, which must not empty it again).
inline std::filesystem::path test_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto p = std::filesystem::path(KESTRUNE_BINARY_DIR) / "test-scratch" / "app" /
           (std::string(info->test_suite_name()) + "." + info->name());
  if (!::testing::internal::InDeathTestChild()) std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

}  // namespace kestrune::app::testing
