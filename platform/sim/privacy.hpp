#pragma once
// A scripted privacy screen: monitors, failures and local events set by the
// test, and a record of what the run did with them.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/privacy.hpp"

namespace kestrune::platform::sim {

struct PrivacyScript {
  std::mutex mu;
  std::vector<privacy::Rect> monitors;
  std::optional<std::string> window_error;  // every window refused with it
  std::optional<std::string> hold_error;    // every hold refused with it
  std::vector<unsigned> keys_down;
  std::vector<unsigned> buttons_down;
  std::deque<privacy::LocalEvent> events;
  // What the run did.
  std::vector<std::uint64_t> open_windows;
  int holds = 0;
  bool held = false;
  std::vector<unsigned> passed_keys;
  std::vector<unsigned> passed_buttons;
  bool closed = false;
};

// A screen over the script; keycodes name keys as the default X keymap does.
std::unique_ptr<privacy::Screen> privacy_screen(std::shared_ptr<PrivacyScript> script);

}  // namespace kestrune::platform::sim
