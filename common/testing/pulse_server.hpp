#pragma once
// A private PulseAudio server for one test: its own folders (HOME and
// config in the test's folder; the runtime folder with the native socket a
// fresh private one with a short path), no default script, no real
// devices, null sinks as the test asks. Start-up waits for the server's
// readiness notice (at most kPulseStartLimit); the server is stopped by its
// process id when the fixture ends. While it lives, this process and the
// programs it starts find it through PULSE_SERVER.
//
// We may run as root here: the server then runs as root too, but in user
// mode (--system=false) without real-time scheduling or raised priority, on
// a socket inside a 0700 folder that only we can enter, so its anonymous
// access reaches no other user.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/short_dir.hpp"

namespace kestrune::testing {

inline constexpr auto kPulseStartLimit = std::chrono::seconds(10);

struct NullSink {
  std::string name;
  std::string args;  // further module arguments: "rate=44100 format=s16le channels=2"
  std::string description;
};

class PulseServer {
 public:
  // `folder` must be new or empty.
  // `server_args` are added to the server's command line
  // ("--disallow-module-loading": only the start-up script loads modules).
  PulseServer(const std::string& folder, std::vector<NullSink> sinks, std::vector<std::string> server_args = {})
      : folder_(folder) {
    if (!have_program("pulseaudio")) {
      error_ = "pulseaudio is not installed";
      return;
    }
    const std::string home = folder + "/home";
    run_shell("mkdir -p " + shell_quote(home));
    ::chmod(folder.c_str(), 0700);
    // The sockets need a short path, whatever the build folder's length, in
    // a folder only we can enter.
    runtime_ = std::make_unique<ShortTempDir>();
    const std::string runtime = runtime_->path().string();
    if (::chmod(runtime.c_str(), 0700) != 0) {
      error_ = "cannot make a private runtime folder for the sound server";
      return;
    }
    socket_ = runtime + "/native";

    std::string script = "load-module module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1\n";
    for (const auto& s : sinks) {
      script += "load-module module-null-sink sink_name=" + s.name;
      if (!s.args.empty()) script += " " + s.args;
      if (!s.description.empty()) script += " sink_properties=device.description=" + s.description;
      script += "\n";
    }
    if (!sinks.empty()) script += "set-default-sink " + sinks.front().name + "\n";
    const std::string script_path = folder + "/server.pa";
    write_file(script_path, script);
    write_file(folder + "/client.conf", "autospawn = no\n");

    const std::string notify_path = runtime + "/notify";
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    notify_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(notify_path.c_str());
    if (notify < 0 || ::bind(notify, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (notify >= 0) ::close(notify);
      error_ = "cannot make the readiness socket";
      return;
    }

    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--disallow-exit=no",
                                     "--log-target=stderr", "--log-level=error", "-F", script_path};
    argv.insert(argv.end(), server_args.begin(), server_args.end());
    server_ = Child::spawn(
        argv,
        {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + home + "/.config",
         "NOTIFY_SOCKET=" + notify_path, "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"},
        folder + "/server.log");
    if (!server_.running()) {
      ::close(notify);
      error_ = "pulseaudio could not be started";
      return;
    }
    const bool ready = wait_ready(notify);
    ::close(notify);
    if (!ready) {
      server_.stop();
      error_ = "pulseaudio did not become ready: " + read_file(folder + "/server.log");
      return;
    }
    point_here();
  }

  ~PulseServer() {
    server_.stop();
    if (pointed_) {
      restore("PULSE_SERVER", old_server_);
      restore("PULSE_CLIENTCONFIG", old_client_config_);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return error_.empty(); }
  // Why it is not running.
  const std::string& error() const { return error_; }
  std::string server() const { return "unix:" + socket_; }
  pid_t pid() const { return server_.pid(); }

  // Runs pactl against this server (at most 10 s); its exit code.
  int pactl(const std::string& args) const { return run_shell("timeout 10 pactl " + args + " >/dev/null 2>&1"); }
  // Its standard output, trimmed of the final newline; empty on failure.
  std::string pactl_output(const std::string& args) const {
    const std::string out = folder_ + "/pactl.out";
    if (run_shell("timeout 10 pactl " + args + " >" + shell_quote(out) + " 2>/dev/null") != 0) return {};
    std::string s = read_file(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string default_sink() const { return pactl_output("get-default-sink"); }

 private:
  bool wait_ready(int notify) {
    const auto deadline = std::chrono::steady_clock::now() + kPulseStartLimit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{notify, POLLIN, 0}, {server_.exit_fd(), POLLIN, 0}};
      const int n = ::poll(fds, server_.exit_fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0) return false;
      if (fds[1].revents) return false;  // it exited
      if (fds[0].revents & POLLIN) {
        char buf[256];
        const ssize_t got = ::recv(notify, buf, sizeof buf - 1, 0);
        if (got > 0 && std::string(buf, static_cast<std::size_t>(got)).find("READY=1") != std::string::npos) {
          return true;
        }
      }
    }
  }

  void point_here() {
    old_server_ = saved("PULSE_SERVER");
    old_client_config_ = saved("PULSE_CLIENTCONFIG");
    ::setenv("PULSE_SERVER", server().c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (folder_ + "/client.conf").c_str(), 1);
    pointed_ = true;
  }

  static std::optional<std::string> saved(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::string folder_;
  Child server_;
  std::unique_ptr<ShortTempDir> runtime_;  // removed after the server has stopped
  std::string socket_;
  std::string error_;
  std::optional<std::string> old_server_;
  std::optional<std::string> old_client_config_;
  bool pointed_ = false;
};

}  // namespace kestrune::testing
