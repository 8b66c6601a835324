#pragma once
// A fresh folder with a short path under the system's temporary folder,
// removed at the end: Unix socket paths inside it must fit a socket address,
// which the build tree's deep paths may not.

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::testing {

class ShortTempDir {
 public:
  ShortTempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kr" + std::to_string(rd() % 1000000000u));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ShortTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ShortTempDir(const ShortTempDir&) = delete;
  ShortTempDir& operator=(const ShortTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrune::testing
