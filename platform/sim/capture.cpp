/*
 * Plays a display system from scripted state: set-up calls store outputs, errors and queued
 * answers, and the objects handed out read them back. Control runs from open() to a display, on to
 * a device bound to one adapter, and then to a duplication whose acquisitions take the queued
 * answers. These objects share one State through a shared_ptr, so they keep working after the
 * system object is gone, and later set-up still reaches them. A separate simulation keeps named
 * desktops, open handles and the desktop each thread switched to, under its own mutex.
 */
#include "platform/sim/capture.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune::platform::sim {

using capture::AcquireStatus;
using capture::Error;

// The optional errors answer each matching call until they are cleared, whereas duplicate_failures
// and acquisitions lose one entry per call. Both queues belong to the system, so several
// duplications draw from the same acquisitions.
struct SimDisplaySystem::State {
  mutable std::mutex mu;
  std::vector<SimOutput> outputs;
  std::optional<Error> open_error;
  std::optional<Error> enumeration_error;
  std::optional<Error> rect_error;
  std::optional<Error> device_error;
  std::optional<Error> cursor_error;
  std::optional<Error> shape_error;
  std::deque<Error> duplicate_failures;
  std::function<void(std::size_t)> duplicate_hook;
  std::deque<SimAcquire> acquisitions;
  capture::CursorInfo cursor;
  capture::PointerShape shape;
  std::size_t opens = 0;
  std::size_t enumerations = 0;
  std::size_t duplicate_attempts = 0;
  std::size_t live_duplications = 0;
  std::vector<int> priorities;

  // Call this with mu held and finish with the pointer before releasing it, because set_outputs
  // replaces the vector. The first match wins if ids repeat; an unknown id gives null.
  const SimOutput* find(std::uint64_t id) const {
    for (const auto& o : outputs) {
      if (o.desc.id == id) return &o;
    }
    return nullptr;
  }
};

namespace {

using State = SimDisplaySystem::State;

// Turns the desktop rectangle, which is in rotated coordinates, back into the unrotated mode: a
// 1080x1920 rectangle with Rotate90 gives a 1920x1080 mode. The subtraction is done in 64 bits so
// extreme coordinates cannot overflow, and an inverted rectangle gives 0 rather than a huge
// unsigned size.
capture::ModeDesc mode_of(const SimOutput& o) {
  const auto w =
      static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{o.desc.desktop.right} - o.desc.desktop.left));
  const auto h =
      static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{o.desc.desktop.bottom} - o.desc.desktop.top));
  const bool sideways = o.rotation == capture::Rotation::Rotate90 || o.rotation == capture::Rotation::Rotate270;
  capture::ModeDesc m;
  m.width = sideways ? h : w;
  m.height = sideways ? w : h;
  m.rotation = o.rotation;
  m.desktop_in_system_memory = false;
  return m;
}

class SimDuplication final : public capture::Duplication {
 public:
  // The image starts as zeros at four bytes per pixel. Widening to size_t first keeps the product
  // from wrapping in 32 bits.
  SimDuplication(std::shared_ptr<State> state, capture::ModeDesc mode)
      : state_(std::move(state)), mode_(mode), pixels_(std::size_t{mode.width} * mode.height * 4, 0) {}
  // Balances the increment in duplicate_output. It takes the mutex, so a duplication must not be
  // destroyed by code that already holds it.
  ~SimDuplication() override {
    std::scoped_lock lock(state_->mu);
    --state_->live_duplications;
  }

  capture::ModeDesc desc() const override { return mode_; }
  std::span<const std::uint8_t> image() const override { return pixels_; }
  std::optional<std::string> notice() const override { return std::nullopt; }

