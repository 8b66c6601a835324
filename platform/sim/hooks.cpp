/*
 * Plays the system side of input hooks: records fed by a test run on the thread that pumps, and
 * those that pass land in the desktop lists. feed queues a job for the newest pump with the wanted
 * hook, wakes it through cv_ and waits, while pump runs the job and stores its verdict. A thread
 * calls open_thread, installs at least one hook, then calls pump, which lasts until post_quit. The
 * shared state sits in SimHooks under mu_.
 */
#include "platform/sim/input_hooks.hpp"

#include <memory>
#include <utility>

namespace kestrune::platform::sim {

namespace {
thread_local std::uint32_t sim_hook_thread_id = 0;
}  // namespace

class SimHookThread final : public hooks::HookThread {
 public:
  SimHookThread(SimHooks& owner, std::uint32_t id) : owner_(owner), id_(id) {}
  // remove takes mu_ itself, so it runs before the lock here. Once the id leaves live_, post_quit
  // answers false for it.
  ~SimHookThread() override {
    remove();
    std::scoped_lock hold(owner_.mu_);
    owner_.live_.erase(id_);
  }

  Result<void, std::string> install_keyboard(hooks::KeyboardProc proc) override {
    std::unique_lock hold(owner_.mu_);
    // Blocks while hold_installs(true) is in force; install_mouse has no such wait.
    owner_.cv_.wait(hold, [&] { return !owner_.hold_installs_; });
    if (owner_.fail_keyboard_) return err(*owner_.fail_keyboard_);
    keyboard_ = std::move(proc);
    return {};
  }
  Result<void, std::string> install_mouse(hooks::MouseProc proc) override {
    std::scoped_lock hold(owner_.mu_);
    if (owner_.fail_mouse_) return err(*owner_.fail_mouse_);
    mouse_ = std::move(proc);
    return {};
  }
  Result<void, std::string> pump() override {
    std::unique_lock hold(owner_.mu_);
    if (!keyboard_ && !mouse_) return err(std::string("no hook installed"));
    auto& slot = owner_.pumps_[id_];
    // These point at members of this object, so they are good only until end_pump drops the slot.
    slot.keyboard = keyboard_ ? &keyboard_ : nullptr;
    slot.mouse = mouse_ ? &mouse_ : nullptr;
    owner_.pump_order_.push_back(id_);
    owner_.cv_.notify_all();
    for (;;) {
      owner_.cv_.wait(hold, [&] { return owner_.quit_.contains(id_) || !owner_.pumps_[id_].jobs.empty(); });
      // Quit comes before the queue, so jobs still waiting are left to end_pump. A quit posted
      // before pump began is kept in quit_ and ends the loop here on the first pass.
      if (owner_.quit_.contains(id_)) {
        owner_.quit_.erase(id_);
        break;
      }
      auto& jobs = owner_.pumps_[id_].jobs;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // The procedure runs unlocked so that other threads can use SimHooks and queue jobs
      // meanwhile, which is why the job was first moved out of the queue.
      hold.unlock();
      auto verdict = job->run();
      hold.lock();
      job->verdict = verdict;
      job->done = true;
      owner_.cv_.notify_all();
    }
    end_pump();
    return {};
  }
  void remove() override {
    std::scoped_lock hold(owner_.mu_);
    if (owner_.pumps_.contains(id_)) end_pump();
    keyboard_ = nullptr;
    mouse_ = nullptr;
  }

 private:
  // Under mu_: records still queued were meant for hooks that are gone; they pass.
  void end_pump() {
    auto it = owner_.pumps_.find(id_);
    if (it == owner_.pumps_.end()) return;
    for (auto& job : it->second.jobs) job->done = true;
    owner_.pumps_.erase(it);
    // Must go together with the slot: target looks up the ids in pump_order_ with at, which throws
    // on a missing one.
    std::erase(owner_.pump_order_, id_);
    owner_.cv_.notify_all();
  }

