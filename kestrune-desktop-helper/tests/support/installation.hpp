#pragma once
// A test installation under /tmp: <root>/pf/Kestrune holding copies of real
// programs as `kestrune-service` and `kestrune`, everything root's and
// closed to others, and a service folder <root>/run for the sockets.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace kestrune::desktop_helper::testing {

struct Outcome {
  std::string out;
  int code = 0;
};

class Installation {
 public:
  Installation(const std::string& service_image, const std::string& app_image) {
    // Open to others for reading, so a child of another account can run from it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(folder());
    place(service_image, service());
    place(app_image, app());
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path program_files() const { return dir_.path() / "pf"; }
  std::filesystem::path folder() const { return program_files() / "Kestrune"; }
  std::filesystem::path service() const { return folder() / "kestrune-service"; }
  std::filesystem::path app() const { return folder() / "kestrune"; }
  std::filesystem::path service_dir() const { return dir_.path() / "run"; }

  // The environment a child of this installation gets.
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> e = {"KESTRUNE_PROGRAM_FILES=" + program_files().string(),
                                  "KESTRUNE_SERVICE_DIR=" + service_dir().string()};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  // A copy of a program, root's, 0755.
  static void place(const std::string& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
  }

 private:
  TempDir dir_;
};

// Runs a program to its end and takes everything it printed.
inline Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::optional<uid_t> uid = std::nullopt) {
  Child child(argv, env, uid);
  child.close_input();
  Outcome o;
  o.out = child.read_all();
  o.code = child.wait();
  return o;
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace kestrune::desktop_helper::testing
