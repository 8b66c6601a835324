/*
 * Simulates the virtual-pad bus with one State shared by the bus object and the handles it opens.
 * Tests script refusals and outputs through the bus, while the code under test sends its requests
 * through a handle's control. That call records the request, checks it and then answers from the
 * scripted state. Notification requests block inside control until an output, a scripted error, an
 * unplug or a close ends them. Everything runs under the state's single mutex.
 */
#include "platform/sim/pad_bus.hpp"

#include <algorithm>

#include "common/byte_order.hpp"

namespace kestrune::platform::sim {

namespace pb = pad_bus;

// Held by shared pointer from both sides, so a handle stays usable after the SimPadBus is gone.
struct SimPadBus::State {
  // Guards everything below; waits release it.
  mutable std::mutex mu;
  // Shared by blocked notifications and by tests waiting for them to block, hence notify_all:
  // waking a single thread could pick one whose condition does not hold.
  std::condition_variable changed;

  std::vector<pb::BusInterface> interfaces;
  std::optional<std::uint32_t> listing_error;
  std::map<std::string, std::uint32_t> open_errors;
  bool refuse_version = false;
  std::uint32_t refused_serials_through = 0;
  std::optional<std::uint32_t> readiness_error;
  std::optional<std::uint32_t> xbox360_error;
  std::optional<std::uint32_t> extended_error;
  std::optional<std::uint32_t> notification_error;
  // One queue for the whole bus; an output is not tied to a serial number.
  std::deque<SimPadOutput> outputs;
  std::size_t waiting_notifications = 0;

  std::vector<SimBusRequest> requests;
  std::vector<SimPluggedPad> plugged;
  std::uint64_t handles_opened = 0;
  std::uint64_t handles_closed = 0;
  std::uint64_t unplug_generation = 0;  // moves at every unplug and close

  // Call with mu held. Both fields must match, so a pad plugged in through another handle counts
  // as missing.
  std::vector<SimPluggedPad>::iterator find_pad(std::uint64_t handle, std::uint32_t serial) {
    return std::find_if(plugged.begin(), plugged.end(),
                        [&](const SimPluggedPad& p) { return p.handle == handle && p.serial == serial; });
  }
};

namespace {

using Answer = Result<void, std::uint32_t>;

class SimBusHandle final : public pb::BusHandle {
 public:
  SimBusHandle(std::shared_ptr<SimPadBus::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~SimBusHandle() override { close(); }

  Answer control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) override {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    // Recorded before any check, so refused requests and those on a closed handle are listed as
    // well.
    s.requests.push_back(SimBusRequest{id_, code, Bytes(input.begin(), input.end())});
    if (closed_) return err(pb::kErrorInvalidHandle);
    // The header starts with the request's total size, little-endian, which must equal the bytes
    // given. The length test comes first so that no field is read from a short input.
    if (input.size() < pb::kHeaderSize || load_le<std::uint32_t>(input, 0) != input.size()) {
      return err(pb::kErrorInvalidParameter);
    }
    const std::uint32_t serial = load_le<std::uint32_t>(input, 4);
    switch (code) {
      case pb::kCheckVersion:
        // This request carries the version where the others carry a serial number.
        if (input.size() != pb::kHeaderSize || serial != pb::kBusVersion || s.refuse_version) {
          return err(pb::kErrorInvalidParameter);
        }
        return {};
      case pb::kPlugIn: return plug_in(s, input, serial);
      case pb::kWaitReady:
        if (input.size() != pb::kHeaderSize) return err(pb::kErrorInvalidParameter);
        // A missing pad is reported ahead of the scripted readiness error.
        if (s.find_pad(id_, serial) == s.plugged.end()) return err(pb::kErrorDeviceNotReady);
        if (s.readiness_error) return err(*s.readiness_error);
        return {};
      case pb::kUnplug: {
        if (input.size() != pb::kHeaderSize) return err(pb::kErrorInvalidParameter);
        auto it = s.find_pad(id_, serial);
        if (it == s.plugged.end()) return err(pb::kErrorDeviceNotReady);
        s.plugged.erase(it);
        // Moved after the erase and under the same lock, so a woken notification finds its pad
        // already gone.
        ++s.unplug_generation;
        s.changed.notify_all();
        return {};
      }
      case pb::kXbox360Report:
        if (input.size() != pb::kXbox360RequestSize) return err(pb::kErrorInvalidParameter);
        if (!plugged_as(s, serial, pb::kTargetXbox360)) return err(pb::kErrorDeviceNotReady);
        if (s.xbox360_error) return err(*s.xbox360_error);
        return {};
      case pb::kDs4Report:
        if (input.size() != pb::kDs4RequestSize && input.size() != pb::kDs4ExtendedRequestSize) {
          return err(pb::kErrorInvalidParameter);
        }
        if (!plugged_as(s, serial, pb::kTargetDs4)) return err(pb::kErrorDeviceNotReady);
        // Only the longer form is refused here; plain reports still succeed.
        if (input.size() == pb::kDs4ExtendedRequestSize && s.extended_error) return err(*s.extended_error);
        return {};
      // The lock goes along because the wait has to release it; otherwise no other thread could
      // unplug, close or deliver.
      case pb::kDs4Notification: return await_output(s, lock, input, output, serial);
      default: return err(pb::kErrorInvalidFunction);
    }
  }

