#pragma once
// A real login bash on a real pty for the terminal tests: started through a
// job of the test's own, its output collected until a marker shows up, every
// wait bounded. The marker trick: the test types `echo M$((6*7))K` and waits
// for "M42K", which the echo of the typed line itself never holds.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrune-core/terminal/pty_session.hpp"
#include "platform/process.hpp"

namespace kestrune::core::terminal::testing {

using namespace std::chrono_literals;

// The tools the terminal tests drive are part of the test machine: a missing
// one fails with its name.
inline std::string require_tool(std::string_view name) {
  auto found = platform::find_program(name, "/usr/local/bin:/usr/bin:/bin");
  if (!found) ADD_FAILURE() << "the test machine lacks " << name;
  return found ? *found : std::string(name);
}

// Threads of this process whose name starts with "term-".
inline int terminal_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("term-")) ++n;
  }
  return n;
}

// Bash as the account's shell and HOME where the test says.
inline pty::ShellSources bash_sources(const std::string& home) {
  auto s = pty::process_shell_sources();
  s.account_shell = require_tool("bash");
  std::erase_if(s.environment, [](const std::string& e) { return e.starts_with("HOME="); });
  s.environment.push_back("HOME=" + home);
  return s;
}

class ShellRig {
 public:
  ShellRig() {
    auto j = platform::os_child_processes().create_job();
    EXPECT_TRUE(j.ok());
    if (j) job_ = std::move(j).value();
    deps.start = [this](const platform::SpawnSpec& s) { return job_->spawn(s); };
  }
  ~ShellRig() {
    session.reset();
    wait_threads_gone(5s);
  }

  bool start(const pty::ShellCommand& command, std::uint16_t cols, std::uint16_t rows) {
    auto made = pty::spawn_shell(command, cols, rows, wake, deps);
    if (!made) {
      ADD_FAILURE() << made.error();
      return false;
    }
    session = std::move(made).value();
    shared = session->shared();
    return true;
  }

  void type(std::string_view text) { EXPECT_TRUE(session->send_input(Bytes(text.begin(), text.end()))); }

  // Takes output until `needle` is in it or `limit` passes.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Bytes block;
      switch (session->try_take_output(block)) {
        case pty::OutputTake::Block:
          blocks.push_back(block.size());
          out.append(block.begin(), block.end());
          break;
        case pty::OutputTake::Empty:
          std::this_thread::sleep_for(2ms);
          break;
        case pty::OutputTake::Ended:
          return out.find(needle) != std::string::npos;
      }
    }
    return true;
  }

  // Runs `command` and answers what it printed (from the end of the typed
  // line to the marker).
  std::string run(std::string_view command, std::chrono::milliseconds limit = 10s) {
    out.clear();
    type(std::string(command) + "; echo M$((6*7))K\n");
    EXPECT_TRUE(read_until("M42K", limit)) << "no marker after " << command << "; got: " << out;
    auto end = out.rfind("M42K");
    auto start = out.rfind("M$((6*7))K", end);
    start = start == std::string::npos ? 0 : out.find("\r\n", start);
    start = start == std::string::npos ? 0 : start + 2;
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  std::optional<std::string> wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = session->exit_text()) return text;
      Bytes drop;
      (void)session->try_take_output(drop);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  bool wait_threads_gone(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((!shared || shared->threads.load() == 0) && terminal_threads() == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<runtime::Notify> wake = std::make_shared<runtime::Notify>();
  pty::SpawnDeps deps;
  std::unique_ptr<pty::PtySession> session;
  std::shared_ptr<pty::ShellShared> shared;
  std::string out;
  std::vector<std::size_t> blocks;

 private:
  std::unique_ptr<platform::ProcessJob> job_;
};

}  // namespace kestrune::core::terminal::testing