  // Ignores the timeout and answers at once: an empty queue means NoNewFrame instead of a wait.
  // Statuses other than Frame pass through with their info and error and leave the image
  // untouched.
  capture::Acquired acquire_next_frame(std::chrono::milliseconds) override {
    std::scoped_lock lock(state_->mu);
    if (state_->acquisitions.empty()) return capture::Acquired{AcquireStatus::NoNewFrame, {}, std::nullopt};
    SimAcquire a = std::move(state_->acquisitions.front());
    state_->acquisitions.pop_front();
    if (a.status == AcquireStatus::Frame) {
      // The size must match exactly, since image() promises a buffer of the mode's size. With
      // neither a matching image nor a fill, the frame repeats the previous pixels.
      if (a.image.size() == pixels_.size()) {
        pixels_ = std::move(a.image);
      } else if (a.fill) {
        // Copies the value in host byte order, so on a little-endian machine 0xFF102030 is stored
        // as 30 20 10 FF, that is B, G, R, A.
        for (std::size_t i = 0; i < pixels_.size(); i += 4) std::memcpy(&pixels_[i], &*a.fill, 4);
      }
    }
    return capture::Acquired{a.status, a.info, a.error};
  }

  Result<capture::PointerShape, Error> pointer_shape() override {
    std::scoped_lock lock(state_->mu);
    if (state_->shape_error) return err(*state_->shape_error);
    return state_->shape;
  }

 private:
  std::shared_ptr<State> state_;
  capture::ModeDesc mode_;
  Bytes pixels_;
};

class SimDevice final : public capture::Device {
 public:
  SimDevice(std::shared_ptr<State> state, std::uint32_t adapter) : state_(std::move(state)), adapter_(adapter) {}

  void set_gpu_thread_priority(int priority) override {
    std::scoped_lock lock(state_->mu);
    state_->priorities.push_back(priority);
  }

  // An attempt is counted, then the hook runs, then a queued failure is used up, and only after
  // that is the output itself checked. A queued failure is therefore spent even on an output that
  // would have been refused anyway.
  Result<std::unique_ptr<capture::Duplication>, Error> duplicate_output(const capture::OutputDesc& output) override {
    std::function<void(std::size_t)> hook;
    std::size_t attempt = 0;
    {
      std::scoped_lock lock(state_->mu);
      attempt = ++state_->duplicate_attempts;
      hook = state_->duplicate_hook;
    }
    // Runs without the lock, on a copy, so the hook may call back into the system, for example to
    // change the outputs or queue a failure. The answer below then reflects that change.
    if (hook) hook(attempt);
    std::scoped_lock lock(state_->mu);
    if (!state_->duplicate_failures.empty()) {
      Error e = std::move(state_->duplicate_failures.front());
      state_->duplicate_failures.pop_front();
      return err(std::move(e));
    }
    const SimOutput* o = state_->find(output.id);
    if (o == nullptr || !o->desc.attached) {
      return err(Error{"DuplicateOutput", "the output is not part of the desktop", capture::kErrorAccessLost});
    }
    // The adapter comes from the current table rather than the caller's description, which may be
    // out of date after set_outputs.
    if (o->desc.adapter != adapter_) {
      return err(Error{"DuplicateOutput", "the output belongs to another adapter", capture::kErrorInvalidArg});
    }
    ++state_->live_duplications;
    return std::unique_ptr<capture::Duplication>(new SimDuplication(state_, mode_of(*o)));
  }

 private:
  std::shared_ptr<State> state_;
  std::uint32_t adapter_;
};

