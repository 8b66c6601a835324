/*
 * Plays the filter driver's library in memory, with one instance for the whole process. The code
 * under test loads it, looks up its functions by name and calls them from a driver thread that
 * loops over wait, receive and send. A test hands strokes in through feed, which blocks until that
 * loop comes back to wait, then reads what was recorded. One mutex guards the shared records, and
 * one condition variable carries the wake-ups in both directions.
 */
#include "platform/sim/kbd_driver.hpp"

#include <cstring>
#include <string_view>

namespace kestrune::platform::sim {

namespace {
// Only the address matters: load hands it out as the module handle and symbol compares against it.
int sim_driver_module = 0;
// Whether this driver thread holds a stroke it has not finished with.
thread_local bool sim_driver_holding = false;
}  // namespace

SimFilterDriver& SimFilterDriver::instance() {
  // Never destroyed: the driver thread outlives every test.
  static auto* driver = new SimFilterDriver();
  return *driver;
}

// Pending strokes and the fed and handled counts are left alone, because a running driver thread
// carries them on from one test to the next.
void SimFilterDriver::reset(Mode mode) {
  std::scoped_lock hold(mu_);
  mode_ = mode;
  loads_.clear();
  unloads_ = 0;
  filters_.clear();
  sent_.clear();
}

void* SimFilterDriver::load(const std::string& path) {
  std::scoped_lock hold(mu_);
  // Recorded before the mode decides, so failed attempts show up in loads() too.
  loads_.push_back(path);
  const bool by_search = path == "interception.dll";
  switch (mode_) {
    case Mode::Absent: return nullptr;
    case Mode::NoContext:
    case Mode::Present: return by_search ? &sim_driver_module : nullptr;
    case Mode::PresentBesideExe:
      return path == std::string(kExeDir) + "/resources/interception/interception.dll" ? &sim_driver_module : nullptr;
  }
  return nullptr;
}

// The static members have no hidden object argument, so their addresses can stand in for the
// library's plain functions. Unknown names and foreign modules answer null.
void* SimFilterDriver::symbol(void* module, const char* name) {
  if (module != &sim_driver_module) return nullptr;
  const std::string_view n(name);
  if (n == "interception_create_context") return reinterpret_cast<void*>(&create_context);
  if (n == "interception_set_filter") return reinterpret_cast<void*>(&set_filter);
  if (n == "interception_wait") return reinterpret_cast<void*>(&wait);
  if (n == "interception_receive") return reinterpret_cast<void*>(&receive);
  if (n == "interception_send") return reinterpret_cast<void*>(&send);
  if (n == "interception_is_keyboard") return reinterpret_cast<void*>(&is_keyboard);
  if (n == "interception_is_mouse") return reinterpret_cast<void*>(&is_mouse);
  return nullptr;
}

void SimFilterDriver::unload(void*) {
  std::scoped_lock hold(mu_);
  ++unloads_;
}

kbd_driver::Context SimFilterDriver::create_context() {
  auto& d = instance();
  std::scoped_lock hold(d.mu_);
  return d.mode_ == Mode::NoContext ? nullptr : &d;
}

void SimFilterDriver::set_filter(kbd_driver::Context, kbd_driver::Predicate predicate, kbd_driver::Filter filter) {
  auto& d = instance();
  std::scoped_lock hold(d.mu_);
  // Any predicate other than our own is_keyboard is recorded as false, the mouse value.
  d.filters_.emplace_back(predicate == &is_keyboard, filter);
}

// Example: feed makes fed_ 1 and sleeps; wait returns the device, receive marks the thread as
// holding, and the next wait raises handled_ to 1, which releases feed. The count must go up
// before this call blocks again, or feed would run into its limit.
kbd_driver::Device SimFilterDriver::wait(kbd_driver::Context) {
  auto& d = instance();
  std::unique_lock hold(d.mu_);
  // Asking for the next stroke ends the handling of the last one.
  if (sim_driver_holding) {
    sim_driver_holding = false;
    ++d.handled_;
    d.cv_.notify_all();
  }
  d.cv_.wait(hold, [&] { return !d.pending_.empty(); });
  // Parked here because wait answers only the device; receive collects the bytes.
  d.taken_ = std::move(d.pending_.front());
  d.pending_.pop_front();
  return d.taken_->first;
}

int SimFilterDriver::receive(kbd_driver::Context, kbd_driver::Device device, void* strokes, unsigned count) {
  auto& d = instance();
  std::scoped_lock hold(d.mu_);
  // A call for another device leaves the parked stroke in place. One stroke is handed over even
  // when count is larger.
  if (!d.taken_ || d.taken_->first != device || count < 1) return 0;
  std::memcpy(strokes, d.taken_->second.data(), kbd_driver::kStrokeSize);
  d.taken_.reset();
  ++d.received_;
  sim_driver_holding = true;
  return 1;
}

int SimFilterDriver::send(kbd_driver::Context, kbd_driver::Device device, const void* strokes, unsigned count) {
  auto& d = instance();
  std::scoped_lock hold(d.mu_);
  for (unsigned i = 0; i < count; ++i) {
    Stroke s;
    // Strokes lie back to back, so the one at index 2 starts at twice kStrokeSize.
    std::memcpy(s.data(), static_cast<const unsigned char*>(strokes) + i * kbd_driver::kStrokeSize, s.size());
    d.sent_.emplace_back(device, s);
  }
  return static_cast<int>(count);
}

int SimFilterDriver::is_keyboard(kbd_driver::Device device) { return device >= 1 && device <= 10 ? 1 : 0; }
int SimFilterDriver::is_mouse(kbd_driver::Device device) { return device >= 11 && device <= 20 ? 1 : 0; }

bool SimFilterDriver::feed(kbd_driver::Device device, const Stroke& stroke) {
  std::unique_lock hold(mu_);
  pending_.emplace_back(device, stroke);
  // The number of this stroke; handled_ reaches it once this stroke and those before it are done
  // with.
  const auto mine = ++fed_;
  cv_.notify_all();
  // On a timeout the answer is false, but the stroke stays queued.
  return cv_.wait_for(hold, std::chrono::seconds(5), [&] { return handled_ >= mine; });
}

SimFilterDriver::Stroke SimFilterDriver::key_stroke(std::uint16_t scan, std::uint16_t state) {
  // Zeroed first, so bytes beyond the smaller key structure are defined.
  Stroke s{};
  kbd_driver::KeyStroke k{scan, state, 0};
  std::memcpy(s.data(), &k, sizeof k);
  return s;
}

SimFilterDriver::Stroke SimFilterDriver::mouse_stroke(std::uint16_t state, std::uint16_t flags, std::int16_t rolling,
                                                      std::int32_t x, std::int32_t y) {
  Stroke s{};
  kbd_driver::MouseStroke m{state, flags, rolling, x, y, 0};
  std::memcpy(s.data(), &m, sizeof m);
  return s;
}

std::vector<std::string> SimFilterDriver::loads() {
  std::scoped_lock hold(mu_);
  return loads_;
}
int SimFilterDriver::unloads() {
  std::scoped_lock hold(mu_);
  return unloads_;
}
std::vector<std::pair<bool, kbd_driver::Filter>> SimFilterDriver::filters() {
  std::scoped_lock hold(mu_);
  return filters_;
}
std::vector<std::pair<kbd_driver::Device, SimFilterDriver::Stroke>> SimFilterDriver::sent_back() {
  std::scoped_lock hold(mu_);
  return sent_;
}
void SimFilterDriver::clear_records() {
  std::scoped_lock hold(mu_);
  filters_.clear();
  sent_.clear();
}

}  // namespace kestrune::platform::sim
