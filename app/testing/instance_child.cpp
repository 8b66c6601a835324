// A first instance for the single-instance tests: takes the instance lock as
// start-up does, says what it became on standard output, and as the first
// instance reports each show request until it has seen the number asked for
// or 10 s pass.
//
//   kestrune-instance-child [shows]    (shows: default 1)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace kestrune::app;
  using Wait = kestrune::platform::instance::ShowListener::Wait;
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 1;
  constexpr auto kLimit = std::chrono::seconds(10);

  SingleInstance instance = decide_instance();
  switch (instance.role) {
    case InstanceRole::Second: std::puts("child: second"); break;
    case InstanceRole::Unprotected: std::puts("child: unprotected"); break;
    case InstanceRole::First:
      std::puts(instance.show.listening() ? "child: first listening" : "child: first not listening");
      break;
  }
  std::fflush(stdout);
  if (instance.role != InstanceRole::First || !instance.show.listening()) return 0;

  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (int seen = 0; seen < wanted;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || instance.show.wait(left) != Wait::Show) {
      std::puts("child: no show");
      std::fflush(stdout);
      return 1;
    }
    ++seen;
    std::puts("child: show");
    std::fflush(stdout);
  }
  return 0;
}
