/*
 * Acts out a privacy screen from a PrivacyScript shared with the test. Monitors, errors, pressed
 * keys and events are read from the script, and windows, input holds and passed releases are
 * written back to it. Each access takes the script's mutex, so a test may change or inspect the
 * script from another thread under the same lock.
 */
#include "platform/sim/privacy.hpp"

#include <algorithm>
#include <thread>

namespace kestrune::platform::sim {

namespace {

using privacy::KeyName;

class SimScreen final : public privacy::Screen {
 public:
  explicit SimScreen(std::shared_ptr<PrivacyScript> s) : s_(std::move(s)) {}
  // Undoes what a run may have left behind, so open_windows and held show a released screen;
  // closed tells the test that this happened.
  ~SimScreen() override {
    std::lock_guard lock(s_->mu);
    s_->open_windows.clear();
    s_->held = false;
    s_->closed = true;
  }

  Result<std::vector<privacy::Rect>, std::string> monitors() override {
    std::lock_guard lock(s_->mu);
    return s_->monitors;
  }
  Result<std::uint64_t, std::string> open_black_window(const privacy::Rect&) override {
    std::lock_guard lock(s_->mu);
    if (s_->window_error) return Err(*s_->window_error);
    // Ids start at 1 and are not reused after a window closes; a refused window takes none.
    s_->open_windows.push_back(++next_);
    return next_;
  }
  void close_black_window(std::uint64_t w) override {
    std::lock_guard lock(s_->mu);
    std::erase(s_->open_windows, w);
  }
  void raise(std::span<const std::uint64_t>) override {}
  Result<void, std::string> hold_local_input() override {
    std::lock_guard lock(s_->mu);
    if (s_->hold_error) return Err(*s_->hold_error);
    // holds counts successful requests and is not lowered on release, while held is the current
    // state.
    ++s_->holds;
    s_->held = true;
    return {};
  }
  void release_local_input() override {
    std::lock_guard lock(s_->mu);
    s_->held = false;
  }
  std::vector<unsigned> keys_down() override {
    std::lock_guard lock(s_->mu);
    return s_->keys_down;
  }
  std::vector<unsigned> buttons_down() override {
    std::lock_guard lock(s_->mu);
    return s_->buttons_down;
  }
  KeyName key_name(unsigned keycode) override {
    switch (keycode) {
      case 37: return KeyName::LeftCtrl;
      case 105: return KeyName::RightCtrl;
      case 64: return KeyName::LeftAlt;
      case 108: return KeyName::RightAlt;
      case 133: return KeyName::LeftWin;
      case 134: return KeyName::RightWin;
      case 33: return KeyName::P;
      default: return KeyName::Other;
    }
  }
  std::vector<privacy::LocalEvent> wait(std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->events.empty()) {
        std::vector<privacy::LocalEvent> out(s_->events.begin(), s_->events.end());
        s_->events.clear();
        return out;
      }
    }
    // Sleeps without the lock, so the test can add events meanwhile; those come with the next
    // call. A limit of 500 ms still returns empty after about 20 ms, so callers must not take an
    // empty result to mean that the limit has passed.
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(20)));
    return {};
  }
  void pass_key_release(unsigned keycode) override {
    std::lock_guard lock(s_->mu);
    s_->passed_keys.push_back(keycode);
  }
  void pass_button_release(unsigned button) override {
    std::lock_guard lock(s_->mu);
    s_->passed_buttons.push_back(button);
  }
  bool broken() const override { return false; }

 private:
  std::shared_ptr<PrivacyScript> s_;
  std::uint64_t next_ = 0;
};

}  // namespace

std::unique_ptr<privacy::Screen> privacy_screen(std::shared_ptr<PrivacyScript> script) {
  return std::make_unique<SimScreen>(std::move(script));
}

}  // namespace kestrune::platform::sim