class SimDisplay final : public capture::Display {
 public:
  explicit SimDisplay(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Counts the call before looking at the scripted error, so failed enumerations are included.
  // Outputs that are not attached are listed too.
  Result<std::vector<capture::OutputDesc>, Error> outputs() override {
    std::scoped_lock lock(state_->mu);
    ++state_->enumerations;
    if (state_->enumeration_error) return err(*state_->enumeration_error);
    std::vector<capture::OutputDesc> out;
    for (const auto& o : state_->outputs) out.push_back(o.desc);
    return out;
  }

  // Looks the output up again by id, so a caller holding an old description gets the present
  // rectangle, or an error once the id has left the table.
  Result<capture::Rect, Error> output_rect(const capture::OutputDesc& output) override {
    std::scoped_lock lock(state_->mu);
    if (state_->rect_error) return err(*state_->rect_error);
    const SimOutput* o = state_->find(output.id);
    if (o == nullptr) return err(Error{"GetDesc", "the output is gone", capture::kErrorNotFound});
    return o->desc.desktop;
  }

  // Trusts the adapter in the description and does not look the output up; a stale one shows only
  // when duplicate_output is called.
  Result<std::unique_ptr<capture::Device>, Error> create_device(const capture::OutputDesc& output) override {
    std::scoped_lock lock(state_->mu);
    if (state_->device_error) return err(*state_->device_error);
    return std::unique_ptr<capture::Device>(new SimDevice(state_, output.adapter));
  }

  Result<capture::CursorInfo, Error> cursor_info() override {
    std::scoped_lock lock(state_->mu);
    if (state_->cursor_error) return err(*state_->cursor_error);
    return state_->cursor;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

SimDisplaySystem::SimDisplaySystem() : state_(std::make_shared<State>()) {}

void SimDisplaySystem::set_outputs(std::vector<SimOutput> outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Positions count every entry, not just the unnumbered ones: ids 0, 7, 0 become 1, 7, 3. This
    // needs no lock, as the vector is still local.
    if (outputs[i].desc.id == 0) outputs[i].desc.id = i + 1;
  }
  std::scoped_lock lock(state_->mu);
  state_->outputs = std::move(outputs);
}

void SimDisplaySystem::fail_open(std::optional<Error> error) {
  std::scoped_lock lock(state_->mu);
  state_->open_error = std::move(error);
}

void SimDisplaySystem::fail_enumeration(std::optional<Error> error) {
  std::scoped_lock lock(state_->mu);
  state_->enumeration_error = std::move(error);
}

void SimDisplaySystem::fail_output_rect(std::optional<Error> error) {
  std::scoped_lock lock(state_->mu);
  state_->rect_error = std::move(error);
}

void SimDisplaySystem::fail_create_device(std::optional<Error> error) {
  std::scoped_lock lock(state_->mu);
  state_->device_error = std::move(error);
}

void SimDisplaySystem::fail_cursor_info(std::optional<Error> error) {
  std::scoped_lock lock(state_->mu);
  state_->cursor_error = std::move(error);
}

void SimDisplaySystem::fail_pointer_shape(std::optional<Error> error) {
  std::scoped_lock lock(state_->mu);
  state_->shape_error = std::move(error);
}

void SimDisplaySystem::fail_duplicate(Error error, std::size_t times) {
  std::scoped_lock lock(state_->mu);
  // Appends, so two calls with 2 and 1 times give three failures in that order; 0 times adds
  // nothing.
  for (std::size_t i = 0; i < times; ++i) state_->duplicate_failures.push_back(error);
}

void SimDisplaySystem::on_duplicate_attempt(std::function<void(std::size_t)> hook) {
  std::scoped_lock lock(state_->mu);
  state_->duplicate_hook = std::move(hook);
}

void SimDisplaySystem::push_acquire(SimAcquire answer) {
  std::scoped_lock lock(state_->mu);
  state_->acquisitions.push_back(std::move(answer));
}

void SimDisplaySystem::set_cursor(capture::CursorInfo cursor) {
  std::scoped_lock lock(state_->mu);
  state_->cursor = cursor;
}

void SimDisplaySystem::set_pointer_shape(capture::PointerShape shape) {
  std::scoped_lock lock(state_->mu);
  state_->shape = std::move(shape);
}

std::size_t SimDisplaySystem::opens() const {
  std::scoped_lock lock(state_->mu);
  return state_->opens;
}

std::size_t SimDisplaySystem::enumerations() const {
  std::scoped_lock lock(state_->mu);
  return state_->enumerations;
}

std::size_t SimDisplaySystem::duplicate_attempts() const {
  std::scoped_lock lock(state_->mu);
  return state_->duplicate_attempts;
}

std::size_t SimDisplaySystem::live_duplications() const {
  std::scoped_lock lock(state_->mu);
  return state_->live_duplications;
}

std::vector<int> SimDisplaySystem::gpu_priorities() const {
  std::scoped_lock lock(state_->mu);
  return state_->priorities;
}

// Counts failed opens as well. Each success makes a new display over the same State.
Result<std::shared_ptr<capture::Display>, Error> SimDisplaySystem::open() {
  std::scoped_lock lock(state_->mu);
  ++state_->opens;
  if (state_->open_error) return err(*state_->open_error);
  return std::shared_ptr<capture::Display>(new SimDisplay(state_));
}

void SimDesktops::set_input_desktop(std::string name) {
  std::scoped_lock lock(mu_);
  input_ = std::move(name);
}

void SimDesktops::fail_open(bool fail) {
  std::scoped_lock lock(mu_);
  fail_open_ = fail;
}

void SimDesktops::fail_set(bool fail) {
  std::scoped_lock lock(mu_);
  fail_set_ = fail;
}

void SimDesktops::fail_names(bool fail) {
  std::scoped_lock lock(mu_);
  fail_names_ = fail;
}

// Threads that never switched have no entry and count as being on "Default".
std::string SimDesktops::current_thread_desktop() const {
  std::scoped_lock lock(mu_);
  auto it = threads_.find(std::this_thread::get_id());
  return it == threads_.end() ? "Default" : it->second;
}

std::size_t SimDesktops::opens() const {
  std::scoped_lock lock(mu_);
  return opens_;
}

std::size_t SimDesktops::open_handles() const {
  std::scoped_lock lock(mu_);
  return open_.size();
}

std::size_t SimDesktops::thread_switches() const {
  std::scoped_lock lock(mu_);
  return switches_;
}

// Only successful opens are counted and use up a handle number, which starts at 1 and is not
// reused after closing.
std::optional<capture::DesktopHandle> SimDesktops::open_input_desktop() {
  std::scoped_lock lock(mu_);
  if (fail_open_) return std::nullopt;
  ++opens_;
  const capture::DesktopHandle h = next_++;
  // The handle keeps the name as it is now; a later set_input_desktop does not change what an open
  // handle refers to.
  open_[h] = input_;
  return h;
}

std::optional<std::string> SimDesktops::thread_desktop_name() {
  {
    // The inner scope releases the mutex before current_thread_desktop takes it again; holding it
    // across that call would deadlock, as the mutex is not recursive.
    std::scoped_lock lock(mu_);
    if (fail_names_) return std::nullopt;
  }
  return current_thread_desktop();
}

std::optional<std::string> SimDesktops::desktop_name(capture::DesktopHandle desktop) {
  std::scoped_lock lock(mu_);
  if (fail_names_) return std::nullopt;
  auto it = open_.find(desktop);
  if (it == open_.end()) return std::nullopt;
  return it->second;
}

// Fails for a handle that is closed or was never opened, and then leaves the thread's desktop and
// the switch count alone. The name is copied, so the thread stays on that desktop after the handle
// is closed.
bool SimDesktops::set_thread_desktop(capture::DesktopHandle desktop) {
  std::scoped_lock lock(mu_);
  auto it = open_.find(desktop);
  if (fail_set_ || it == open_.end()) return false;
  threads_[std::this_thread::get_id()] = it->second;
  ++switches_;
  return true;
}

// Closing an unknown or already closed handle does nothing.
void SimDesktops::close_desktop(capture::DesktopHandle desktop) {
  std::scoped_lock lock(mu_);
  open_.erase(desktop);
}

}  // namespace kestrune::platform::sim
