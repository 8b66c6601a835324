// The drop of files at the pointer on X11: a synthetic press on a window of
// ours starts a drag of which we are the source, the pointer is nudged so the
// window under it is entered, and the release drops there.

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/linux/dragdrop_x11.hpp"

#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace kestrune::platform::dragdrop {
namespace {

using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;
using DropResult = Result<DropReport, std::string>;

constexpr auto kPumpBeforePress = 60ms;
constexpr auto kPressLimit = 1s;
// One nudge run waits seven of these steps, about 210 ms, and then kNudgeWait at a time until
// kNudgeRelease has passed since its start.
constexpr auto kNudgeStep = 30ms;
constexpr auto kNudgeRelease = 350ms;
constexpr auto kNudgeWait = 20ms;

// Drops never overlap.
std::mutex g_drop_mu;

// The drop thread's one outcome to its caller.
struct DropTalk {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<DropResult> result;

  void send(DropResult r) {
    {
      std::scoped_lock lock(mu);
      if (!result) result = std::move(r);
    }
    cv.notify_all();
  }
};

// Waits on the connection at most `limit`; true when something arrived.
bool wait_events(::Display* d, std::chrono::milliseconds limit) {
  // Events already in Xlib's queue do not make the socket readable, so they are asked for first.
  if (XPending(d) > 0) return true;
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  // poll takes a negative timeout as no limit at all, hence the floor of 0.
  return poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0))) > 0;
}

// Has a thread and a connection of its own, so it can move the pointer while drop_thread pumps
// events. An early return leaves pointer and button as they are; finish_pointer puts both right
// after the join.
void nudge(const Desktop& desktop, Point at, const std::atomic<bool>& stop_flag) {
  std::string why;
  auto c = x11::Connection::open(desktop.display, why);
  if (!c) return;
  ::Display* d = c->get();
  const auto start = Clock::now();
  // Answers false once the drag is over. An empty `to` waits without moving.
  auto step = [&](std::optional<Point> to) {
    if (to) xdnd::move_pointer(d, *to);
    std::this_thread::sleep_for(kNudgeStep);
    return !stop_flag.load();
  };
  if (!step({})) return;
  for (int dx : {1, 2, 3, 2, 1}) {
    if (!step(Point{at.x + dx, at.y})) return;
  }
  xdnd::move_pointer(d, at);
  std::this_thread::sleep_for(kNudgeStep);
  while (Clock::now() - start < kNudgeRelease && !stop_flag.load()) std::this_thread::sleep_for(kNudgeWait);
  // This release, back at the starting point, is what drops the files; after a stop the button is
  // left to finish_pointer.
  if (!stop_flag.load()) xdnd::press_primary(d, false);
  XSync(d, False);
}

// The source side of one drag, on the drop thread's connection.
class DropSource {
 public:
  DropSource(x11::Connection& c, const xdnd::Atoms& atoms, ::Window window, std::string uris)
      : c_(c), d_(c.get()), atoms_(atoms), window_(window), uris_(std::move(uris)) {}

  // Dragging leads to Cancelled or Dropped, and Dropped to Finished; there is no way back.
  enum class Phase { Dragging, Cancelled, Dropped, Finished };

  Phase phase() const { return phase_; }
  std::uint32_t feedback() const { return feedback_; }
  Atom last_action() const { return last_action_; }
  bool last_accepted() const { return last_accepted_; }
  bool finish_accepted() const { return finish_accepted_; }
  Atom finish_action() const { return finish_action_; }
  long version() const { return version_; }

  // Motion, release and Escape matter while dragging. Messages and selection requests are handled
  // in each phase, since the target may read the files after the drop.
  void on_event(const XEvent& e, unsigned primary_button) {
    switch (e.type) {
      case MotionNotify:
        if (phase_ == Phase::Dragging) on_motion(e.xmotion.time);
        break;
      case ButtonRelease:
        if (phase_ == Phase::Dragging && e.xbutton.button == primary_button) on_release(e.xbutton.time);
        break;
      case KeyPress:
        if (phase_ == Phase::Dragging && XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_Escape) cancel();
        break;
      case ClientMessage:
        on_message(e.xclient);
        break;
      case SelectionRequest:
        serve(e.xselectionrequest);
        break;
      default:
        break;
    }
  }