  SimHooks& owner_;
  std::uint32_t id_;
  hooks::KeyboardProc keyboard_;
  hooks::MouseProc mouse_;
};

std::unique_ptr<hooks::HookThread> SimHooks::open_thread() {
  // Fetched before locking, since current_thread_id may take mu_ itself.
  const auto id = current_thread_id();
  std::scoped_lock hold(mu_);
  ++threads_opened_;
  live_.insert(id);
  return std::make_unique<SimHookThread>(*this, id);
}

bool SimHooks::post_quit(std::uint32_t thread_id) {
  std::scoped_lock hold(mu_);
  ++quits_posted_;
  if (!live_.contains(thread_id)) return false;
  quit_.insert(thread_id);
  cv_.notify_all();
  return true;
}

std::uint32_t SimHooks::current_thread_id() {
  if (sim_hook_thread_id == 0) {
    std::scoped_lock hold(mu_);
    sim_hook_thread_id = next_id_++;
  }
  return sim_hook_thread_id;
}

void SimHooks::fail_keyboard(std::optional<std::string> text) {
  std::scoped_lock hold(mu_);
  fail_keyboard_ = std::move(text);
}
void SimHooks::fail_mouse(std::optional<std::string> text) {
  std::scoped_lock hold(mu_);
  fail_mouse_ = std::move(text);
}
void SimHooks::hold_installs(bool held) {
  std::scoped_lock hold(mu_);
  hold_installs_ = held;
  cv_.notify_all();
}

// Called under mu_. Searches from the newest pump back, skipping those without the wanted hook: if
// pump 1 (keyboard only) started before pump 2 (mouse only), a key goes to 1 and a mouse record to
// 2.
std::optional<std::uint32_t> SimHooks::target(bool keyboard) {
  for (auto it = pump_order_.rbegin(); it != pump_order_.rend(); ++it) {
    const auto& slot = pumps_.at(*it);
    if (keyboard ? slot.keyboard != nullptr : slot.mouse != nullptr) return *it;
  }
  return std::nullopt;
}

std::optional<hooks::Verdict> SimHooks::feed(
    bool keyboard, std::function<hooks::Verdict(const hooks::KeyboardProc*, const hooks::MouseProc*)> body) {
  std::unique_lock hold(mu_);
  const auto to = target(keyboard);
  if (!to) return hooks::Verdict::Pass;
  auto job = std::make_shared<Job>();
  const auto& slot = pumps_.at(*to);
  // Runs on that hook thread, which owns the procedures while it pumps.
  job->run = [k = slot.keyboard, m = slot.mouse, body = std::move(body)] { return body(k, m); };
  pumps_.at(*to).jobs.push_back(job);
  cv_.notify_all();
  // No answer within five seconds gives nullopt. The job may still run later, so it is shared and
  // holds its own copy of the record.
  if (!cv_.wait_for(hold, std::chrono::seconds(5), [&] { return job->done; })) return std::nullopt;
  return job->verdict.value_or(hooks::Verdict::Pass);
}

std::optional<hooks::Verdict> SimHooks::key(hooks::KeyboardRecord record) {
  auto verdict = feed(true, [record](const hooks::KeyboardProc* k, const hooks::MouseProc*) {
    return k ? (*k)(record) : hooks::Verdict::Pass;
  });
  // A timeout is nullopt, which does not equal Pass, so the record is not added. With no pump to
  // take it, the verdict is Pass and it is.
  if (verdict == hooks::Verdict::Pass) {
    std::scoped_lock hold(mu_);
    desktop_keys_.push_back(record);
  }
  return verdict;
}

std::optional<hooks::Verdict> SimHooks::mouse(hooks::MouseRecord record) {
  auto verdict = feed(false, [record](const hooks::KeyboardProc*, const hooks::MouseProc* m) {
    return m ? (*m)(record) : hooks::Verdict::Pass;
  });
  if (verdict == hooks::Verdict::Pass) {
    std::scoped_lock hold(mu_);
    desktop_mouse_.push_back(record);
  }
  return verdict;
}

std::vector<hooks::KeyboardRecord> SimHooks::desktop_keys() {
  std::scoped_lock hold(mu_);
  return desktop_keys_;
}
std::vector<hooks::MouseRecord> SimHooks::desktop_mouse() {
  std::scoped_lock hold(mu_);
  return desktop_mouse_;
}
void SimHooks::clear_desktop() {
  std::scoped_lock hold(mu_);
  desktop_keys_.clear();
  desktop_mouse_.clear();
}
int SimHooks::threads_opened() {
  std::scoped_lock hold(mu_);
  return threads_opened_;
}
int SimHooks::quits_posted() {
  std::scoped_lock hold(mu_);
  return quits_posted_;
}
// Looks for a keyboard hook only; a pump with just a mouse hook still counts in pumps.
bool SimHooks::pumping() {
  std::scoped_lock hold(mu_);
  return target(true).has_value();
}
bool SimHooks::wait_pumping(std::chrono::milliseconds limit) {
  std::unique_lock hold(mu_);
  return cv_.wait_for(hold, limit, [&] { return target(true).has_value(); });
}
int SimHooks::pumps() {
  std::scoped_lock hold(mu_);
  return static_cast<int>(pump_order_.size());
}

}  // namespace kestrune::platform::sim
