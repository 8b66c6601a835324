/*
 * Simulates window capture from a list of windows and a queue of frames per window. A capture
 * started on a listed, open window yields a session that shares the system's State, so windows
 * closed and frames pushed later are seen by sessions already running. State's mutex guards that
 * sharing and the counts of live sessions and taken frames. A separate thread system, with its own
 * mutex, records priorities, display wake requests and scheduler tasks, and can be told to refuse
 * some of them.
 */
#include "platform/sim/capture_window.hpp"

#include <algorithm>

namespace kestrune::platform::sim {

struct SimWindowSystem::State {
  mutable std::mutex mu;  // guards everything below
  std::vector<capture::WindowFacts> windows;  // top first
  // Works as a set: a window is closed if its key is present, whatever the value. Closed windows
  // stay in the list above.
  std::map<capture::WindowHandle, bool> closed;
  std::map<capture::WindowHandle, std::deque<SimWindowFrame>> frames;
  std::optional<capture::Error> start_error;
  capture::CursorInfo cursor;
  std::size_t live = 0;
  std::size_t taken = 0;

  // Needs mu held by the caller, because it does not lock.
  bool exists(capture::WindowHandle w) const {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& f) { return f.window == w; });
    return it != windows.end() && !closed.count(w);
  }
};

namespace {

class SimWindowSession final : public capture::WindowCaptureSession {
 public:
  SimWindowSession(std::shared_ptr<SimWindowSystem::State> s, capture::WindowHandle w, std::uint32_t width,
                   std::uint32_t height)
      : state_(std::move(s)), window_(w), width_(width), height_(height) {}
  // Undoes the count made in start_capture. It locks the mutex, so no session may be destroyed
  // while that mutex is held.
  ~SimWindowSession() override {
    std::scoped_lock lock(state_->mu);
    --state_->live;
  }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  bool window_exists() override {
    std::scoped_lock lock(state_->mu);
    return state_->exists(window_);
  }
  // Sessions on the same window take from one queue, so each frame reaches just one of them.
  // Closing the window does not stop this: frames already queued are still handed out.
  std::optional<capture::WindowFrame> try_get_next_frame() override {
    std::scoped_lock lock(state_->mu);
    auto& q = state_->frames[window_];
    if (q.empty()) return std::nullopt;
    SimWindowFrame f = q.front();
    q.pop_front();
    ++state_->taken;
    capture::WindowFrame out;
    out.width = f.width;
    out.height = f.height;
    out.surface_error = f.surface_error;
    // A frame with a surface error still counts as taken, but carries no pixels and leaves the
    // session's buffer as it was.
    if (!f.surface_error) {
      // Sized by the frame, not by the session's width and height, so a queued frame can act out a
      // window resized during capture.
      pixels_.resize(std::size_t{f.width} * f.height * 4);
      for (std::size_t i = 0; i + 3 < pixels_.size(); i += 4) {
        // Writes the lowest byte first whatever the machine's byte order: a fill of 0x11223344
        // becomes 44 33 22 11.
        pixels_[i] = static_cast<std::uint8_t>(f.fill);
        pixels_[i + 1] = static_cast<std::uint8_t>(f.fill >> 8);
        pixels_[i + 2] = static_cast<std::uint8_t>(f.fill >> 16);
        pixels_[i + 3] = static_cast<std::uint8_t>(f.fill >> 24);
      }
      out.pixels = pixels_;
    }
    return out;
  }
  Result<capture::CursorInfo, capture::Error> cursor_info() override {
    std::scoped_lock lock(state_->mu);
    return state_->cursor;
  }
  // Fails in every case, so callers have to cope with a cursor position that comes without an
  // image.
  Result<capture::PointerShape, capture::Error> pointer_shape() override {
    return err(capture::Error{"XFixesGetCursorImage", "no pointer image", capture::kErrorFail});
  }

 private:
  std::shared_ptr<SimWindowSystem::State> state_;
  capture::WindowHandle window_;
  std::uint32_t width_;
  std::uint32_t height_;
  Bytes pixels_;
};

}  // namespace

SimWindowSystem::SimWindowSystem() : state_(std::make_shared<State>()) {}

// Adding a known window replaces its facts, moves it to the top and reopens it if it was closed.
// Frames queued for it are kept.
void SimWindowSystem::add_window(capture::WindowFacts facts) {
  std::scoped_lock lock(state_->mu);
  auto& w = state_->windows;
  w.erase(std::remove_if(w.begin(), w.end(), [&](const auto& f) { return f.window == facts.window; }), w.end());
  state_->closed.erase(facts.window);
  // The move must come last, since both lines above still read facts.window.
  w.insert(w.begin(), std::move(facts));
}

void SimWindowSystem::close_window(capture::WindowHandle window) {
  std::scoped_lock lock(state_->mu);
  state_->closed[window] = true;
}

void SimWindowSystem::push_frame(capture::WindowHandle window, SimWindowFrame frame) {
  std::scoped_lock lock(state_->mu);
  state_->frames[window].push_back(frame);
}