  void cancel() {
    if (target_) xdnd::send_message(d_, target_->window, atoms_.leave, static_cast<long>(window_), 0, 0, 0, 0);
    target_.reset();
    phase_ = Phase::Cancelled;
  }

 private:
  void on_motion(Time time) {
    std::optional<xdnd::Target> next;
    {
      // A window that goes while we look is no fault of the drag.
      x11::ErrorTrap lookups(c_);
      auto t = xdnd::aware_under_pointer(d_, atoms_);
      if (t && t->window != 0 && t->version >= xdnd::kOldestTarget &&
          !xdnd::window_is_ours(d_, atoms_, t->toplevel, {window_}))
        next = t;
      // After an error the look-up may rest on a window that is gone, so this motion counts as
      // having no target.
      if (lookups.sync()) next.reset();
    }
    // The old window gets its leave before the new one gets its enter. Clearing last_accepted_
    // keeps an earlier yes from counting for the next window.
    if (target_ && (!next || next->window != target_->window)) {
      xdnd::send_message(d_, target_->window, atoms_.leave, static_cast<long>(window_), 0, 0, 0, 0);
      target_.reset();
      last_accepted_ = false;
    }
    if (next && !target_) {
      target_ = next;
      // The lower of the two versions is spoken and goes into the top byte of the enter message: a
      // target of version 4 gets 4 << 24 = 67108864. Bit 0 stays clear, as both types fit into the
      // message itself.
      version_ = std::min(next->version, xdnd::kVersion);
      xdnd::send_message(d_, target_->window, atoms_.enter, static_cast<long>(window_), version_ << 24,
                         static_cast<long>(atoms_.uri_list), static_cast<long>(atoms_.text_plain), 0);
    }
    if (target_) {
      auto p = xdnd::pointer_at(d_);
      const Point at = p ? *p : Point{};
      // x fills the upper 16 bits and y the lower, so 500,300 becomes 32768300. The mask keeps the
      // sign bits of a negative y out of x.
      xdnd::send_message(d_, target_->window, atoms_.position, static_cast<long>(window_), 0,
                         (static_cast<long>(at.x) << 16) | (at.y & 0xFFFF), static_cast<long>(time),
                         static_cast<long>(atoms_.action_copy));
    }
  }

  void on_release(Time time) {
    bool over_ours = false;
    {
      x11::ErrorTrap lookups(c_);
      // target_ dates from the last motion, so the window under the pointer is looked up again at
      // the release.
      if (auto top = xdnd::toplevel_under_pointer(d_)) over_ours = xdnd::window_is_ours(d_, atoms_, *top, {window_});
      lookups.sync();
    }
    // A drop needs a yes in the current target's latest status; when none has come yet, the drag
    // is cancelled.
    if (over_ours || !target_ || !last_accepted_) {
      cancel();
      return;
    }
    xdnd::send_message(d_, target_->window, atoms_.drop, static_cast<long>(window_), 0, static_cast<long>(time), 0,
                       0);
    phase_ = Phase::Dropped;
  }

  void on_message(const XClientMessageEvent& m) {
    // Item 0 names the sender. After a leave the old window no longer matches, so its late status
    // cannot pass for an answer from the new target.
    if (!target_ || static_cast<::Window>(m.data.l[0]) != target_->window) return;
    if (m.message_type == atoms_.status) {
      ++feedback_;
      last_accepted_ = (m.data.l[1] & 1) != 0;
      last_action_ = static_cast<Atom>(m.data.l[4]);
    } else if (m.message_type == atoms_.finished && phase_ == Phase::Dropped) {
      finish_accepted_ = (m.data.l[1] & 1) != 0;
      finish_action_ = static_cast<Atom>(m.data.l[2]);
      phase_ = Phase::Finished;
    }
  }

