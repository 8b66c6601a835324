// Virtual pads on /dev/uinput: each bus handle is one descriptor, and the
// pad it plugs in is that descriptor's input device.

#include "platform/linux/pad_bus_uinput.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/byte_order.hpp"

namespace kestrune::platform::pad_bus {
namespace {

constexpr const char* kUinputPath = "/dev/uinput";
// UI_DEV_SETUP and UI_ABS_SETUP came with this version.
constexpr unsigned kMinUinputVersion = 5;
// The most force feedback effects the DualShock 4 device can hold at once.
constexpr int kEffectsMax = 16;
constexpr std::uint16_t kDeviceVersion = 0x0100;
constexpr const char* kXbox360Name = "Kestrune virtual Xbox 360 controller";
constexpr const char* kDs4Name = "Kestrune virtual DualShock 4 controller";

// Xbox 360 report buttons and the keys they are.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 11> kXbox360Keys = {{
    {0x1000, BTN_SOUTH},
    {0x2000, BTN_EAST},
    {0x4000, BTN_WEST},
    {0x8000, BTN_NORTH},
    {0x0100, BTN_TL},
    {0x0200, BTN_TR},
    {0x0020, BTN_SELECT},
    {0x0010, BTN_START},
    {0x0400, BTN_MODE},
    {0x0040, BTN_THUMBL},
    {0x0080, BTN_THUMBR},
}};
// The d-pad bits are kept out of the key table because they are sent as hat axes, not as keys.
constexpr std::uint16_t kXbox360Up = 0x0001;
constexpr std::uint16_t kXbox360Down = 0x0002;
constexpr std::uint16_t kXbox360Left = 0x0004;
constexpr std::uint16_t kXbox360Right = 0x0008;

// DualShock 4 report buttons (above the d-pad nibble) and the keys they are.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 12> kDs4Keys = {{
    {0x0010, BTN_WEST},
    {0x0020, BTN_SOUTH},
    {0x0040, BTN_EAST},
    {0x0080, BTN_NORTH},
    {0x0100, BTN_TL},
    {0x0200, BTN_TR},
    {0x0400, BTN_TL2},
    {0x0800, BTN_TR2},
    {0x1000, BTN_SELECT},
    {0x2000, BTN_START},
    {0x4000, BTN_THUMBL},
    {0x8000, BTN_THUMBR},
}};
constexpr std::uint8_t kDs4SpecialGuide = 0x01;
// The d-pad nibble's directions 0 (north) … 7 (north-west) as hat values.
constexpr std::array<std::pair<int, int>, 8> kDs4Hat = {{{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}}};

// One absolute axis as it is declared to the kernel: its range, the noise filter (fuzz), the dead
// zone around the centre (flat) and the value it holds before the first report.
struct Axis {
  std::uint16_t code;
  std::int32_t min;
  std::int32_t max;
  std::int32_t fuzz;
  std::int32_t flat;
  std::int32_t initial;  // at rest
};
constexpr std::array<Axis, 8> kXbox360Axes = {{
    {ABS_X, -32768, 32767, 16, 128, 0},
    {ABS_Y, -32768, 32767, 16, 128, 0},
    {ABS_RX, -32768, 32767, 16, 128, 0},
    {ABS_RY, -32768, 32767, 16, 128, 0},
    {ABS_Z, 0, 255, 0, 0, 0},
    {ABS_RZ, 0, 255, 0, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0, 0},
    {ABS_HAT0Y, -1, 1, 0, 0, 0},
}};
// The sticks are bytes with their centre at 128. Starting them at 0 would show a stick pushed
// fully up and left to a program that reads the device before the first report.
constexpr std::array<Axis, 8> kDs4Axes = {{
    {ABS_X, 0, 255, 0, 0, 128},
    {ABS_Y, 0, 255, 0, 0, 128},
    {ABS_RX, 0, 255, 0, 0, 128},
    {ABS_RY, 0, 255, 0, 0, 128},
    {ABS_Z, 0, 255, 0, 0, 0},
    {ABS_RZ, 0, 255, 0, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0, 0},
    {ABS_HAT0Y, -1, 1, 0, 0, 0},
}};

// evdev's y axes grow downwards.
std::int32_t turned(std::int16_t y) { return y == INT16_MIN ? INT16_MAX : -y; }

// Neither or both directions pressed give 0, the negative one alone -1 and the positive one alone
// 1.
int hat(bool negative, bool positive) { return negative == positive ? 0 : (negative ? -1 : 1); }

using Answer = Result<void, std::uint32_t>;
// Carries an errno in the unsigned error type of the bus interface.
Err<std::uint32_t> errno_error(int e) { return err(static_cast<std::uint32_t>(e)); }

