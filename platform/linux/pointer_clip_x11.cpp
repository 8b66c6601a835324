// The cursor clip as four pointer barriers on the rectangle's edges, made on
// a connection used for nothing else: the server removes them when that
// connection ends, so a crashed process leaves no cursor trapped. The
// pointer is never grabbed, so the page under it keeps its clicks. Barriers
// hold relative devices (mice, touchpads), not tablets or other programs'
// warps. One clip for the process; the last call wins.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11_connection.hpp"
#include "platform/pointer_clip.hpp"

namespace kestrune::platform::pointer_clip {
namespace {

class BarrierClip final : public PointerClip {
 public:
  void clip(window_tree::ScreenRect rect) override {
    std::scoped_lock hold(mu_);
    if (rect.empty()) return;
    // A link found broken here (the server went away and DISPLAY now names
    // a new one of the same number) is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!usable()) return;
      place(rect);
      if (!connection_->broken()) return;
    }
  }

  void unclip() override {
    std::scoped_lock hold(mu_);
    destroy_barriers();
  }

 private:
  void place(window_tree::ScreenRect rect) {
    if (current_ && *current_ == rect) return;
    destroy_barriers();
    ::Display* d = connection_->get();
    const ::Window root = connection_->root();
    x11::ErrorTrap trap(*connection_);
    // Each barrier lets the pointer move inwards only. A barrier at x stops
    // a rightward move at x - 1 and a leftward one at x, so the right and
    // bottom barriers sit on the exclusive edges and the pointer stays on
    // the last column and row.
    const int l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
    barriers_ = {
        XFixesCreatePointerBarrier(d, root, l, t, l, b, BarrierPositiveX, 0, nullptr),
        XFixesCreatePointerBarrier(d, root, r, t, r, b, BarrierNegativeX, 0, nullptr),
        XFixesCreatePointerBarrier(d, root, l, t, r, t, BarrierPositiveY, 0, nullptr),
        XFixesCreatePointerBarrier(d, root, l, b, r, b, BarrierNegativeY, 0, nullptr),
    };
    if (trap.sync()) {
      destroy_barriers();
      return;
    }
    current_ = rect;
  }

  // A connection to DISPLAY's server with XFixes 5 (pointer barriers); one
  // to another server (DISPLAY changed) or a broken one is dropped first,
  // and its barriers with it.
  bool usable() {
    const char* env = std::getenv("DISPLAY");
    const std::string want = env ? env : "";
    if (connection_ && (connection_->broken() || opened_for_ != want)) {
      connection_.reset();
      current_.reset();
      barriers_ = {};
    }
    if (!connection_) {
      if (want.empty()) return false;
      std::string why;
      connection_ = x11::Connection::open(want, why);
      opened_for_ = want;
      barriers_available_ = false;
      if (!connection_) return false;
      int event_base = 0, error_base = 0, major = 5, minor = 0;
      barriers_available_ = XFixesQueryExtension(connection_->get(), &event_base, &error_base) &&
                            XFixesQueryVersion(connection_->get(), &major, &minor) && major >= 5;
    }
    return barriers_available_;
  }

  void destroy_barriers() {
    current_.reset();
    if (!connection_ || connection_->broken()) {
      barriers_ = {};
      return;
    }
    bool any = false;
    for (auto& b : barriers_) {
      if (b != 0) XFixesDestroyPointerBarrier(connection_->get(), b);
      any = any || b != 0;
      b = 0;
    }
    if (any) XSync(connection_->get(), False);
  }

  std::mutex mu_;
  std::unique_ptr<x11::Connection> connection_;
  std::string opened_for_;
  bool barriers_available_ = false;
  std::array<PointerBarrier, 4> barriers_{};
  std::optional<window_tree::ScreenRect> current_;
};

std::atomic<PointerClip*> replaced{nullptr};

}  // namespace

PointerClip& os_pointer_clip() {
  static BarrierClip clip;
  if (auto* r = replaced.load()) return *r;
  return clip;
}
void set_os_pointer_clip(PointerClip* clip) { replaced.store(clip); }

}  // namespace kestrune::platform::pointer_clip