void SimWindowSystem::fail_start(std::optional<capture::Error> error) {
  std::scoped_lock lock(state_->mu);
  state_->start_error = std::move(error);
}

void SimWindowSystem::set_cursor(capture::CursorInfo cursor) {
  std::scoped_lock lock(state_->mu);
  state_->cursor = cursor;
}

std::size_t SimWindowSystem::live_sessions() const {
  std::scoped_lock lock(state_->mu);
  return state_->live;
}

std::size_t SimWindowSystem::frames_taken() const {
  std::scoped_lock lock(state_->mu);
  return state_->taken;
}

bool SimWindowSystem::is_window(capture::WindowHandle window) {
  std::scoped_lock lock(state_->mu);
  return state_->exists(window);
}

// The scripted error comes first and hides whether the window exists. The size is fixed here from
// the current rectangle and does not follow later changes.
Result<std::unique_ptr<capture::WindowCaptureSession>, capture::Error> SimWindowSystem::start_capture(
    capture::WindowHandle window) {
  std::scoped_lock lock(state_->mu);
  if (state_->start_error) return err(*state_->start_error);
  auto it = std::find_if(state_->windows.begin(), state_->windows.end(),
                         [&](const auto& f) { return f.window == window; });
  if (it == state_->windows.end() || state_->closed.count(window)) {
    return err(capture::Error{"XGetWindowAttributes", "the id names no window", capture::kErrorInvalidArg});
  }
  std::uint32_t w = 1;
  std::uint32_t h = 1;
  if (it->rect) {
    // Keeps each side at least 1: a rectangle from 10,20 to 650,500 gives 640x480, while an empty
    // or inverted one gives 1x1, the same as a window with no rectangle.
    w = static_cast<std::uint32_t>(std::max(1, it->rect->right - it->rect->left));
    h = static_cast<std::uint32_t>(std::max(1, it->rect->bottom - it->rect->top));
  }
  ++state_->live;
  return std::unique_ptr<capture::WindowCaptureSession>(new SimWindowSession(state_, window, w, h));
}

// Keeps the stacking order, top first, and leaves out closed windows.
std::vector<capture::WindowFacts> SimWindowSystem::top_level_windows() {
  std::scoped_lock lock(state_->mu);
  std::vector<capture::WindowFacts> out;
  for (const auto& f : state_->windows) {
    if (!state_->closed.count(f.window)) out.push_back(f);
  }
  return out;
}

void SimCaptureThreadSystem::fail_priority_read(bool fail) {
  std::scoped_lock lock(mu_);
  fail_read_ = fail;
}
void SimCaptureThreadSystem::fail_priority_set(bool fail) {
  std::scoped_lock lock(mu_);
  fail_set_ = fail;
}
void SimCaptureThreadSystem::fail_display(bool fail) {
  std::scoped_lock lock(mu_);
  fail_display_ = fail;
}
std::vector<int> SimCaptureThreadSystem::priorities_set() const {
  std::scoped_lock lock(mu_);
  return priorities_;
}
bool SimCaptureThreadSystem::display_kept_awake() const {
  std::scoped_lock lock(mu_);
  return awake_;
}
std::vector<std::string> SimCaptureThreadSystem::tasks_joined() const {
  std::scoped_lock lock(mu_);
  return joined_;
}
std::size_t SimCaptureThreadSystem::tasks_left() const {
  std::scoped_lock lock(mu_);
  return left_;
}
// Reports 0 whatever set_thread_priority was given; the values set are visible through
// priorities_set.
std::optional<int> SimCaptureThreadSystem::thread_priority() {
  std::scoped_lock lock(mu_);
  if (fail_read_) return std::nullopt;
  return 0;
}
// A refused priority is not recorded, so priorities_set lists just those that were accepted.
bool SimCaptureThreadSystem::set_thread_priority(int priority) {
  std::scoped_lock lock(mu_);
  if (fail_set_) return false;
  priorities_.push_back(priority);
  return true;
}
// 0 stands for failure and leaves the awake state unchanged; 1 is success.
std::uint32_t SimCaptureThreadSystem::keep_display_awake() {
  std::scoped_lock lock(mu_);
  if (fail_display_) return 0;
  awake_ = true;
  return 1;
}
void SimCaptureThreadSystem::let_display_sleep() {
  std::scoped_lock lock(mu_);
  awake_ = false;
}
// The id is the number of joins so far, so the first is 1 and 0 is not handed out. Names are kept
// after leaving, which keeps ids from repeating.
std::optional<std::uint64_t> SimCaptureThreadSystem::join_scheduler_task(std::string_view task) {
  std::scoped_lock lock(mu_);
  joined_.emplace_back(task);
  return joined_.size();
}
// Counts the call without checking the id against the tasks joined.
void SimCaptureThreadSystem::leave_scheduler_task(std::uint64_t) {
  std::scoped_lock lock(mu_);
  ++left_;
}

}  // namespace kestrune::platform::sim
