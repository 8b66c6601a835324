#pragma once
// Windows in memory: each has a client area and a screen origin, and every
// message posted to a live window is recorded in order. Posting to a closed
// window is lost, as it is on a real desktop.

#include <map>
#include <mutex>
#include <vector>

#include "platform/window_input.hpp"

namespace kestrune::platform::sim {

struct SimPosted {
  std::uint64_t window = 0;
  window_input::Message message;
  friend bool operator==(const SimPosted&, const SimPosted&) = default;
};

class SimWindowInput final : public window_input::WindowSystem {
 public:
  bool is_window(std::uint64_t window) override;
  std::optional<window_input::ClientArea> client_area(std::uint64_t window) override;
  std::optional<window_input::Point> client_to_screen(std::uint64_t window, window_input::Point client) override;
  void post(std::uint64_t window, const window_input::Message& message) override;

  void add_window(std::uint64_t window, window_input::ClientArea area, window_input::Point origin = {});
  void close_window(std::uint64_t window);
  // The client area cannot be read (the window stays).
  void fail_client_area(std::uint64_t window, bool fail);
  void fail_client_to_screen(std::uint64_t window, bool fail);

  std::vector<SimPosted> posted() const;
  // The messages posted so far, forgotten.
  std::vector<SimPosted> take_posted();

 private:
  struct Window {
    window_input::ClientArea area;
    window_input::Point origin;
    bool area_fails = false;
    bool screen_fails = false;
  };
  mutable std::mutex mu_;  // guards windows_ and posted_
  std::map<std::uint64_t, Window> windows_;
  std::vector<SimPosted> posted_;
};

}  // namespace kestrune::platform::sim