  void close() override {
    auto& s = *state_;
    std::scoped_lock lock(s.mu);
    // The destructor closes again, so a second call must not count twice.
    if (closed_) return;
    closed_ = true;
    // Closing the handle unplugs what it plugged in.
    std::erase_if(s.plugged, [&](const SimPluggedPad& p) { return p.handle == id_; });
    ++s.handles_closed;
    ++s.unplug_generation;
    s.changed.notify_all();
  }

 private:
  Answer plug_in(SimPadBus::State& s, std::span<const std::uint8_t> input, std::uint32_t serial) {
    if (input.size() != pb::kPlugInSize) return err(pb::kErrorInvalidParameter);
    const auto type = load_le<std::uint32_t>(input, 8);
    if (type != pb::kTargetXbox360 && type != pb::kTargetDs4) return err(pb::kErrorInvalidParameter);
    // Searches the pads of all handles, since serial numbers are unique across the bus.
    const bool taken = std::any_of(s.plugged.begin(), s.plugged.end(),
                                   [&](const SimPluggedPad& p) { return p.serial == serial; });
    // With refused_serials_through at 3, serials 1 to 3 are refused and 4 is accepted if free.
    // Serial 0 is refused even when nothing is scripted.
    if (serial == 0 || serial <= s.refused_serials_through || taken) return err(kSimSerialTaken);
    s.plugged.push_back(SimPluggedPad{id_, serial, type, load_le<std::uint16_t>(input, 12),
                                      load_le<std::uint16_t>(input, 14)});
    return {};
  }

  bool plugged_as(SimPadBus::State& s, std::uint32_t serial, std::uint32_t type) {
    auto it = s.find_pad(id_, serial);
    return it != s.plugged.end() && it->target_type == type;
  }

  Answer await_output(SimPadBus::State& s, std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output, std::uint32_t serial) {
    if (input.size() != pb::kDs4NotificationSize || output.size() < pb::kDs4NotificationSize) {
      return err(pb::kErrorInvalidParameter);
    }
    if (!plugged_as(s, serial, pb::kTargetDs4)) return err(pb::kErrorDeviceNotReady);
    // The pad is plugged in at this generation, so it need not be searched for again until the
    // number moves. If it goes from 5 to 6 because another pad left, the search still finds this
    // one and the wait goes on.
    const std::uint64_t generation = s.unplug_generation;
    ++s.waiting_notifications;
    // Wakes wait_for_waiting_notifications, which watches the count just raised.
    s.changed.notify_all();
    auto gone = [&] { return closed_ || (s.unplug_generation != generation && !plugged_as(s, serial, pb::kTargetDs4)); };
    s.changed.wait(lock, [&] { return gone() || s.notification_error || !s.outputs.empty(); });
    --s.waiting_notifications;
    // Checked in this order: a vanished pad wins over a scripted error, and both leave queued
    // outputs for a later request.
    if (gone()) return err(pb::kErrorOperationAborted);
    if (s.notification_error) return err(*s.notification_error);
    // Taken under the lock, so one output completes one request; other waiters find the queue
    // empty and sleep on.
    const SimPadOutput out = s.outputs.front();
    s.outputs.pop_front();
    // The answer echoes the request, then the motor and light bar bytes are written over it. The
    // size check on entry ensures the copy fits.
    std::copy(input.begin(), input.end(), output.begin());
    output[pb::kNotificationSmallMotor] = out.small_motor;
    output[pb::kNotificationLargeMotor] = out.large_motor;
    std::copy(out.light_bar.begin(), out.light_bar.end(), output.begin() + pb::kNotificationLightBar);
    return {};
  }

