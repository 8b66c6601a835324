#pragma once
// Administrator rights of the running process: whether it has them, and a
// relaunch of the program that asks the user for them.
//
// On Linux "elevated" is an effective uid of 0, and the relaunch never
// prompts: it answers Declined, so the program goes on unelevated in the
// same process.

#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::platform::elevation {

enum class Relaunch : unsigned char {
  Started,   // the elevated copy runs; this process should end
  Declined,  // refused, failed or not offered: carry on here
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool is_elevated() = 0;
  // The running executable's full path; nothing when it cannot be found.
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  // Starts `executable` with administrator rights and the joined, quoted
  // `parameters` (nothing: no parameters at all).
  virtual Relaunch relaunch_as_admin(const std::filesystem::path& executable,
                                     const std::optional<std::string>& parameters) = 0;
};

// The machine's own.
Elevation& os_elevation();

}  // namespace kestrune::platform::elevation
