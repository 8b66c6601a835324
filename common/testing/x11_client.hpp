#pragma once
// A plain X client for tests, on their own server: sets monitors, draws on
// the root window, defines and moves the pointer, and reads the root window
// as a raw yardstick. X headers stay in the .cpp file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace kestrune::testing {

struct TestMonitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

class XClient {
 public:
  // Nothing when the server cannot be reached.
  static std::unique_ptr<XClient> connect(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  int screen_width() const;
  int screen_height() const;

  // Replaces the server's monitors: the first names the screen's output (so
  // it stands in for the automatic monitor), the others have no output.
  // Every call after the first deletes the monitors it set before. False
  // when the server refused.
  bool set_monitors(const std::vector<TestMonitor>& monitors);
  // Removes one monitor this client set.
  bool delete_monitor(const std::string& name);

  // Fills a rectangle of the root window with 0xRRGGBB.
  void fill_rect(int x, int y, int width, int height, std::uint32_t rgb);
  // A two-colour pointer for the root window from 16 × 16 bitmaps (rows of
  // two bytes, least significant bit leftmost): `source` bits are
  // `foreground`, other `mask` bits `background`.
  bool define_root_cursor(const std::vector<std::uint8_t>& source, const std::vector<std::uint8_t>& mask, int hot_x,
                          int hot_y, std::uint32_t foreground, std::uint32_t background);
  void warp_pointer(int x, int y);
  // Returns once the server has handled every request so far.
  void sync();

  // The root window's pixels in a rectangle as BGRA rows (the fourth byte
  // as the server leaves it), read with one XGetImage.
  std::optional<Bytes> read_root(int x, int y, int width, int height);

  // The yardstick: XShmGetImage of one rectangle into a segment, nothing else.
  class ShmReader {
   public:
    ~ShmReader();
    bool read();
    std::size_t bytes() const;

   private:
    friend class XClient;
    struct State;
    explicit ShmReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  std::unique_ptr<ShmReader> shm_reader(int x, int y, int width, int height);

 private:
  struct State;
  explicit XClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::testing
