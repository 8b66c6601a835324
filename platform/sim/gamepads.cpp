/*
 * Keeps a table of scripted pads under one mutex, so that a test can change it while another
 * thread reads through the Gamepads interface. Plugging and unplugging raise a counter that
 * wait_event and poll_event draw down one at a time. Reads go from handle to instance id to pad,
 * so a handle can outlive its pad and then gives neutral answers.
 */
#include "platform/sim/gamepads.hpp"

namespace kestrune::platform::sim {

using gamepads::EventKind;
using gamepads::InstanceId;
using gamepads::Pad;

InstanceId SimGamepads::plug(SimPad pad) {
  std::scoped_lock lock(mu_);
  const InstanceId id = next_++;
  pads_[id] = std::move(pad);
  ++events_;
  cv_.notify_all();
  return id;
}

// An unknown id still queues an event. Handles on the pad stay open until close, and since ids are
// not reused, plugging the pad in again does not revive them.
void SimGamepads::unplug(InstanceId id) {
  std::scoped_lock lock(mu_);
  pads_.erase(id);
  ++events_;
  cv_.notify_all();
}

// The callback runs with mu_ held, so it must not call back into this object.
void SimGamepads::update(InstanceId id, const std::function<void(SimPad&)>& change) {
  std::scoped_lock lock(mu_);
  if (auto it = pads_.find(id); it != pads_.end()) change(it->second);
}

void SimGamepads::release_init() {
  std::scoped_lock lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::vector<SimRumble> SimGamepads::rumbles() const {
  std::scoped_lock lock(mu_);
  return rumbles_;
}

int SimGamepads::open_pads() const {
  std::scoped_lock lock(mu_);
  return static_cast<int>(open_.size());
}

bool SimGamepads::init() {
  if (init_ == SimInit::Hangs) {
    std::unique_lock lock(mu_);
    // released_ stays set, so a release that comes before init is not lost.
    cv_.wait(lock, [&] { return released_; });
    return false;
  }
  return init_ == SimInit::Ok;
}

std::optional<EventKind> SimGamepads::wait_event(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Waits on the count, not the notification: an event queued earlier returns at once, and two
  // plugs give two events.
  if (!cv_.wait_for(lock, timeout, [&] { return events_ > 0; })) return std::nullopt;
  --events_;
  return EventKind::DeviceChange;
}

std::optional<EventKind> SimGamepads::poll_event() {
  std::scoped_lock lock(mu_);
  if (events_ == 0) return std::nullopt;
  --events_;
  return EventKind::DeviceChange;
}

std::vector<InstanceId> SimGamepads::list() {
  std::scoped_lock lock(mu_);
  std::vector<InstanceId> out;
  for (const auto& [id, p] : pads_) out.push_back(id);
  return out;
}

Pad* SimGamepads::open(InstanceId id) {
  std::scoped_lock lock(mu_);
  auto it = pads_.find(id);
  if (it == pads_.end() || !it->second.opens) return nullptr;
  // A handle of its own per open, as SDL gives.
  Pad* handle = reinterpret_cast<Pad*>(new Open{id});
  open_[handle] = id;
  return handle;
}

// Each handle from open must be closed once. The cast restores the type that open allocated, which
// delete needs.
void SimGamepads::close(Pad* pad) {
  std::scoped_lock lock(mu_);
  open_.erase(pad);
  delete reinterpret_cast<Open*>(pad);
}

std::array<std::uint8_t, 16> SimGamepads::guid(InstanceId id) {
  std::scoped_lock lock(mu_);
  auto it = pads_.find(id);
  return it == pads_.end() ? std::array<std::uint8_t, 16>{} : it->second.guid;
}

// The caller holds mu_ for as long as it uses the result, which points into pads_. Null means a
// closed handle or an unplugged pad.
const SimPad* SimGamepads::pad_of(Pad* pad) const {
  auto o = open_.find(pad);
  if (o == open_.end()) return nullptr;
  auto it = pads_.find(o->second);
  return it == pads_.end() ? nullptr : &it->second;
}

std::optional<std::string> SimGamepads::name(Pad* pad) {
  std::scoped_lock lock(mu_);
  const SimPad* p = pad_of(pad);
  return p ? p->name : std::nullopt;
}

bool SimGamepads::button(Pad* pad, int b) {
  std::scoped_lock lock(mu_);
  const SimPad* p = pad_of(pad);
  return p && b >= 0 && b < gamepads::kButtonCount && p->buttons[static_cast<std::size_t>(b)];
}

std::int16_t SimGamepads::axis(Pad* pad, int a) {
  std::scoped_lock lock(mu_);
  const SimPad* p = pad_of(pad);
  return (p && a >= 0 && a < gamepads::kAxisCount) ? p->axes[static_cast<std::size_t>(a)] : std::int16_t{0};
}

int SimGamepads::battery_percent(Pad* pad) {
  std::scoped_lock lock(mu_);
  const SimPad* p = pad_of(pad);
  return p ? p->battery : -1;
}

// A rumble refused through rumble_ok is still recorded; one on a closed handle or an unplugged pad
// is not.
bool SimGamepads::rumble(Pad* pad, std::uint16_t low, std::uint16_t high, std::uint32_t duration_ms) {
  std::scoped_lock lock(mu_);
  auto o = open_.find(pad);
  const SimPad* p = pad_of(pad);
  if (o == open_.end() || p == nullptr) return false;
  rumbles_.push_back(SimRumble{o->second, low, high, duration_ms});
  return p->rumble_ok;
}

}  // namespace kestrune::platform::sim
