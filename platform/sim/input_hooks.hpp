#pragma once
// Scripted hooks: a test feeds key and mouse records, each runs through the
// procedures of the pumping hook thread on that thread, and what they pass
// reaches "the desktop", which is recorded. Without a hook of that kind
// installed a record reaches the desktop directly.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/input_hooks.hpp"

namespace kestrune::platform::sim {

class SimHooks final : public hooks::HookSystem {
 public:
  std::unique_ptr<hooks::HookThread> open_thread() override;
  bool post_quit(std::uint32_t thread_id) override;
  std::uint32_t current_thread_id() override;

  // The next installs fail with the text (none: succeed).
  void fail_keyboard(std::optional<std::string> text);
  void fail_mouse(std::optional<std::string> text);
  // While held, install_keyboard waits (the hook thread has not got far yet).
  void hold_installs(bool held);

  // Runs the record through the installed procedure on the hook thread and
  // answers its verdict; a record no procedure sees passes. Bounded: a hook
  // thread that does not answer in 5 s fails the feed (none).
  std::optional<hooks::Verdict> key(hooks::KeyboardRecord record);
  std::optional<hooks::Verdict> mouse(hooks::MouseRecord record);

  std::vector<hooks::KeyboardRecord> desktop_keys();
  std::vector<hooks::MouseRecord> desktop_mouse();
  void clear_desktop();

  int threads_opened();
  int quits_posted();
  // Until a thread pumps with a keyboard hook (true) or the limit passes.
  bool wait_pumping(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  bool pumping();
  // Threads pumping now.
  int pumps();

 private:
  friend class SimHookThread;
  struct Job {
    std::function<hooks::Verdict()> run;
    std::optional<hooks::Verdict> verdict;
    bool done = false;
  };
  std::optional<hooks::Verdict> feed(
      bool keyboard, std::function<hooks::Verdict(const hooks::KeyboardProc*, const hooks::MouseProc*)> body);
  // Under mu_: the newest pump with a hook of that kind.
  std::optional<std::uint32_t> target(bool keyboard);

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t next_id_ = 1000;
  std::optional<std::string> fail_keyboard_;
  std::optional<std::string> fail_mouse_;
  bool hold_installs_ = false;
  int threads_opened_ = 0;
  int quits_posted_ = 0;
  std::set<std::uint32_t> live_;     // opened threads not yet ended
  std::set<std::uint32_t> quit_;     // quits posted, not yet seen
  // The pumping threads in the order they began; records go to the newest,
  // whose procedures come first as the system's hook chain would have it.
  struct Pump {
    const hooks::KeyboardProc* keyboard = nullptr;
    const hooks::MouseProc* mouse = nullptr;
    std::deque<std::shared_ptr<Job>> jobs;
  };
  std::map<std::uint32_t, Pump> pumps_;
  std::vector<std::uint32_t> pump_order_;
  std::vector<hooks::KeyboardRecord> desktop_keys_;
  std::vector<hooks::MouseRecord> desktop_mouse_;
};

}  // namespace kestrune::platform::sim
