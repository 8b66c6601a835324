#pragma once
// xclip as the other clipboard client of a test: offering bytes under one
// target (it serves them until another client takes the selection, then
// exits) and reading a target once, each bounded in time.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/testing/child.hpp"

namespace kestrune::testing {

inline constexpr std::string_view kXclipMissing = "xclip is not installed (scripts/setup installs it)";

class Xclip {
 public:
  explicit Xclip(std::string display) : display_(std::move(display)) {
    char tmpl[] = "/tmp/kestrune-xclip-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~Xclip() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Xclip(const Xclip&) = delete;
  Xclip& operator=(const Xclip&) = delete;

  static bool installed() {
    const char* path = ::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
      if (!d.empty() && ::access((d + "/xclip").c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  // xclip owning CLIPBOARD with `bytes` as `target`, in the foreground.
  Child offer(std::string_view target, std::string_view bytes) {
    const std::string file = dir_ + "/in-" + std::to_string(++serial_);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return Child::spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", std::string(target), "-i", file},
                        {"DISPLAY=" + display_}, dir_ + "/offer.log");
  }

  // What `xclip -o -t target` wrote; none when it failed or outlived `limit`.
  std::optional<std::string> read(std::string_view target,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    const std::string out = dir_ + "/out-" + std::to_string(++serial_);
    Child c = Child::spawn({"/bin/sh", "-c", "exec xclip -selection clipboard -o -t \"$1\" > \"$2\"", "sh",
                            std::string(target), out},
                           {"DISPLAY=" + display_}, dir_ + "/read.log");
    if (!c.wait_exit(limit) || c.exit_code() != 0) return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string display_;
  std::string dir_;
  int serial_ = 0;
};

}  // namespace kestrune::testing
