/*
 * Finds a Linux input device by its ids and talks to it as an evdev program would, for use in
 * tests. The search goes from vendor and product through sysfs to a device number, then to a node
 * under /dev/input or one made on the spot, and returns an object that owns the open descriptor.
 * The other methods are reads, writes and ioctls on that descriptor. It is non-blocking, so
 * waiting for events is done with poll.
 */
#include "common/testing/evdev_client.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUinput = "/dev/uinput";
constexpr const char* kSysInput = "/sys/class/input";

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// An empty or missing id file gives ~0UL, which no 16-bit id equals, so the entry is skipped;
// std::stoul would throw on empty text.
unsigned long hex_of(const std::string& s) { return s.empty() ? ~0UL : std::stoul(s, nullptr, 16); }

// The kernel's bitmaps are arrays of unsigned long: with 64-bit words, bit 80 is bit 16 of word 1.
bool bit(const unsigned long* bits, unsigned n) {
  constexpr unsigned kBits = 8 * sizeof(unsigned long);
  return (bits[n / kBits] >> (n % kBits)) & 1UL;
}

}  // namespace

// Presence alone is not enough, since permission may be lacking, so the node is really opened for
// reading and writing; nullopt means that worked.
std::optional<std::string> uinput_unavailable() {
  struct stat st{};
  if (::stat(kUinput, &st) != 0) return std::string(kUinput) + " does not exist on this machine";
  if (!S_ISCHR(st.st_mode)) return std::string(kUinput) + " is not a character device here";
  const int fd = ::open(kUinput, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string(kUinput) + " cannot be opened: " + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

Result<std::unique_ptr<EvdevDevice>, EvdevDevice::NotFound> EvdevDevice::find(std::uint16_t vendor,
                                                                             std::uint16_t product) {
  std::error_code ec;
  // The newest matching device: a test's own, not one a previous run left.
  std::optional<fs::path> event_dir;
  unsigned long newest = 0;
  for (const auto& entry : fs::directory_iterator(kSysInput, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("input", 0) != 0) continue;
    if (hex_of(read_line(entry.path() / "id" / "vendor")) != vendor) continue;
    if (hex_of(read_line(entry.path() / "id" / "product")) != product) continue;
    // "input12" gives 12. Compared as numbers because the directory comes in no set order and
    // "input9" would sort after "input12" as text.
    const unsigned long number = std::stoul(name.substr(5));
    for (const auto& child : fs::directory_iterator(entry.path(), ec)) {
      if (child.path().filename().string().rfind("event", 0) == 0 && (!event_dir || number >= newest)) {
        event_dir = child.path();
        newest = number;
      }
    }
  }
  if (!event_dir) return err(NotFound{"no input device with these ids is in " + std::string(kSysInput), false});
  const std::string dev = read_line(*event_dir / "dev");  // "13:70"
  const auto colon = dev.find(':');
  if (colon == std::string::npos) return err(NotFound{"the device has no number in sysfs", false});
  const dev_t number = makedev(std::stoul(dev.substr(0, colon)), std::stoul(dev.substr(colon + 1)));
  std::string node = "/dev/input/" + event_dir->filename().string();
  bool own = false;
  struct stat st{};
  // A matching name is not enough: the node must also carry the device number from sysfs, or
  // another device could be opened.
  if (::stat(node.c_str(), &st) != 0 || st.st_rdev != number) {
    // No udev or devtmpfs here: a node of our own.
    node = (fs::temp_directory_path() / ("kestrune-evdev-" + std::to_string(::getpid()) + "-" +
                                         event_dir->filename().string()))
               .string();
    ::unlink(node.c_str());
    // mknod fails on an existing path, hence the unlink just before it.
    if (::mknod(node.c_str(), S_IFCHR | 0600, number) != 0) {
      return err(NotFound{"the device has no node in /dev/input and none can be made: " +
                              std::string(std::strerror(errno)),
                          true});
    }
    own = true;
  }
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Taken before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (own) ::unlink(node.c_str());
    return err(NotFound{node + " cannot be opened: " + why, true});
  }
  return std::unique_ptr<EvdevDevice>(new EvdevDevice(fd, node, own));
}

EvdevDevice::~EvdevDevice() {
  ::close(fd_);
  if (own_node_) ::unlink(node_.c_str());
}

std::string EvdevDevice::name() const {
  char buf[256] = {};
  // One byte less than the zeroed buffer, so the text stays terminated however long the name is.
  if (ioctl(fd_, EVIOCGNAME(sizeof buf - 1), buf) < 0) return {};
  return buf;
}

std::uint16_t EvdevDevice::bus_type() const {
  input_id id{};
  ioctl(fd_, EVIOCGID, &id);
  return id.bustype;
}

// Gathers events up to and including the SYN_REPORT that closes a report. One deadline covers the
// whole report; when it passes or a read fails, the result is nullopt and events gathered so far
// are dropped.
std::optional<std::vector<EvdevEvent>> EvdevDevice::next_report(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<EvdevEvent> out;
  for (;;) {
    input_event ev{};
    const ssize_t n = ::read(fd_, &ev, sizeof ev);
    if (n == sizeof ev) {
      out.push_back({ev.type, ev.code, ev.value});
      if (ev.type == EV_SYN && ev.code == SYN_REPORT) return out;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // The result is not needed: the loop reads again, and an empty queue leads back to the
    // deadline check.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::optional<std::int32_t> EvdevDevice::abs_value(std::uint16_t code) const {
  input_absinfo info{};
  if (ioctl(fd_, EVIOCGABS(code), &info) < 0) return std::nullopt;
  return info.value;
}

bool EvdevDevice::key_held(std::uint16_t code) const {
  // The + 1 makes room for KEY_MAX itself: 767 / 64 + 1 = 12 words, or bits 0 to 767. bit does no
  // range check, so code must not exceed KEY_MAX.
  unsigned long keys[KEY_MAX / (8 * sizeof(unsigned long)) + 1] = {};
  if (ioctl(fd_, EVIOCGKEY(sizeof keys), keys) < 0) return false;
  return bit(keys, code);
}

bool EvdevDevice::has_rumble() const {
  unsigned long ff[FF_MAX / (8 * sizeof(unsigned long)) + 1] = {};
  if (ioctl(fd_, EVIOCGBIT(EV_FF, sizeof ff), ff) < 0) return false;
  return bit(ff, FF_RUMBLE);
}

Result<int, std::string> EvdevDevice::upload_rumble(std::uint16_t strong, std::uint16_t weak) {
  ff_effect effect{};
  effect.type = FF_RUMBLE;
  // -1 asks the kernel for a new effect; it writes the chosen id back into the struct, and that id
  // is what play takes.
  effect.id = -1;
  effect.u.rumble.strong_magnitude = strong;
  effect.u.rumble.weak_magnitude = weak;
  // In milliseconds, so a started effect lasts one second unless stopped earlier.
  effect.replay.length = 1000;
  if (ioctl(fd_, EVIOCSFF, &effect) < 0) return err(std::string("EVIOCSFF: ") + std::strerror(errno));
  return static_cast<int>(effect.id);
}

// Playback is controlled by writing an event to the device, with the effect id as its code.
bool EvdevDevice::play(int effect, bool on) {
  input_event ev{};
  ev.type = EV_FF;
  ev.code = static_cast<std::uint16_t>(effect);
  ev.value = on ? 1 : 0;
  return ::write(fd_, &ev, sizeof ev) == sizeof ev;
}

}  // namespace kestrune::testing