// Serves the bus requests of one client on one uinput descriptor. A handle goes through one life:
// plug_in creates the device, reports are written to it, await_output hands back rumble, and
// unplug or close destroys it. Afterwards the handle can't plug in again. Requests may come from
// several threads, so the state is read and changed under mu_ while waits and report writes run
// without it.
class UinputHandle final : public BusHandle {
 public:
  UinputHandle(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~UinputHandle() override {
    // close() is run first, so the device is gone and waiters have been woken before the
    // descriptors they poll are closed.
    close();
    ::close(fd_);
    ::close(wake_);
  }

  Answer control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) override {
    // A request begins with two little-endian 32-bit words, its own total size and a serial
    // number. The length is tested first so that reading the size word stays within the span.
    if (input.size() < kHeaderSize || load_le<std::uint32_t>(input, 0) != input.size()) return errno_error(EINVAL);
    const std::uint32_t serial = load_le<std::uint32_t>(input, 4);
    switch (code) {
      // In this request the second word holds the bus version instead of a serial number.
      case kCheckVersion: return check_version(input, serial);
      case kPlugIn: return plug_in(input, serial);
      case kWaitReady:
        if (input.size() != kHeaderSize) return errno_error(EINVAL);
        // Creation is finished when plug_in returns, so there is nothing to wait for: the device
        // with this serial either exists or it does not.
        return device_of(serial) ? Answer{} : Answer{errno_error(ENODEV)};
      case kUnplug: return unplug(input, serial);
      case kXbox360Report: {
        if (input.size() != kXbox360RequestSize) return errno_error(EINVAL);
        // An absent device compares as an empty optional, so a wrong serial and a pad of the other
        // type both end in ENODEV.
        if (device_of(serial) != kTargetXbox360) return errno_error(ENODEV);
        return emit(xbox360_events(input.subspan(kHeaderSize, kXbox360ReportSize)));
      }
      case kDs4Report: {
        if (input.size() != kDs4RequestSize && input.size() != kDs4ExtendedRequestSize) return errno_error(EINVAL);
        if (device_of(serial) != kTargetDs4) return errno_error(ENODEV);
        return emit(ds4_events(input.subspan(kHeaderSize, kDs4ReportSize)));
      }
      case kDs4Notification: return await_output(input, output, serial);
      default: return errno_error(ENOTTY);
    }
  }

  // May be called more than once; later calls return early. The descriptors stay open until the
  // destructor, because another thread may still be polling them.
  void close() override {
    bool destroy = false;
    {
      std::scoped_lock lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Taking the flag under the lock makes sure that only one of close and unplug destroys the
      // device.
      destroy = created_;
      created_ = false;
    }
    if (destroy) ioctl(fd_, UI_DEV_DESTROY);
    wake_waiters();
  }

 private:
  Answer check_version(std::span<const std::uint8_t> input, std::uint32_t version) {
    if (input.size() != kHeaderSize || version != kBusVersion) return errno_error(EINVAL);
    unsigned v = 0;
    if (ioctl(fd_, UI_GET_VERSION, &v) < 0) return errno_error(errno);
    // An older uinput lacks the setup requests create_device depends on, so it is turned down
    // before a plug-in is tried.
    if (v < kMinUinputVersion) return errno_error(EPROTONOSUPPORT);
    return {};
  }

  // The target type is the 32-bit word at offset 8, followed by the 16-bit vendor and product ids
  // at 12 and 14. The serial must not be 0.
  Answer plug_in(std::span<const std::uint8_t> input, std::uint32_t serial) {
    if (input.size() != kPlugInSize || serial == 0) return errno_error(EINVAL);
    const auto type = load_le<std::uint32_t>(input, 8);
    if (type != kTargetXbox360 && type != kTargetDs4) return errno_error(EINVAL);
    {
      std::scoped_lock lock(mu_);
      if (closed_) return errno_error(EBADF);
      // One device per descriptor, and only once.
      if (created_ || retired_ || creating_) return errno_error(EEXIST);
      if (create_error_) return errno_error(*create_error_);
      // Marks the creation that now runs without the lock. A second plug-in meanwhile gets EEXIST,
      // and device_of does not see the device yet.
      creating_ = true;
    }
    const int e = create_device(type, load_le<std::uint16_t>(input, 12), load_le<std::uint16_t>(input, 14));
    std::scoped_lock lock(mu_);
    creating_ = false;
    if (e != 0) {
      // What failed once fails again: later plug-ins answer at once.
      create_error_ = e;
      return errno_error(e);
    }
    // The handle was closed during the creation. That close saw created_ still false and destroyed
    // nothing, so the new device has to be removed here.
    if (closed_) {
      ioctl(fd_, UI_DEV_DESTROY);
      return errno_error(EBADF);
    }
    created_ = true;
    serial_ = serial;
    type_ = type;
    return {};
  }

