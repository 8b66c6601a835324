// kestrune-relay-standin: the test relay on a loopback UDP port.
//
//   kestrune-relay-standin [--listen 127.0.0.1:PORT | --port PORT] [--script FILE]
//                          [--run-ms N] [--lab-addresses] [--SETTING [VALUE...]]...
//
// --lab-addresses also allows the NAT lab's public range (203.0.113.0/24,
// only ever inside the lab's own network namespaces) for listening and sending.
//
// Every other --SETTING is one script line ("--drop-first 2 connect" is the
// line "drop-first 2 connect"), applied after the script file. Prints
// "listening ADDRESS:PORT" once bound, runs until SIGINT / SIGTERM (or for
// --run-ms), then prints its counters.

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/script_lines/script_lines.hpp"
#include "tools/relay_standin/addresses.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::tools::relay_standin;
namespace script_lines = kestrune::tools::script_lines;

constexpr std::string_view kUsage =
    "usage: kestrune-relay-standin [--listen 127.0.0.1:PORT | --port PORT] [--script FILE] [--run-ms N] "
    "[--lab-addresses] [--SETTING [VALUE...]]...";
constexpr std::string_view kListening = "listening ";

// A signal handler may portably write only a few kinds of object, and volatile sig_atomic_t is
// one. The handler just sets it; main() notices on its next poll.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

int fail(const std::string& message) {
  std::cerr << "kestrune-relay-standin: " << message << "\n" << kUsage << "\n";
  return 2;
}

}  // namespace

// Exits with 0 after a normal run or --help, and with 2 through fail() for a bad argument, script
// or relay setup.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string script_file;
  std::string extra_lines;
  long run_ms = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not see it again. At the end
    // of the list it returns nullopt and leaves i alone. It does not look for a leading "--":
    // "--script --run-ms" takes "--run-ms" as the file name.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n";
      return 0;
    }
    if (a == "--lab-addresses") {
      // Set while arguments are parsed, so it is in force before the relay is created, wherever
      // the flag stands on the command line.
      allow_lab_addresses();
    } else if (a == "--listen") {
      const auto v = value();
      const auto ep = v ? platform::IpEndpoint::parse(*v) : std::nullopt;
      if (!ep) return fail("--listen needs ADDRESS:PORT");
      options.listen = *ep;
    } else if (a == "--port") {
      const auto v = value();
      const auto ep = v ? platform::IpEndpoint::parse("127.0.0.1:" + *v) : std::nullopt;
      if (!ep) return fail("--port needs a number");
      options.listen = *ep;
    } else if (a == "--script") {
      const auto v = value();
      if (!v) return fail("--script needs a file");
      script_file = *v;
    } else if (a == "--run-ms") {
      const auto v = value();
      // std::stol throws on text without a number and on overflow. Those cases and a missing value
      // become -1, which the check below refuses along with negative input.
      try {
        run_ms = v ? std::stol(*v) : -1;
      } catch (...) {
        run_ms = -1;
      }
      if (run_ms < 0) return fail("--run-ms needs a number");
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      extra_lines += script_lines::flag_line(args, i) + "\n";
    } else {
      return fail("unexpected argument `" + a + "`");
    }
  }

  auto script = script_lines::program_script<Script>(
      script_file, extra_lines, [](std::string_view text, Script base) { return parse_script(text, std::move(base)); });
  if (!script) return fail(script.error());
  options.script = std::move(script).value();

  auto relay = RelayStandin::create(options);
  if (!relay) return fail(relay.error());
  // Handlers go in before the "listening" line is printed, so a caller that signals as soon as it
  // reads that line still gets the counters.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  (*relay)->start();
  // std::endl flushes, so a parent process reading a pipe sees the line at once.
  std::cout << kListening << (*relay)->endpoint().to_string() << std::endl;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  // A run_ms of 0 ignores the deadline and waits for a signal. Otherwise the time is checked
  // between 20 ms sleeps, so a run of 50 ms ends at about 60 ms.
  while (!g_stop && (run_ms == 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*relay)->stop();
  const Counters c = (*relay)->counters();
  std::cout << "received " << c.received << " undecodable " << c.undecodable << " dropped " << c.dropped
            << " registered " << c.registered << " challenges " << c.challenges << " keepalives " << c.keepalives
            << " incomings " << c.incomings << " peer_founds " << c.peer_founds << " relayed " << c.relayed
            << " errors " << c.errors << " expired " << c.expired << " refused " << c.refused_sends << std::endl;
  return 0;
}
