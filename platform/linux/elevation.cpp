#include <unistd.h>

#include <system_error>

#include "platform/elevation.hpp"

namespace kestrune::platform::elevation {
namespace {

class LinuxElevation final : public Elevation {
 public:
  bool is_elevated() override { return ::geteuid() == 0; }

  std::optional<std::filesystem::path> executable_path() override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }

  // There is no consent prompt to raise a desktop program to root, and
  // running the whole interface as root would be wrong anyway.
  Relaunch relaunch_as_admin(const std::filesystem::path&, const std::optional<std::string>&) override {
    return Relaunch::Declined;
  }
};

}  // namespace

Elevation& os_elevation() {
  // Never destroyed: a probe thread still running while the process exits
  // may ask it after the static objects are gone.
  static LinuxElevation* const e = new LinuxElevation;
  return *e;
}

}  // namespace kestrune::platform::elevation