  // 0, or the errno of the step that failed.
  int create_device(std::uint32_t type, std::uint16_t vendor, std::uint16_t product) {
    const bool ds4 = type == kTargetDs4;
    // Gives 0 or the errno at once. Each step below runs only while e is 0, so the first failure
    // is the one returned and later steps are skipped.
    auto set = [&](unsigned long request, int bit) { return ioctl(fd_, request, bit) < 0 ? errno : 0; };
    int e = set(UI_SET_EVBIT, EV_KEY);
    if (e == 0) e = set(UI_SET_EVBIT, EV_ABS);
    if (ds4) {
      for (const auto& [bit, key] : kDs4Keys) {
        if (e == 0) e = set(UI_SET_KEYBIT, key);
      }
      // The guide button has its own line because its bit lies in another report byte than the
      // buttons of kDs4Keys.
      if (e == 0) e = set(UI_SET_KEYBIT, BTN_MODE);
      if (e == 0) e = set(UI_SET_EVBIT, EV_FF);
      if (e == 0) e = set(UI_SET_FFBIT, FF_RUMBLE);
    } else {
      for (const auto& [bit, key] : kXbox360Keys) {
        if (e == 0) e = set(UI_SET_KEYBIT, key);
      }
    }
    // Both the axis bit and its range must be set before UI_DEV_CREATE, since the device's
    // abilities are fixed from then on.
    for (const Axis& a : ds4 ? kDs4Axes : kXbox360Axes) {
      if (e == 0) e = set(UI_SET_ABSBIT, a.code);
      uinput_abs_setup abs{};
      abs.code = a.code;
      abs.absinfo.minimum = a.min;
      abs.absinfo.maximum = a.max;
      abs.absinfo.fuzz = a.fuzz;
      abs.absinfo.flat = a.flat;
      abs.absinfo.value = a.initial;
      if (e == 0 && ioctl(fd_, UI_ABS_SETUP, &abs) < 0) e = errno;
    }
    if (e != 0) return e;
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = vendor;
    setup.id.product = product;
    setup.id.version = kDeviceVersion;
    // The struct starts zeroed and one byte is left out of the copy, so the name stays terminated
    // even if it is cut.
    std::strncpy(setup.name, ds4 ? kDs4Name : kXbox360Name, sizeof setup.name - 1);
    // The kernel refuses a device that offers EV_FF with room for no effects, so the pad with
    // rumble needs a number above 0 here.
    setup.ff_effects_max = ds4 ? kEffectsMax : 0;
    if (ioctl(fd_, UI_DEV_SETUP, &setup) < 0) return errno;
    if (ioctl(fd_, UI_DEV_CREATE) < 0) return errno;
    return 0;
  }

  // Only the serial that was plugged in is accepted. Setting retired_ keeps the handle from
  // plugging in again, and await_output then ends with ECANCELED.
  Answer unplug(std::span<const std::uint8_t> input, std::uint32_t serial) {
    if (input.size() != kHeaderSize) return errno_error(EINVAL);
    {
      std::scoped_lock lock(mu_);
      if (!created_ || serial != serial_) return errno_error(ENODEV);
      created_ = false;
      retired_ = true;
    }
    const int r = ioctl(fd_, UI_DEV_DESTROY);
    // Saved right away, because the write in wake_waiters may change errno.
    const int e = errno;
    wake_waiters();
    if (r < 0) return errno_error(e);
    return {};
  }

  // The target type of the plugged-in device of this serial number.
  std::optional<std::uint32_t> device_of(std::uint32_t serial) {
    std::scoped_lock lock(mu_);
    if (!created_ || serial != serial_) return std::nullopt;
    return type_;
  }

  // Sends one report's events in a single write, so they reach the kernel together with their
  // closing SYN_REPORT. An interrupted write is repeated; a short one is answered with EIO.
  Answer emit(const std::vector<PadEvent>& events) {
    std::vector<input_event> raw(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      raw[i].type = events[i].type;
      raw[i].code = events[i].code;
      raw[i].value = events[i].value;
    }
    const std::size_t bytes = raw.size() * sizeof(input_event);
    for (;;) {
      const ssize_t n = ::write(fd_, raw.data(), bytes);
      if (n == static_cast<ssize_t>(bytes)) return {};
      if (n < 0 && errno == EINTR) continue;
      return errno_error(n < 0 ? errno : EIO);
    }
  }