  void serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // Old requestors name no property; the target stands for it.
    const Atom property = r.property != None ? r.property : r.target;
    // None tells the requestor that it was refused. It stays so for another selection, an unknown
    // target or a failed write.
    reply.xselection.property = None;
    if (r.selection == atoms_.selection && r.owner == window_) {
      x11::ErrorTrap trap(c_);
      if (r.target == atoms_.targets) {
        const long list[] = {static_cast<long>(atoms_.targets), static_cast<long>(atoms_.uri_list),
                             static_cast<long>(atoms_.text_plain)};
        XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 3);
        reply.xselection.property = property;
      } else if (r.target == atoms_.uri_list || r.target == atoms_.text_plain) {
        // Both types get the same bytes, stored under the type that was asked for.
        XChangeProperty(d_, r.requestor, property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
        reply.xselection.property = property;
      }
      // A requestor that went away takes nothing; that is no fault of the drag.
      if (trap.sync()) reply.xselection.property = None;
    }
    x11::ErrorTrap trap(c_);
    // Goes out after the data is in place, since the requestor may read the property as soon as it
    // hears of it.
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    trap.sync();
  }

  x11::Connection& c_;
  ::Display* d_;
  const xdnd::Atoms& atoms_;
  ::Window window_;
  std::string uris_;
  // Kept after a drop, so that on_message can match the finished message with its sender.
  std::optional<xdnd::Target> target_;
  long version_ = xdnd::kVersion;
  Phase phase_ = Phase::Dragging;
  std::uint32_t feedback_ = 0;
  Atom last_action_ = None;
  bool last_accepted_ = false;
  bool finish_accepted_ = false;
  Atom finish_action_ = None;
};

// Dispatches events for `limit`; answers true as soon as `stop` says so.
template <typename Stop>
bool pump_for(::Display* d, std::chrono::milliseconds limit, Stop stop) {
  // The deadline is checked when the queue is empty, so even a limit of 0 dispatches what has
  // already arrived.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (stop(e)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    wait_events(d, std::min<std::chrono::milliseconds>(left, 50ms));
  }
}