  std::shared_ptr<SimPadBus::State> state_;
  std::uint64_t id_;
  bool closed_ = false;  // under the state's lock
};

}  // namespace

SimPadBus::SimPadBus() : state_(std::make_shared<State>()) {
  state_->interfaces.push_back(std::string(kSimBusPath));
}

Result<std::vector<pb::BusInterface>, std::uint32_t> SimPadBus::interfaces() {
  std::scoped_lock lock(state_->mu);
  if (state_->listing_error) return err(*state_->listing_error);
  return state_->interfaces;
}

Result<std::shared_ptr<pb::BusHandle>, std::uint32_t> SimPadBus::open(const std::string& path) {
  std::scoped_lock lock(state_->mu);
  // A scripted failure comes before the listing, so even a listed path can be made to fail.
  if (auto it = state_->open_errors.find(path); it != state_->open_errors.end()) return err(it->second);
  const bool listed = std::any_of(state_->interfaces.begin(), state_->interfaces.end(),
                                  [&](const pb::BusInterface& i) { return i.ok() && *i == path; });
  constexpr std::uint32_t kFileNotFound = 2;
  if (!listed) return err(kFileNotFound);
  // Incremented first, so the first handle gets id 1, and the counter doubles as the number
  // opened.
  return std::shared_ptr<pb::BusHandle>(std::make_shared<SimBusHandle>(state_, ++state_->handles_opened));
}

// Handles already open keep working, since control does not consult this list.
void SimPadBus::set_interfaces(std::vector<pb::BusInterface> interfaces) {
  std::scoped_lock lock(state_->mu);
  state_->interfaces = std::move(interfaces);
}

void SimPadBus::fail_listing(std::optional<std::uint32_t> code) {
  std::scoped_lock lock(state_->mu);
  state_->listing_error = code;
}

void SimPadBus::fail_open(const std::string& path, std::uint32_t code) {
  std::scoped_lock lock(state_->mu);
  state_->open_errors[path] = code;
}

void SimPadBus::refuse_version(bool refuse) {
  std::scoped_lock lock(state_->mu);
  state_->refuse_version = refuse;
}

void SimPadBus::refuse_serials_through(std::uint32_t last) {
  std::scoped_lock lock(state_->mu);
  state_->refused_serials_through = last;
}

void SimPadBus::refuse_readiness(std::optional<std::uint32_t> code) {
  std::scoped_lock lock(state_->mu);
  state_->readiness_error = code;
}

void SimPadBus::refuse_xbox360_reports(std::optional<std::uint32_t> code) {
  std::scoped_lock lock(state_->mu);
  state_->xbox360_error = code;
}

void SimPadBus::refuse_extended_reports(std::optional<std::uint32_t> code) {
  std::scoped_lock lock(state_->mu);
  state_->extended_error = code;
}

void SimPadBus::fail_notifications(std::optional<std::uint32_t> code) {
  std::scoped_lock lock(state_->mu);
  state_->notification_error = code;
  // Blocked notifications must wake to see the code; if it was cleared instead, they go back to
  // waiting.
  state_->changed.notify_all();
}

void SimPadBus::deliver_output(SimPadOutput output) {
  std::scoped_lock lock(state_->mu);
  // With no request waiting the output stays queued, and outputs are handed out in order of
  // delivery.
  state_->outputs.push_back(output);
  state_->changed.notify_all();
}

bool SimPadBus::wait_for_waiting_notifications(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // True at once if enough are already waiting, false if the limit passes first.
  return state_->changed.wait_for(lock, limit, [&] { return state_->waiting_notifications >= count; });
}

std::vector<SimBusRequest> SimPadBus::requests() const {
  std::scoped_lock lock(state_->mu);
  return state_->requests;
}

std::vector<SimPluggedPad> SimPadBus::plugged() const {
  std::scoped_lock lock(state_->mu);
  return state_->plugged;
}

std::size_t SimPadBus::handles_opened() const {
  std::scoped_lock lock(state_->mu);
  return state_->handles_opened;
}

std::size_t SimPadBus::handles_closed() const {
  std::scoped_lock lock(state_->mu);
  return state_->handles_closed;
}

}  // namespace kestrune::platform::sim