  // Blocks until a rumble value is pending, or until the device is unplugged or the handle closed.
  // The effect requests of programs using the pad are answered from within this wait, by
  // take_device_events.
  Answer await_output(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, std::uint32_t serial) {
    if (input.size() != kDs4NotificationSize || output.size() < kDs4NotificationSize) return errno_error(EINVAL);
    if (device_of(serial) != kTargetDs4) return errno_error(ENODEV);
    for (;;) {
      {
        std::scoped_lock lock(mu_);
        // Checked on every turn and before pending_, so a rumble left over from before an unplug
        // is not delivered.
        if (closed_ || !created_) return errno_error(ECANCELED);
        if (pending_) {
          // The answer repeats the request, then sets the two motor bytes and clears the three
          // light bar bytes, as the input device reports no colour.
          std::copy(input.begin(), input.end(), output.begin());
          output[kNotificationSmallMotor] = pending_->second;
          output[kNotificationLargeMotor] = pending_->first;
          std::fill(output.begin() + kNotificationLightBar, output.begin() + kNotificationLightBar + 3, 0);
          pending_.reset();
          return {};
        }
      }
      // There is no time limit: the wait ends on device traffic, on the wake descriptor or on an
      // error.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno);
      }
      // Woken: the state above says why.
      if (fds[1].revents != 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return errno_error(EIO);
      if (fds[0].revents & POLLIN) take_device_events();
    }
  }

  // Answers effect uploads and erasures and notes what plays.
  void take_device_events() {
    std::array<input_event, 16> evs;
    for (;;) {
      const ssize_t n = ::read(fd_, evs.data(), sizeof evs);
      // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
      // stalling the caller.
      if (n <= 0) return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i) {
        const input_event& ev = evs[i];
        if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
          // The program uploading an effect is held in the kernel until the matching end request,
          // which is why an effect of another type is also answered, with -EINVAL.
          uinput_ff_upload up{};
          up.request_id = static_cast<std::uint32_t>(ev.value);
          if (ioctl(fd_, UI_BEGIN_FF_UPLOAD, &up) < 0) continue;
          if (up.effect.type == FF_RUMBLE) {
            std::scoped_lock lock(mu_);
            // Magnitudes are 16 bits wide and the motors take 8, so the high byte is kept: 0xC000
            // becomes 0xC0, or 192. An upload with a known id replaces the old effect.
            effects_[up.effect.id] = {static_cast<std::uint8_t>(up.effect.u.rumble.strong_magnitude >> 8),
                                      static_cast<std::uint8_t>(up.effect.u.rumble.weak_magnitude >> 8)};
            up.retval = 0;
          } else {
            up.retval = -EINVAL;
          }
          ioctl(fd_, UI_END_FF_UPLOAD, &up);
        } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
          uinput_ff_erase er{};
          er.request_id = static_cast<std::uint32_t>(ev.value);
          if (ioctl(fd_, UI_BEGIN_FF_ERASE, &er) < 0) continue;
          {
            std::scoped_lock lock(mu_);
            effects_.erase(static_cast<std::int16_t>(er.effect_id));
          }
          er.retval = 0;
          ioctl(fd_, UI_END_FF_ERASE, &er);
        } else if (ev.type == EV_FF) {
          std::scoped_lock lock(mu_);
          // For a play event the code is the effect id and the value is the repeat count, 0
          // meaning stop. An id that was not uploaded is passed over. A newer event overwrites a
          // pending one, so the waiter gets only the latest state.
          auto it = effects_.find(static_cast<std::int16_t>(ev.code));
          if (it == effects_.end()) continue;
          // A stop is a rumble of nothing.
          pending_ = ev.value > 0 ? it->second : std::pair<std::uint8_t, std::uint8_t>{0, 0};
        }
      }
    }
  }

  void wake_waiters() {
    // Nothing reads the counter back, so one write keeps the descriptor readable for this and
    // every later poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  const int fd_;
  // Readable for good once the device is unplugged or the handle closed.
  const int wake_;
  // Guards the state below; never held across a wait or a report's write.
  std::mutex mu_;
  // Set once by close() and never cleared.
  bool closed_ = false;
  bool creating_ = false;
  bool created_ = false;
  bool retired_ = false;
  // The errno of a failed creation, given again to later plug-ins on this handle.
  std::optional<int> create_error_;
  std::uint32_t serial_ = 0;
  std::uint32_t type_ = 0;
  std::map<std::int16_t, std::pair<std::uint8_t, std::uint8_t>> effects_;  // id → (large, small)
  std::optional<std::pair<std::uint8_t, std::uint8_t>> pending_;           // played since the last answer
};

