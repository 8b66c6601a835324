#pragma once
// A scripted filter driver behind the driver loader: absent, present without
// a context (the library without its driver), or present with one keyboard
// (device 1) and one mouse (device 11). Tests feed strokes and read back the
// filters set and the strokes sent back. One per process: a driver thread,
// once started, never ends.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kbd_driver.hpp"

namespace kestrune::platform::sim {

class SimFilterDriver final : public kbd_driver::Loader {
 public:
  enum class Mode { Absent, NoContext, Present, PresentBesideExe };
  static constexpr kbd_driver::Device kKeyboard = 1;
  static constexpr kbd_driver::Device kMouse = 11;
  static constexpr const char* kExeDir = "/opt/kestrune";
  using Stroke = std::array<unsigned char, kbd_driver::kStrokeSize>;

  static SimFilterDriver& instance();
  void reset(Mode mode);

  void* load(const std::string& path) override;
  void* symbol(void* module, const char* name) override;
  void unload(void* module) override;
  std::optional<std::string> exe_dir() override { return std::string(kExeDir); }

  // Hands the stroke to the driver thread and waits (bounded) until it took
  // it and asked for the next: true then.
  bool feed(kbd_driver::Device device, const Stroke& stroke);
  static Stroke key_stroke(std::uint16_t scan, std::uint16_t state);
  static Stroke mouse_stroke(std::uint16_t state, std::uint16_t flags, std::int16_t rolling, std::int32_t x,
                             std::int32_t y);

  std::vector<std::string> loads();
  int unloads();
  // (keyboard filter: true; mouse: false, value) in call order.
  std::vector<std::pair<bool, kbd_driver::Filter>> filters();
  std::vector<std::pair<kbd_driver::Device, Stroke>> sent_back();
  void clear_records();

 private:
  static kbd_driver::Context create_context();
  static void set_filter(kbd_driver::Context, kbd_driver::Predicate, kbd_driver::Filter);
  static kbd_driver::Device wait(kbd_driver::Context);
  static int receive(kbd_driver::Context, kbd_driver::Device, void* strokes, unsigned count);
  static int send(kbd_driver::Context, kbd_driver::Device, const void* strokes, unsigned count);
  static int is_keyboard(kbd_driver::Device device);
  static int is_mouse(kbd_driver::Device device);

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Absent;
  std::vector<std::string> loads_;
  int unloads_ = 0;
  std::vector<std::pair<bool, kbd_driver::Filter>> filters_;
  std::vector<std::pair<kbd_driver::Device, Stroke>> sent_;
  std::deque<std::pair<kbd_driver::Device, Stroke>> pending_;
  std::optional<std::pair<kbd_driver::Device, Stroke>> taken_;
  std::uint64_t fed_ = 0;      // strokes handed over
  std::uint64_t handled_ = 0;  // strokes whose handling ended (the thread waits again)
  std::uint64_t received_ = 0;
};

}  // namespace kestrune::platform::sim
