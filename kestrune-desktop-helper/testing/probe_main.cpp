// A stand-in for either end of the trust checks, for tests that copy it into
// an installation folder as `kestrune-service` or `kestrune`:
//
//   wait                       prints "ready", then lives until its input closes
//   install-dir                prints the installation folder, or "error: " and the text
//   verify-client PID [S [P]]  the client check (S: expected session, P: expected pid; "-" for none)
//   verify-server PID          the server check
//   serve                      the service pipe and one worker pipe, both served here: each
//                              verified client gets the Endpoint, then its requests are
//                              answered by the reply table ("dropped: ", "worker: " lines tell why
//                              a connection ended)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/reply_table.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "platform/files.hpp"
#include "platform/signals.hpp"

namespace {

namespace dh = kestrune::desktop_helper;
using namespace std::chrono_literals;

// The pause between two polls for a client; a full kClientWait is about 800 of them.
constexpr auto kAcceptPoll = 25ms;
constexpr auto kClientWait = 20s;
// Applies to each frame anew, so a client may stay as long as it never goes silent for 5 s.
constexpr auto kRequestWait = 5s;

void say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  // Stdout into a pipe is block-buffered, so without the flush a test waiting for "ready" would
  // not see it while the probe runs.
  std::fflush(stdout);
}

// Returns the exit code of a failed run, so callers can print and leave in one statement.
int report(const dh::Error& e) {
  say("error: " + e.to_string());
  return 1;
}

// A missing argument and "-" both give nullopt, which the client check gets as no expectation.
std::optional<std::uint32_t> number(const char* s) {
  if (s == nullptr || std::string(s) == "-") return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
}

// Appends 32 random hex digits to the prefix, four parts of eight, so that each run serves a
// worker pipe of its own.
std::string worker_name() {
  std::random_device rd;
  std::string digits;
  for (int i = 0; i < 4; ++i) {
    // Eight digits and the terminating zero.
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
    digits += part;
  }
  return std::string(dh::pipe::kWorkerPipePrefix) + digits;
}

// Waits for a client on `instance`, at most kClientWait.
bool await_client(kestrune::platform::PipeHandle& instance) {
  const auto until = std::chrono::steady_clock::now() + kClientWait;
  while (std::chrono::steady_clock::now() < until) {
    auto c = dh::pipe::poll_connect(instance);
    if (!c) {
      // Every false return has printed its reason, so callers just exit with 1.
      report(c.error());
      return false;
    }
    if (c.value()) return true;
    std::this_thread::sleep_for(kAcceptPoll);
  }
  say("error: no client");
  return false;
}

// Answers requests until a read, a check, a write or the table ends the connection, and prints
// which one it was.
void serve_requests(kestrune::platform::PipeHandle& pipe) {
  dh::ConnectionMode mode = dh::ConnectionMode::Fresh;
  bool capturing = false;
  for (;;) {
    auto request = dh::pipe::read_frame<dh::Request>(pipe, kRequestWait);
    if (!request) return say("worker: " + request.error().to_string());
    // Checked before the table is asked, so an invalid request neither gets a reply nor changes
    // the mode.
    if (!request->is_valid()) return say("worker: invalid " + std::string(request->op()));
    const dh::ReplyRule rule = dh::reply_rule(mode, request.value());
    std::optional<dh::Reply> reply;
    switch (rule.answer) {
      case dh::Answer::StartOutcome:
        capturing = true;
        reply = dh::Reply::Ok{};
        break;
      case dh::Answer::Ok: reply = dh::Reply::Ok{}; break;
      case dh::Answer::StateOrOk:
        // Once a start has been answered, this stays true for the connection: the same request
        // that got Ok before it now gets State.
        if (capturing) {
          reply = dh::Reply::State{0, 1, 0, true};
        } else {
          reply = dh::Reply::Ok{};
        }
        break;
      case dh::Answer::None: break;
      case dh::Answer::End: return say("worker: ended by " + std::string(request->op()));
    }
    if (reply) {
      if (auto w = dh::pipe::write_frame(pipe, *reply); !w) return say("worker: " + w.error().to_string());
    }
    // Reached also when no reply was due, so an unanswered request still moves the mode on.
    mode = rule.next;
  }
}

