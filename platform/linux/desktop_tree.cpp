// The window tree and the cursor clip without a backend on Linux yet: no
// window is known (clicks count as inside) and nothing is confined.
#include <unistd.h>

#include <atomic>

#include "platform/pointer_clip.hpp"
#include "platform/window_tree.hpp"

namespace kestrune::platform {

namespace window_tree {
namespace {

class NoWindowTree final : public WindowTree {
 public:
  std::optional<std::uint32_t> foreground_root_process() override { return std::nullopt; }
  std::optional<ScreenPoint> cursor_position() override { return std::nullopt; }
  std::optional<std::uint32_t> root_process_at(ScreenPoint) override { return std::nullopt; }
  std::optional<ScreenRect> client_rect_on_screen(std::uint64_t) override { return std::nullopt; }
  std::optional<ScreenRect> monitor_rect_nearest(std::uint64_t) override { return std::nullopt; }
  std::uint32_t this_process() override { return static_cast<std::uint32_t>(::getpid()); }
};

std::atomic<WindowTree*> replaced{nullptr};

}  // namespace

WindowTree& os_window_tree() {
  static NoWindowTree tree;
  if (auto* r = replaced.load()) return *r;
  return tree;
}
void set_os_window_tree(WindowTree* tree) { replaced.store(tree); }

}  // namespace window_tree

namespace pointer_clip {
namespace {

class NoClip final : public PointerClip {
 public:
  void clip(window_tree::ScreenRect) override {}
  void unclip() override {}
};

std::atomic<PointerClip*> replaced{nullptr};

}  // namespace

PointerClip& os_pointer_clip() {
  static NoClip clip;
  if (auto* r = replaced.load()) return *r;
  return clip;
}
void set_os_pointer_clip(PointerClip* clip) { replaced.store(clip); }

}  // namespace pointer_clip

}  // namespace kestrune::platform
