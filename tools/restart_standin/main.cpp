// Stands in for systemctl and busctl. Each call appends its arguments, one
// line joined by spaces, to the file KESTRUNE_RESTART_STANDIN_LOG names.
// A CanReboot call prints KESTRUNE_RESTART_STANDIN_CANREBOOT (else
// `s "yes"`); any other call succeeds quietly, or, when
// KESTRUNE_RESTART_STANDIN_FAIL is set, prints it to standard error and
// exits with status 1.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  if (const char* log = std::getenv("KESTRUNE_RESTART_STANDIN_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app);
    out << line << '\n';
    if (!out) return 2;
  }
  if (argc > 1 && std::string_view(argv[argc - 1]) == "CanReboot") {
    const char* answer = std::getenv("KESTRUNE_RESTART_STANDIN_CANREBOOT");
    std::printf("%s\n", answer ? answer : "s \"yes\"");
    return 0;
  }
  if (const char* fail = std::getenv("KESTRUNE_RESTART_STANDIN_FAIL"); fail && *fail) {
    std::fprintf(stderr, "%s\n", fail);
    return 1;
  }
  return 0;
}
