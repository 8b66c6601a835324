// Owns one child for the kill-on-close tests: starts the program given
// through spawn_owned, prints its pid, and waits to be killed.
//
//   kestrune-child-owner [--from-ended-thread] program [args...]
//
// With --from-ended-thread the start runs on a thread that has ended before
// the pid is printed (the line "thread ended" follows the pid).

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/process/owned_child.hpp"

int main(int argc, char** argv) {
  namespace process = kestrune::app::process;
  int first = 1;
  const bool from_thread = argc > 1 && std::string(argv[1]) == "--from-ended-thread";
  if (from_thread) ++first;
  if (argc <= first) return 2;
  kestrune::platform::SpawnSpec command;
  command.program = argv[first];
  for (int i = first + 1; i < argc; ++i) command.args.emplace_back(argv[i]);

  std::optional<kestrune::platform::ChildRecord> child;
  if (from_thread) {
    std::thread([&] { child = process::spawn_owned(command); }).join();
  } else {
    child = process::spawn_owned(command);
  }
  if (!child) return 3;
  std::printf("%u\n", child->process->id());
  if (from_thread) std::printf("thread ended\n");
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
