/*
 * Passes the command line, argv[0] included, to program_main and returns its result.
 */
#include <string>
#include <vector>

#include "kestrune-render/win/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kestrune::render::win::program_main(args);
}
