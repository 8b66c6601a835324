// kestrune-local-input [--display :N] ACTION...
//   key KEYCODE down|up      button N down|up      motion X Y
// Plays the actions in order on the server's physical slave devices ("Xvfb
// keyboard", "Xvfb mouse", or --keyboard/--mouse NAME), so they arrive as
// local input rather than as the injected input of XTest's own devices.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kestrune-local-input [--display :N] [--keyboard NAME] [--mouse NAME] "
               "(key KEYCODE down|up | button N down|up | motion X Y)...\n");
  return 2;
}

// Takes the first device whose name matches exactly, and returns null if there is none. The id is
// copied out before the list is freed, since the names and entries belong to the list.
XDevice* open_named(Display* d, const std::string& name) {
  int n = 0;
  XDeviceInfo* list = XListInputDevices(d, &n);
  XID id = 0;
  bool found = false;
  for (int i = 0; i < n; ++i) {
    if (list[i].name && name == list[i].name) {
      id = list[i].id;
      found = true;
      break;
    }
  }
  if (list) XFreeDeviceList(list);
  return found ? XOpenDevice(d, id) : nullptr;
}

// Accepts a whole decimal number up to 65535 and leaves out untouched on failure: "38" passes,
// "38x" and "" do not.
bool parse_uint(const char* text, unsigned& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!text[0] || *end || v > 0xFFFF) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// The range is that of a signed 16-bit number, the size of a core X11 pointer coordinate. Negative
// values are allowed.
bool parse_int(const char* text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!text[0] || *end || v < -32768 || v > 32767) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_down(const char* text, bool& down) {
  if (std::strcmp(text, "down") == 0) {
    down = true;
    return true;
  }
  if (std::strcmp(text, "up") == 0) {
    down = false;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  std::string keyboard_name = "Xvfb keyboard";
  std::string mouse_name = "Xvfb mouse";
  int i = 1;
  // Takes option pairs until the first word that is not an option, and leaves i on it for the
  // action loop. Options placed after an action are therefore not recognised.
  for (; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--display") == 0) {
      display = argv[i + 1];
    } else if (std::strcmp(argv[i], "--keyboard") == 0) {
      keyboard_name = argv[i + 1];
    } else if (std::strcmp(argv[i], "--mouse") == 0) {
      mouse_name = argv[i + 1];
    } else {
      break;
    }
  }
  // Options alone are not enough: with "--display :1" and nothing more, i and argc are both 3.
  if (i >= argc) return usage();
  // With a null name Xlib takes the display from the DISPLAY environment variable.
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    std::fprintf(stderr, "kestrune-local-input: cannot open the display\n");
    return 1;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "kestrune-local-input: the server has no XTEST\n");
    return 1;
  }
  XDevice* keyboard = nullptr;
  XDevice* mouse = nullptr;
  for (; i < argc; ++i) {
    const std::string what = argv[i];
    if (what == "key" || what == "button") {
      unsigned code = 0;
      bool down = false;
      // The bounds test comes first, so the two operands are read only if they exist. After it, i
      // moves past them and the loop's own step goes to the next action.
      if (i + 2 >= argc || !parse_uint(argv[i + 1], code) || !parse_down(argv[i + 2], down)) return usage();
      i += 2;
      // A reference to the pointer, so that the device opened below is kept for later actions.
      // Each device is opened at its first use, and a run with only key actions never needs the
      // mouse.
      XDevice*& dev = what == "key" ? keyboard : mouse;
      const std::string& name = what == "key" ? keyboard_name : mouse_name;
      if (!dev && !(dev = open_named(d, name))) {
        std::fprintf(stderr, "kestrune-local-input: no device \"%s\"\n", name.c_str());
        return 1;
      }
      if (what == "key") {
        XTestFakeDeviceKeyEvent(d, dev, code, down, nullptr, 0, CurrentTime);
      } else {
        XTestFakeDeviceButtonEvent(d, dev, code, down, nullptr, 0, CurrentTime);
      }
    } else if (what == "motion") {
      int x = 0, y = 0;
      if (i + 2 >= argc || !parse_int(argv[i + 1], x) || !parse_int(argv[i + 2], y)) return usage();
      i += 2;
      // Shares the mouse with the button actions, whichever of the two comes first.
      if (!mouse && !(mouse = open_named(d, mouse_name))) {
        std::fprintf(stderr, "kestrune-local-input: no device \"%s\"\n", mouse_name.c_str());
        return 1;
      }
      int axes[2] = {x, y};
      // False asks for absolute motion; the two values are for the axes from 0 on, x and then y.
      XTestFakeDeviceMotionEvent(d, mouse, False, 0, axes, 2, CurrentTime);
    } else {
      return usage();
    }
  }
  // Xlib buffers requests. This sends them and waits until the server has handled them, before the
  // devices and the display are closed.
  XSync(d, False);
  if (keyboard) XCloseDevice(d, keyboard);
  if (mouse) XCloseDevice(d, mouse);
  XCloseDisplay(d);
  return 0;
}
