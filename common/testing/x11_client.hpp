#pragma once
// A plain X client for tests, on their own server: sets monitors, draws on
// the root window, defines and moves the pointer, reads the root window as a
// raw yardstick, watches the pointer and the keyboard, opens a focused window
// that reports the key and button events it gets, and fakes input with
// plain XTest calls (the yardstick of input injection). X headers stay in
// the .cpp file.

#include <array>
#include <chrono>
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

// The pointer as XQueryPointer answers it.
struct PointerState {
  int x = 0;
  int y = 0;
  unsigned mask = 0;  // modifier and button bits
};
// Button bits of PointerState::mask.
inline constexpr unsigned kButton1Mask = 1u << 8;
inline constexpr unsigned kButton2Mask = 1u << 9;
inline constexpr unsigned kButton3Mask = 1u << 10;

// A key or button event a test window got.
struct InputEventSeen {
  enum class Type : std::uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp };
  Type type = Type::KeyDown;
  unsigned keycode = 0;
  std::uint32_t keysym = 0;  // of the keycode as the keymap stands when the event is read
  unsigned button = 0;
};

class XClient {
 public:
  // How the client keeps its keymap: with XKB's map change events, as
  // toolkits do (xkb); with core MappingNotify alone, through Xlib's own XKB
  // handling, as a plain Xlib program does (core_events); or as a client of
  // the core protocol alone, XKB not used at all (core_only).
  enum class Keymap : std::uint8_t { xkb, core_events, core_only };
  // Nothing when the server cannot be reached.
  static std::unique_ptr<XClient> connect(const std::string& display, Keymap keymap = Keymap::xkb);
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
  // Asks a top-level window to close as a window manager would
  // (WM_DELETE_WINDOW); false when the window is not there.
  bool request_close(unsigned long window);
  // Takes a selection (such as "_NET_SYSTEM_TRAY_S0", the mark of an XEmbed
  // tray host) for a window of this client, held while the client lives.
  bool own_selection(const std::string& name);
  // The window that owns a selection now; 0 when nobody does.
  unsigned long selection_owner(const std::string& name);
  // A mapped child window of another client's window; 0 when refused.
  unsigned long create_child_window(unsigned long parent, int width, int height);
  // A window's position in its parent and its size; nothing when it is not there.
  std::optional<std::array<int, 4>> geometry(unsigned long window);

  PointerState query_pointer();
  // Whether the server holds the key of this keycode down (XQueryKeymap).
  bool key_down(unsigned keycode);
  // Every keycode held down.
  std::vector<unsigned> keys_down();
  // A keysym's name ("Return"), for messages.
  static std::string keysym_name(std::uint32_t keysym);

  // A mapped window over the whole screen with the input focus, selecting
  // key and button events; false when it did not map within the bound.
  bool open_input_window(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The input window's id; 0 before it is open.
  unsigned long input_window() const;
  // Puts a window of this client below its siblings (such as the input
  // window, which opens above every other).
  void lower_window(unsigned long window);
  // Gives the input focus to a window of any client.
  void set_focus(unsigned long window);
  // The window that holds the input focus (1 for PointerRoot, 0 for none).
  unsigned long focus_window();
  // Marks a window as a process's (_NET_WM_PID).
  void set_window_pid(unsigned long window, long pid);
  // The input window's next key or button event, waiting at most `limit`.
  std::optional<InputEventSeen> next_input_event(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // A top-level window (no window manager moves it): mapped unless asked
  // otherwise, titled with _NET_WM_NAME and WM_NAME when `title` is not
  // empty, a process's when `pid` is set, transient for `owner` when non-zero, with a utility window type
  // when `utility`. Answers its id once the server has it (mapped ones once
  // they are viewable); 0 on failure.
  struct WindowOptions {
    std::string title;
    bool mapped = true;
    unsigned long owner = 0;
    bool utility = false;
    std::uint32_t background = 0x000000;
    long pid = 0;  // _NET_WM_PID when not 0
    // Asks a window manager to keep the position given (USPosition).
    bool user_position = false;
  };
  unsigned long create_window(int x, int y, int width, int height, const WindowOptions& options);
  // Fills a rectangle of a window with 0xRRGGBB.
  void fill_window(unsigned long window, int x, int y, int width, int height, std::uint32_t rgb);
  void resize_window(unsigned long window, int width, int height);
  void destroy_window(unsigned long window);

  // The yardstick: one XTest request and a flush, nothing else.
  bool has_xtest();
  void fake_motion(int x, int y);
  // Relative motion in ten small steps, as a mouse sends it (pointer
  // barriers hold it, unlike a warp), synced.
  void fake_relative_motion(int dx, int dy);
  // Whether this client can grab the pointer now (no other client holds a
  // grab); the grab is let go at once.
  bool can_grab_pointer();
  void fake_key(unsigned keycode, bool down);
  void fake_button(unsigned button, bool down);

  // The root window's pixels in a rectangle as BGRA rows (the fourth byte
  // as the server leaves it), read with one XGetImage.
  std::optional<Bytes> read_root(int x, int y, int width, int height);

  // The yardstick: XShmGetImage of one rectangle into a segment, nothing else.
  class ShmReader {
   public:
    ~ShmReader();
    bool read();
    std::size_t bytes() const;
    // The pixels of the last read (BGRA rows).
    const std::uint8_t* data() const;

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
