#pragma once
// Running outside programs from tests through the shell, bounded by
// timeout(1), with their output in files.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::testing {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The command's exit code (the shell's status carries it in its second byte).
inline int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1) return -1;
  return (status >> 8) & 0xFF;
}

inline bool have_program(const std::string& name) {
  return run_shell("command -v " + name + " >/dev/null 2>&1") == 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A fresh folder under the build tree for one test's files.
inline std::string scratch_dir(const std::string& name) {
  std::string dir = std::string(KESTRUNE_BINARY_DIR) + "/test-scratch/" + name;
  run_shell("rm -rf " + shell_quote(dir) + " && mkdir -p " + shell_quote(dir));
  return dir;
}

}  // namespace kestrune::testing
