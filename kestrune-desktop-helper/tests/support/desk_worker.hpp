#pragma once
// The scripted stand-in service and worker (tools/desk_worker_stub) run as a
// real root process on real sockets in a test installation, its lines
// collected as they come, and a fixture whose client trusts it: the client's
// own image is the one thing set by the test, standing where the installed
// application would, so the server checks look for the stand-in beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"
#include "support/installation.hpp"
#include "tools/desk_worker_stub/desk_worker_stub.hpp"

namespace kestrune::desktop_helper::testing {

inline constexpr auto kLineWait = std::chrono::seconds(15);
namespace stub = tools::desk_worker_stub;

// This system's processes and files, with the running image said to be `image`.
class ImageAt final : public platform::ProcessInspector {
 public:
  explicit ImageAt(std::filesystem::path image) : image_(std::move(image)) {}
  kestrune::Result<std::unique_ptr<platform::ProcessHandle>, platform::OsError> open(std::uint32_t pid) override {
    return platform::os_processes().open(pid);
  }
  platform::ProcessAccount current_account() override { return platform::os_processes().current_account(); }
  // The one answer that isn't passed on to os_processes; accounts, file identities and entry
  // states stay the system's real ones.
  kestrune::Result<std::string, platform::OsError> current_image() override { return image_.string(); }
  kestrune::Result<platform::FileIdentity, platform::OsError> identify(const std::filesystem::path& path) override {
    return platform::os_processes().identify(path);
  }
  kestrune::Result<platform::EntryStatus, platform::OsError> entry_status(const std::filesystem::path& path) override {
    return platform::os_processes().entry_status(path);
  }

 private:
  std::filesystem::path image_;
};

// The stand-in running, its lines collected as they come.
class Stub {
 public:
  Stub(const std::filesystem::path& image, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {image.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv, env);
    reader_ = std::thread([this] {
      // read_line returns an empty string at the end of output or when nothing arrives within its
      // bound, and either one ends the collection.
      for (std::string line = child_->read_line(); !line.empty(); line = child_->read_line()) {
        std::scoped_lock lock(mu_);
        lines_.push_back(line);
        changed_.notify_all();
      }
      // Setting the flag under the lock keeps a waiter from missing it between its check and its
      // sleep.
      std::scoped_lock lock(mu_);
      done_ = true;
      changed_.notify_all();
    });
    ready_ = wait_for([](const std::vector<std::string>& l) { return !l.empty(); }) && lines().front() == stub::kReady;
  }
  // The kill ends the output, which makes read_line return empty and lets the thread finish. The
  // join must come before child_ is destroyed, because the thread reads through it.
  ~Stub() {
    child_->kill();
    reader_.join();
  }

  bool ready() const { return ready_; }
  std::uint32_t pid() const { return child_->pid(); }

  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLineWait, [&] { return done(lines_) || done_; }) && done(lines_);
  }
  // Until the stand-in has ended; its last line.
  std::string end() {
    std::unique_lock lock(mu_);
    // When the bound passes first, the caller gets the last line collected so far.
    changed_.wait_for(lock, kLineWait, [&] { return done_; });
    return lines_.empty() ? "" : lines_.back();
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

  struct Received {
    long ms = 0;
    std::string json;
  };
  std::vector<Received> requests() {
    std::vector<Received> out;
    for (const auto& l : lines()) {
      if (!l.starts_with(stub::kRequestPrefix)) continue;
      const auto rest = l.substr(stub::kRequestPrefix.size());
      // Only the first space separates the two parts, so the JSON may hold spaces itself: after
      // the prefix, "120 {"a": 1}" gives ms 120 and json {"a": 1}.
      const auto space = rest.find(' ');
      out.push_back({std::stol(rest.substr(0, space)), rest.substr(space + 1)});
    }
    return out;
  }
  std::vector<std::string> request_texts() {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.json);
    return out;
  }

 private:
  std::unique_ptr<Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool done_ = false;
  bool ready_ = false;
};

inline std::size_t count_of(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) {
      GTEST_SKIP() << "needs root: the client trusts only a root service, and the stand-in must be one";
    }
  }

  std::unique_ptr<Stub> start(const std::vector<std::string>& args = {}, std::filesystem::path image = {}) {
    auto s = std::make_unique<Stub>(image.empty() ? inst_.service() : image, args, inst_.env());
    EXPECT_TRUE(s->ready()) << ::testing::PrintToString(s->lines());
    return s;
  }

  Result<pipe::Pipe> open_worker() { return DesktopHelperClient::open_worker(connections_); }
  Result<DesktopHelperClient> start_client(std::optional<Request> initial) {
    KR_TRY(pipe::Pipe worker, open_worker());
    return DesktopHelperClient::start_capture(std::move(worker), std::move(initial));
  }

  // The declaration order matters: the pipes and app_ take their paths from inst_, and
  // connections_ is built from both, so inst_ has to come first.
  Installation inst_{KESTRUNE_DESK_WORKER_STUB, KESTRUNE_DESK_WORKER_STUB};
  std::unique_ptr<platform::PipeSystem> pipes_ = platform::unix_pipes(inst_.service_dir());
  ImageAt app_{inst_.app()};
  client::Connections connections_{*pipes_, security::System{app_, std::nullopt}};
};

}  // namespace kestrune::desktop_helper::testing