class UinputBus final : public PadBus {
 public:
  explicit UinputBus(std::string path) : path_(std::move(path)) {}

  // A missing path, or one that is not a character device, gives an empty list and no error. Other
  // stat failures are passed on.
  Result<std::vector<BusInterface>, std::uint32_t> interfaces() override {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::vector<BusInterface>{};
      return errno_error(errno);
    }
    if (!S_ISCHR(st.st_mode)) return std::vector<BusInterface>{};
    return std::vector<BusInterface>{BusInterface{path_}};
  }

  // Each call makes its own descriptor and so its own pad. The read loop of take_device_events
  // relies on O_NONBLOCK.
  Result<std::shared_ptr<BusHandle>, std::uint32_t> open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int e = errno;
      ::close(fd);
      return errno_error(e);
    }
    return std::shared_ptr<BusHandle>(std::make_shared<UinputHandle>(fd, wake));
  }

 private:
  std::string path_;
};

}  // namespace

// Needs at least 12 bytes: buttons at 0, triggers at 2 and 3, then four signed 16-bit stick values
// from 4 to 11. Every key is sent with its current state, pressed or not; the input core drops
// values that have not changed.
std::vector<PadEvent> xbox360_events(std::span<const std::uint8_t> report) {
  const auto buttons = load_le<std::uint16_t>(report, 0);
  std::vector<PadEvent> out;
  for (const auto& [bit, key] : kXbox360Keys) out.push_back({EV_KEY, key, (buttons & bit) ? 1 : 0});
  out.push_back({EV_ABS, ABS_HAT0X, hat(buttons & kXbox360Left, buttons & kXbox360Right)});
  out.push_back({EV_ABS, ABS_HAT0Y, hat(buttons & kXbox360Up, buttons & kXbox360Down)});
  out.push_back({EV_ABS, ABS_Z, report[2]});
  out.push_back({EV_ABS, ABS_RZ, report[3]});
  out.push_back({EV_ABS, ABS_X, load_le<std::int16_t>(report, 4)});
  // The report's y grows upwards, so it is negated: 1000 becomes -1000. The lowest value, -32768,
  // becomes 32767, since 32768 would lie outside the axis.
  out.push_back({EV_ABS, ABS_Y, turned(load_le<std::int16_t>(report, 6))});
  out.push_back({EV_ABS, ABS_RX, load_le<std::int16_t>(report, 8)});
  out.push_back({EV_ABS, ABS_RY, turned(load_le<std::int16_t>(report, 10))});
  out.push_back({EV_SYN, SYN_REPORT, 0});
  return out;
}

// Needs at least 9 bytes: sticks at 0 to 3, buttons at 4 and 5, the guide bit in 6, triggers at 7
// and 8.
std::vector<PadEvent> ds4_events(std::span<const std::uint8_t> report) {
  const auto buttons = load_le<std::uint16_t>(report, 4);
  std::vector<PadEvent> out;
  for (const auto& [bit, key] : kDs4Keys) out.push_back({EV_KEY, key, (buttons & bit) ? 1 : 0});
  out.push_back({EV_KEY, BTN_MODE, (report[6] & kDs4SpecialGuide) ? 1 : 0});
  // The low nibble is a direction and not a set of bits. With buttons 0x0028 the direction is 8,
  // past the table, so the hat is centred, and bit 0x0020 presses BTN_SOUTH.
  const unsigned direction = buttons & 0x0F;
  const auto [hx, hy] = direction < kDs4Hat.size() ? kDs4Hat[direction] : std::pair<int, int>{0, 0};
  out.push_back({EV_ABS, ABS_HAT0X, hx});
  out.push_back({EV_ABS, ABS_HAT0Y, hy});
  // The report's bytes already grow downwards.
  out.push_back({EV_ABS, ABS_X, report[0]});
  out.push_back({EV_ABS, ABS_Y, report[1]});
  out.push_back({EV_ABS, ABS_RX, report[2]});
  out.push_back({EV_ABS, ABS_RY, report[3]});
  out.push_back({EV_ABS, ABS_Z, report[7]});
  out.push_back({EV_ABS, ABS_RZ, report[8]});
  out.push_back({EV_SYN, SYN_REPORT, 0});
  return out;
}

std::unique_ptr<PadBus> uinput_pad_bus(std::string path) { return std::make_unique<UinputBus>(std::move(path)); }

// The bus is built on the first call and then shared by all callers.
PadBus& os_pad_bus() {
  static UinputBus bus{kUinputPath};
  return bus;
}

}  // namespace kestrune::platform::pad_bus