// Loops only while service clients fail the check; the first one that passes leads to a single
// worker connection, and the run ends with it.
int serve(const dh::security::System& system) {
  auto pipes = kestrune::platform::unix_pipes(dh::pipe::service_folder());
  auto listening = dh::pipe::create_instance(*pipes, dh::pipe::kServicePipe, true);
  if (!listening) return report(listening.error());
  const std::string name = worker_name();
  auto worker = dh::pipe::create_instance(*pipes, name, true);
  if (!worker) return report(worker.error());
  // Printed only once both pipes exist, so a test may connect as soon as it reads this.
  say("ready");
  for (;;) {
    if (!await_client(**listening)) return 1;
    // The connected instance is moved out and a new one put in its place before the client is
    // checked, so the service pipe keeps listening. A dropped client's pipe closes when `served`
    // goes out of scope at `continue`.
    dh::pipe::Pipe served = std::move(listening).value();
    listening = dh::pipe::create_instance(*pipes, dh::pipe::kServicePipe, false);
    if (!listening) return report(listening.error());
    auto pid = dh::pipe::client_pid(*served);
    if (!pid) return report(pid.error());
    auto client = dh::security::verify_client(system, pid.value(), std::nullopt, std::nullopt);
    if (!client) {
      say("dropped: " + client.error().to_string());
      continue;
    }
    auto session = dh::security::process_session(**client);
    if (!session) return report(session.error());
    // This process serves the worker pipe too, so its own pid is the one the client must find
    // behind that name.
    const auto own_pid = static_cast<std::uint32_t>(kestrune::platform::current_pid());
    if (auto w = dh::pipe::write_frame(*served, dh::Reply{dh::Reply::Endpoint{name, own_pid}}); !w) {
      return report(w.error());
    }
    served.reset();
    if (!await_client(**worker)) return 1;
    auto worker_pid = dh::pipe::client_pid(**worker);
    if (!worker_pid) return report(worker_pid.error());
    // The worker's client must be the process that was given the Endpoint: same pid, same session.
    auto app = dh::security::verify_client(system, worker_pid.value(), session.value(), pid.value());
    if (!app) {
      say("worker dropped: " + app.error().to_string());
      return 0;
    }
    serve_requests(**worker);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe the client has closed then comes back as an error that can be printed,
  // instead of killing the process.
  kestrune::platform::ignore_sigpipe();
  const std::string mode = argc > 1 ? argv[1] : "";
  const dh::security::System system = dh::security::system_from_env();
  if (mode == "wait") {
    say("ready");
    // Input is read and discarded; only its end matters, so the test stops the probe by closing
    // it.
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
  }
  if (mode == "install-dir") {
    auto dir = dh::security::install_dir(system);
    if (!dir) return report(dir.error());
    say(dir->string());
    return 0;
  }
  // Without a PID this falls through to the usage text and exit code 2, distinct from the 1 of a
  // failed check.
  if (mode == "verify-client" && argc > 2) {
    auto r = dh::security::verify_client(system, *number(argv[2]), number(argc > 3 ? argv[3] : nullptr),
                                         number(argc > 4 ? argv[4] : nullptr));
    if (!r) return report(r.error());
    say("ok");
    return 0;
  }
  if (mode == "verify-server" && argc > 2) {
    auto r = dh::security::verify_server(system, *number(argv[2]));
    if (!r) return report(r.error());
    say("ok");
    return 0;
  }
  if (mode == "serve") return serve(system);
  say("usage: wait | install-dir | verify-client PID [SESSION [PID]] | verify-server PID | serve");
  return 2;
}