// Presses on a window of its own, takes the grabs, lets DropSource follow the drag and sends one
// outcome. Each early return sends an error first; without it drop_paths would wait for its whole
// result_limit.
void drop_thread(Paths paths, DropOptions options, Point at, std::shared_ptr<DropTalk> talk) {
  std::string why;
  auto c = x11::Connection::open(options.desktop.display, why);
  if (!c) {
    talk->send(err(std::string(kDropWindowPrefix) + why));
    return;
  }
  ::Display* d = c->get();
  const xdnd::Atoms atoms(d);
  auto made = xdnd::create_drag_window(*c, atoms, at, ButtonPressMask | ButtonReleaseMask, false);
  if (!made) {
    talk->send(err(std::string(kDropWindowPrefix) + made.error()));
    return;
  }
  const ::Window window = *made;
  auto destroy = [&] {
    XDestroyWindow(d, window);
    XSync(d, False);
    xdnd::forget_drag_window(window);
  };

  // Gives the window a moment to appear, so that the press lands on it and not on what lies
  // beneath.
  pump_for(d, kPumpBeforePress, [](const XEvent&) { return false; });
  const unsigned primary = xdnd::primary_physical_button(d);
  xdnd::press_primary(d, true);
  Time press_time = CurrentTime;
  // The press has to be seen on this window; its server time then dates the grabs and the
  // ownership of the selection.
  const bool pressed = pump_for(d, kPressLimit, [&](const XEvent& e) {
    if (e.type != ButtonPress || e.xbutton.window != window) return false;
    press_time = e.xbutton.time;
    return true;
  });
  if (!pressed) {
    xdnd::press_primary(d, false);
    destroy();
    talk->send(err(std::string(kDragDidNotStart)));
    return;
  }

  // The press's own grab would end with the window's unmapping; the root
  // stays viewable, so the drag holds its grab there.
  x11::ErrorTrap trap(*c);
  XGrabPointer(d, c->root(), False, PointerMotionMask | ButtonMotionMask | ButtonReleaseMask, GrabModeAsync,
               GrabModeAsync, None, None, press_time);
  XGrabKeyboard(d, c->root(), False, GrabModeAsync, GrabModeAsync, press_time);
  // The window sits right under the pointer and would hide the one to drop on. Unmapped, it can
  // still own the selection.
  XUnmapWindow(d, window);
  XSetSelectionOwner(d, atoms.selection, window, press_time);
  XSync(d, False);

  // The nudger holds a reference to this flag, so it must be joined before this function returns;
  // both ways on from here go through finish_pointer.
  std::atomic<bool> stop_flag{false};
  std::thread nudger;
  bool nudge_started = false;
  if (!options.fail_nudge_start) {
    try {
      nudger = std::thread([&options, at, &stop_flag] { nudge(options.desktop, at, stop_flag); });
      nudge_started = true;
    } catch (const std::system_error&) {
    }
  }
  // The join comes first, so the nudger cannot move or release once the button's state has been
  // read. The pointer goes back last, when the grabs are gone and the button is up.
  auto finish_pointer = [&] {
    stop_flag.store(true);
    if (nudger.joinable()) nudger.join();
    XUngrabPointer(d, CurrentTime);
    XUngrabKeyboard(d, CurrentTime);
    if (xdnd::primary_down(d)) xdnd::press_primary(d, false);
    xdnd::move_pointer(d, at);
    XSync(d, False);
  };
  if (!nudge_started) {
    finish_pointer();
    destroy();
    talk->send(err(std::string(kDragDidNotStart)));
    return;
  }

  DropSource source(*c, atoms, window, clipboard::uri_list_from_paths(paths));
  std::optional<std::string> failure;
  pump_for(d, options.drag_limit, [&](const XEvent& e) {
    source.on_event(e, primary);
    // An error in this outer trap ends the drag, which is why DropSource puts its look-ups and
    // replies under traps of their own.
    if (auto f = trap.first()) failure = f->text;
    return failure || source.phase() != DropSource::Phase::Dragging;
  });
  // Here drag_limit ran out with the drag still open; a target that was entered gets its leave.
  if (!failure && source.phase() == DropSource::Phase::Dragging) source.cancel();
  // Comes before the wait for the target, so the user has pointer and keyboard back while the
  // files are read.
  finish_pointer();

  DropReport report;
  report.feedback = source.feedback();
  report.last = atoms.action_name(source.last_action());
  auto finished_report = [&] {
    report.outcome = "drop";
    // From version 5 on, finished says whether the target took the drop and how. For an older
    // target, or when no finished came in time, the last status decides: a yes with copy gives
    // dropped = true and the effect "copy".
    if (source.phase() == DropSource::Phase::Finished && source.version() >= 5) {
      report.dropped = source.finish_accepted() && source.finish_action() != None;
      report.effect = atoms.action_name(source.finish_action());
    } else {
      report.dropped = source.last_accepted();
      report.effect = report.dropped ? atoms.action_name(source.last_action()) : "none";
    }
    return report;
  };
  if (failure) {
    report.outcome = *failure;
    report.effect = "none";
    report.error = std::string(kDragFailedPrefix) + *failure;
    talk->send(report);
  } else if (source.phase() == DropSource::Phase::Cancelled) {
    report.outcome = "cancel";
    report.effect = "none";
    talk->send(report);
  } else {
    // Dropped: the target reads the selection, then says it has finished.
    auto done = [&](const XEvent& e) {
      source.on_event(e, primary);
      return source.phase() == DropSource::Phase::Finished;
    };
    if (source.phase() == DropSource::Phase::Finished || pump_for(d, options.finish_limit, done)) {
      talk->send(finished_report());
    } else {
      // The caller gets its report now, but the selection is served for up to serve_limit more, so
      // a slow target can still fetch the files. Destroying the window earlier would end the
      // ownership.
      talk->send(finished_report());
      pump_for(d, options.serve_limit, done);
    }
  }
  destroy();
}

}  // namespace

Result<DropReport, std::string> drop_paths(const Paths& paths, const DropOptions& options) {
  if (auto s = drag_stand_in()) return s->drop_paths(paths, options);
  std::scoped_lock drop_lock(g_drop_mu);
  // With no files the answer is a cancel, given before the pointer is touched.
  if (paths.empty()) return DropReport{"cancel", "none", 0, "none", false, {}};
  auto at = pointer_position(options.desktop);
  if (!at) return err(at.error());
  auto talk = std::make_shared<DropTalk>();
  try {
    // The detached thread works on copies, as it can outlive this call while it serves the
    // selection or after result_limit has passed.
    std::thread t([paths, options, p = *at, talk] {
      pthread_setname_np(pthread_self(), "kestrune-drop");
      drop_thread(paths, options, p, talk);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  std::unique_lock lock(talk->mu);
  if (!talk->cv.wait_for(lock, options.result_limit, [&] { return talk->result.has_value(); }))
    return err(std::string(kDropDidNotEnd));
  return *talk->result;
}

}  // namespace kestrune::platform::dragdrop
