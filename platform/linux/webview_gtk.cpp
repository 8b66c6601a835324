// The web-view shell on GTK 3 and WebKitGTK 4.1, on X11. Every GTK and
// WebKit call runs on the main thread (the one that made the shell); calls
// from elsewhere are posted with g_main_context_invoke and waited for.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clipboard.hpp"
#include "platform/open_address.hpp"
#include "platform/pointer_clip.hpp"
#include "platform/spawn.hpp"
#include "platform/webview.hpp"

namespace kestrune::platform::webview {

namespace {

// Width, in GTK's logical pixels, of the strip along each edge where a press starts a resize.
constexpr int kResizeBorderPx = 6;
// How long a leave waits for a drop or a new motion before it is reported to the page.
constexpr guint kLeaveDelayMs = 60;

class GtkShell;

// Runs `f` on the main thread and waits for its answer.
template <class F>
auto on_main(bool here, F&& f) -> decltype(f()) {
  using R = decltype(f());
  // Code already on the main thread runs at once: it could not wait for a loop that it is itself
  // holding up.
  if (here) return f();
  // The job and the callable stay on the caller's stack and are reached by pointer, so the wait at
  // the end must not be removed. A caller must not hold a lock that the callable needs, or both
  // threads wait for each other.
  struct Job {
    F* f;
    std::promise<R> done;
  } job{&f, {}};
  auto fut = job.done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        // A promise of void takes no value, so the two cases need separate calls.
        if constexpr (std::is_void_v<R>) {
          (*j->f)();
          j->done.set_value();
        } else {
          j->done.set_value((*j->f)());
        }
        return G_SOURCE_REMOVE;
      },
      &job);
  return fut.get();
}

// One top-level window filled by one web view. Calls may come from other threads and are passed on
// through act or query, while the signal handlers keep the cached state up to date. GTK's handlers
// hold a plain pointer to this object; the shell's map keeps it alive until on_destroyed. A caller
// may hold it longer, and then its calls answer that the window is destroyed.
class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  // The shell is held by reference and must outlive the window.
  GtkWindowImpl(GtkShell& shell, WindowConfig config) : shell_(shell), config_(std::move(config)) {}
  ~GtkWindowImpl() override = default;

  bool build(WebKitWebContext* context, const std::string& origin_url, GdkPixbuf* icon, bool devtools);

  const std::string& label() const override { return config_.label; }

  Result<void, std::string> show() override {
    return act([this] { gtk_widget_show_all(window_); });
  }
  Result<void, std::string> hide() override {
    return act([this] { gtk_widget_hide(window_); });
  }
  Result<void, std::string> set_focus() override {
    return act([this] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  Result<void, std::string> unminimize() override {
    return act([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  Result<void, std::string> minimize() override {
    return act([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  Result<void, std::string> maximize() override {
    return act([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
  }
  Result<void, std::string> unmaximize() override {
    return act([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
  }
  Result<void, std::string> set_fullscreen(bool on) override {
    return act([this, on] {
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(window_));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(window_));
      }
    });
  }
  Result<void, std::string> set_always_on_top(bool on) override {
    return act([this, on] {
      // Kept here because is_always_on_top answers with what was asked for, not with what the
      // window manager did.
      above_ = on;
      gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    });
  }
  Result<void, std::string> set_theme(std::optional<Theme> theme) override {
    return act([this, theme] {
      theme_ = theme;
      GtkSettings* s = gtk_settings_get_default();
      // This setting belongs to the whole screen, so it changes the other windows of the process
      // too. No theme compares unequal to Dark and therefore turns the dark preference off.
      if (s) g_object_set(s, "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
    });
  }
  Result<void, std::string> set_position(double x, double y, Units units) override {
    return act([this, x, y, units] {
      // GTK moves windows in logical pixels, so physical ones are divided by the scale: x = 300 at
      // scale 2 moves to 150.
      const double s = units == Units::Physical ? gtk_widget_get_scale_factor(window_) : 1;
      gtk_window_move(GTK_WINDOW(window_), static_cast<gint>(std::lround(x / s)), static_cast<gint>(std::lround(y / s)));
    });
  }
  Result<void, std::string> set_size(double width, double height, Units units) override {
    return act([this, width, height, units] {
      const double s = units == Units::Physical ? gtk_widget_get_scale_factor(window_) : 1;
      // At least 1, because GTK does not accept a size of zero; a width of 0.4 would otherwise
      // round to 0.
      const gint w = std::max<gint>(1, static_cast<gint>(std::lround(width / s)));
      const gint h = std::max<gint>(1, static_cast<gint>(std::lround(height / s)));
      // A window that cannot be resized follows its size request, so the resize below would not
      // change it alone.
      if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, w, h);
      gtk_window_resize(GTK_WINDOW(window_), w, h);
    });
  }
  Result<void, std::string> set_ignore_cursor_events(bool ignore) override {
    return act([this, ignore] {
      // The input shape is a property of the X window, which exists only once the widget is
      // realised.
      gtk_widget_realize(window_);
      GdkWindow* gw = gtk_widget_get_window(window_);
      if (!gw) return;
      if (ignore) {
        // An empty input shape: the X server hands every pointer event to the window beneath.
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(gw, none, 0, 0);
        cairo_region_destroy(none);
      } else {
        // No region at all removes the shape, and the whole window takes pointer events again.
        gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
      }
    });
  }
  Result<void, std::string> set_cursor_grab(bool grab) override;
  Result<void, std::string> request_attention(AttentionLevel) override {
    // The level makes no difference here. on_focus takes the hint back when the window gains the
    // focus.
    return act([this] { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); });
  }
  Result<void, std::string> start_dragging() override {
    return act([this] {
      GdkDisplay* display = gtk_widget_get_display(window_);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0, y = 0;
      // The move starts from the pointer's present place, in root coordinates. Without a pointer
      // device it would start from 0, 0.
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  Result<void, std::string> start_file_drag(FileDrag drag) override;
  Result<void, std::string> close() override;
  Result<void, std::string> destroy() override {
    // Does not ask the close_requested hook, unlike close. GTK runs on_destroyed inside this call,
    // so window_ is null when it returns.
    return act([this] { gtk_widget_destroy(window_); });
  }

  Result<bool, std::string> is_visible() override {
    return query<bool>([this] { return gtk_widget_get_visible(window_) != FALSE; });
  }
  Result<bool, std::string> is_fullscreen() override {
    // Read from the last window-state event, so just after set_fullscreen the old answer can still
    // come back until the window manager has acted.
    return query<bool>([this] { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  }
  Result<bool, std::string> is_maximized() override {
    return query<bool>([this] { return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
  }
  Result<bool, std::string> is_minimized() override {
    return query<bool>([this] { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  }
  Result<bool, std::string> is_focused() override {
    return query<bool>([this] { return holds_focus(); });
  }
  Result<bool, std::string> is_always_on_top() override {
    return query<bool>([this] { return above_; });
  }
  Result<bool, std::string> is_decorated() override {
    return query<bool>([this] { return gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE; });
  }
  Result<bool, std::string> is_resizable() override {
    return query<bool>([this] { return gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE; });
  }
  Result<Theme, std::string> theme() override {
    return query<Theme>([this] {
      // A theme set on this window wins; otherwise GTK's present preference decides.
      if (theme_) return *theme_;
      gboolean dark = FALSE;
      if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
      return dark ? Theme::Dark : Theme::Light;
    });
  }
  Result<std::string, std::string> title() override {
    return query<std::string>([this] {
      const char* t = gtk_window_get_title(GTK_WINDOW(window_));
      return std::string(t ? t : "");
    });
  }
  Result<double, std::string> scale_factor() override {
    return query<double>([this] { return static_cast<double>(gtk_widget_get_scale_factor(window_)); });
  }
  Result<Size, std::string> inner_size() override {
    return query<Size>([this] {
      int s = gtk_widget_get_scale_factor(window_);
      // The web view's own area in physical pixels: 800 by 600 at scale 2 gives 1600 by 1200.
      return Size{gtk_widget_get_allocated_width(view_) * s, gtk_widget_get_allocated_height(view_) * s};
    });
  }
  Result<Size, std::string> outer_size() override {
    return query<Size>([this] {
      int w = 0, h = 0, s = gtk_widget_get_scale_factor(window_);
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      return Size{w * s, h * s};
    });
  }
  Result<Position, std::string> inner_position() override { return outer_position(); }
  Result<Position, std::string> outer_position() override {
    return query<Position>([this] {
      int x = 0, y = 0, s = gtk_widget_get_scale_factor(window_);
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      return Position{x * s, y * s};
    });
  }
  Result<std::uint64_t, std::string> native_handle() override {
    return query<std::uint64_t>([this] {
      // Makes the X window if need be, so a window not yet shown has a handle too. 0 means there
      // is none.
      gtk_widget_realize(window_);
      GdkWindow* gw = gtk_widget_get_window(window_);
      return gw ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw)) : std::uint64_t{0};
    });
  }
  std::optional<MonitorArea> current_monitor() override;
  void fill_child_windows() override;
  void evaluate_script(std::string script) override;

  // The window whose client area the cursor was last held in.
  static std::atomic<const GtkWindowImpl*>& grab_holder() {
    // One slot for all windows: a grab by a second window takes the place of the first one's
    // entry.
    static std::atomic<const GtkWindowImpl*> holder{nullptr};
    return holder;
  }
  // Frees the cursor when this window holds it (main thread).
  void release_cursor_grab() {
    const GtkWindowImpl* self = this;
    // Swaps only if this window is the holder. If A grabs, then B grabs, and A is destroyed, the
    // slot holds B and B's clip stays.
    if (grab_holder().compare_exchange_strong(self, nullptr)) pointer_clip::os_pointer_clip().unclip();
  }

  // --- signal handlers (main thread) ---
  void on_destroyed();
  // True means the window stays open.
  bool on_delete();
  void on_configure(int width, int height, int x, int y);
  void on_state(GdkWindowState state) { state_ = state; }
  void on_focus(bool in);
  bool holds_focus();
  void on_load(WebKitLoadEvent event);
  bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_message(WebKitJavascriptResult* result);
  bool on_button_press(GdkEventButton* e);
  // Drag and drop of files onto the web view.
  bool on_drag_motion(GdkDragContext* ctx, int x, int y, guint time);
  void on_drag_leave();
  bool on_drag_drop(GdkDragContext* ctx, guint time);
  void on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time);
  // A drag of files out of the web view.
  void on_file_drag_data(GdkDragContext* ctx, GtkSelectionData* data);
  void on_file_drag_failed(GdkDragContext* ctx, GtkDragResult result);
  void on_file_drag_end(GdkDragContext* ctx);

  // Both are null before build and again after on_destroyed; the other methods take null to mean a
  // destroyed window.
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;

 private:
  // Runs f on the main thread if the window still exists, and otherwise returns an error.
  template <class F>
  Result<void, std::string> act(F&& f);
  // Like act, but passes on the value f returns.
  template <class T, class F>
  Result<T, std::string> query(F&& f);
  void drag_event(DragDrop::Kind kind, std::vector<std::string> paths, double x, double y);
  bool page_takes_drops() const;

  GtkShell& shell_;
  WindowConfig config_;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  bool above_ = false;
  std::optional<Theme> theme_;
  // The size and position last reported, so that a configure event that changes neither is not
  // passed on.
  int last_w_ = 0, last_h_ = 0, last_x_ = 0, last_y_ = 0;
  // Drag and drop: whether a drag is over the view, what the next data is
  // for, and a leave that a following drop cancels (GTK sends leave first).
  bool in_drag_ = false;
  bool data_for_drop_ = false;
  double drag_x_ = 0, drag_y_ = 0;
  // The id of the pending leave timer, 0 when there is none. The timer holds a plain pointer to
  // this object, so it must be removed before the object goes.
  guint leave_source_ = 0;
  // The drag of files out of the view under way, its context and how it failed.
  std::shared_ptr<FileDrag> file_drag_;
  // Tells this program's drag from those the page starts on the same widget; handlers compare
  // contexts and leave the others to WebKit.
  GdkDragContext* file_drag_ctx_ = nullptr;
  // Empty as long as the drag has not failed, which on_file_drag_end reads as a drop.
  std::optional<std::string> file_drag_failure_;
  // Set once the button is known to be up, so that the released callback runs once per drag.
  bool file_drag_released_ = false;
};

// Owns the windows, the page listeners, the tray and the main loop. init must succeed before a
// window is opened, since it makes the web context they share. Windows reach the program through
// hooks_, and removing the last one from the map ends the loop. An exit or restart is noted first
// and carried out by run.
class GtkShell final : public Shell {
 public:
  // The thread that constructs the shell counts as the main thread from then on.
  explicit GtkShell(bool devtools) : devtools_(devtools), main_(std::this_thread::get_id()) {}
  ~GtkShell() override;

  bool init();

  void set_hooks(Hooks hooks) override { hooks_ = std::move(hooks); }
  void set_default_icon(std::vector<std::uint8_t> rgba, int size) override;
  Result<std::shared_ptr<Window>, std::string> open_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(std::string_view label) override {
    std::scoped_lock lock(mu_);
    auto it = windows_.find(label);
    // The caller gets a share in the window, so it stays valid after the lock is released even if
    // the window closes meanwhile.
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::string> labels() override {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, w] : windows_) out.push_back(l);
    return out;
  }
  void evaluate_in(std::string_view label, std::string script) override {
    // A label without a window drops the script silently. The lock is already free when the script
    // is posted.
    if (auto w = window(label)) w->evaluate_script(std::move(script));
  }
  std::optional<MonitorArea> primary_monitor() override;
  ListenerId listen(std::string event, std::function<void(const std::string&)> listener) override {
    std::scoped_lock lock(mu_);
    // Ids count up and are not used again, so a late unlisten cannot remove someone else's
    // listener.
    auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
  }
  void unlisten(ListenerId id) override {
    std::scoped_lock lock(mu_);
    listeners_.erase(id);
  }
  void notify_listeners(std::string_view event, const std::string& payload) override {
    // Copied under the lock and called after it, so a listener may itself call listen or unlisten
    // without locking the mutex twice. The price is that a listener removed during the round can
    // still be called once.
    std::vector<std::function<void(const std::string&)>> hit;
    {
      std::scoped_lock lock(mu_);
      for (const auto& [id, l] : listeners_) {
        if (l.first == event) hit.push_back(l.second);
      }
    }
    for (auto& f : hit) f(payload);
  }
  void run_on_main(std::function<void()> closure) override {
    // On the main thread the closure has finished when this returns; from another thread it is
    // posted and the caller does not wait.
    if (on_main_thread()) {
      closure();
      return;
    }
    // The caller may be gone before the closure runs, so it lives on the heap and GLib's destroy
    // callback deletes it, whether or not it ran.
    auto* heap = new std::function<void()>(std::move(closure));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  Result<TrayKind, std::string> create_tray(TrayConfig config) override;
  Result<std::vector<std::string>, std::string> pick_files() override;
  void exit(int code) override {
    run_on_main([this, code] {
      // The first code stands: after exit(3), closing the last window asks for exit(0) and the
      // result remains 3.
      if (!exit_code_) exit_code_ = code;
      // Before run has started the loop there is nothing to quit; run sees the stored code and
      // does not start it.
      if (running_) gtk_main_quit();
    });
  }
  void restart(std::vector<std::string> args) override {
    run_on_main([this, args = std::move(args)]() mutable {
      // Unlike the exit code, a later restart replaces the arguments of an earlier one. The new
      // program starts in run, after the loop has ended.
      restart_ = std::move(args);
      if (!exit_code_) exit_code_ = 0;
      if (running_) gtk_main_quit();
    });
  }
  int run() override;

  const Hooks& hooks() const { return hooks_; }
  // The last window gone ends the loop, as a closed application ends.
  void forget(const std::string& label) {
    bool last = false;
    {
      std::scoped_lock lock(mu_);
      windows_.erase(label);
      // Decided under the lock, but acted on after it, so that exit runs without holding the
      // mutex.
      last = windows_.empty();
    }
    if (last) exit(0);
  }
  std::shared_ptr<GtkWindowImpl> impl(const std::string& label) {
    std::scoped_lock lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  bool tray_host_indicator();
  bool tray_host_xembed();

  bool devtools_;
  std::thread::id main_;
  // Not covered by mu_, so the hooks belong in place before windows are opened.
  Hooks hooks_;
  // Shared by all windows, which is what makes the program's own scheme known to each of them.
  WebKitWebContext* context_ = nullptr;
  // The shell's own reference, released when the icon is replaced or the shell goes; null until an
  // icon is set.
  GdkPixbuf* icon_ = nullptr;
  std::mutex mu_;  // guards windows_, listeners_
  // Keeps each window alive from open_window until its destroy signal. The transparent comparison
  // allows a lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  ListenerId next_listener_ = 1;
  // Empty until someone asks to end; a value set before run keeps the loop from starting.
  std::optional<int> exit_code_;
  std::optional<std::vector<std::string>> restart_;
  bool running_ = false;
  // The tray lives as long as the shell.
  TrayConfig tray_;
  // At most one of the indicator and the status icon is set, depending on which kind of tray host
  // answered.
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

template <class F>
Result<void, std::string> GtkWindowImpl::act(F&& f) {
  // Holds the object through the call: f may destroy the window, which removes the map's share
  // while this method still runs.
  auto self = shared_from_this();
  return on_main(shell_.on_main_thread(), [&]() -> Result<void, std::string> {
    // Checked inside the posted code, since the window can be destroyed between the call and its
    // turn on the main thread.
    if (!window_) return Err(std::string("the window is destroyed"));
    f();
    return {};
  });
}

template <class T, class F>
Result<T, std::string> GtkWindowImpl::query(F&& f) {
  auto self = shared_from_this();
  return on_main(shell_.on_main_thread(), [&]() -> Result<T, std::string> {
    if (!window_) return Err(std::string("the window is destroyed"));
    return f();
  });
}

std::optional<MonitorArea> GtkWindowImpl::current_monitor() {
  auto self = shared_from_this();
  return on_main(shell_.on_main_thread(), [&]() -> std::optional<MonitorArea> {
    if (!window_) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkDisplay* gd = gdk_display_get_default();
    // Without an X window, as before realising or after destruction, there is no monitor to name.
    if (!gw || !gd) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gd, gw);
    if (!m) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    const int s = gdk_monitor_get_scale_factor(m);
    // GDK gives logical units and the result is physical: a monitor of 1920 by 1080 at scale 2 is
    // reported as 3840 by 2160.
    return MonitorArea{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
  });
}

// Pointer barriers on the client area's edges, never a pointer grab
// (that would take the page's clicks).
Result<void, std::string> GtkWindowImpl::set_cursor_grab(bool grab) {
  auto self = shared_from_this();
  return on_main(shell_.on_main_thread(), [&]() -> Result<void, std::string> {
    if (!window_) return Err(std::string("the window is destroyed"));
    if (!grab) {
      release_cursor_grab();
      return {};
    }
    GdkWindow* gw = gtk_widget_get_window(window_);
    // A window that is not mapped has no place on the screen to hold the cursor in.
    if (!gw || !gdk_window_is_viewable(gw)) return Err(std::string("the window is not shown"));
    gint x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const int s = gdk_window_get_scale_factor(gw);
    // Left, top, right and bottom in physical pixels. An origin of 100, 50 with a size of 800 by
    // 600 at scale 2 gives 200, 100, 1800, 1300.
    const window_tree::ScreenRect rect{x * s, y * s, (x + gdk_window_get_width(gw)) * s,
                                       (y + gdk_window_get_height(gw)) * s};
    if (rect.empty()) return Err(std::string("the window has no client area"));
    pointer_clip::os_pointer_clip().clip(rect);
    // Recorded after clipping, so that release_cursor_grab later knows whose clip is in force.
    grab_holder().store(this);
    return {};
  });
}

Result<void, std::string> GtkWindowImpl::close() {
  auto self = shared_from_this();
  return on_main(shell_.on_main_thread(), [&]() -> Result<void, std::string> {
    if (!window_) return Err(std::string("the window is destroyed"));
    // Asks the same hook as the close button does. A refusal is not an error: the call succeeds
    // and the window stays.
    if (!on_delete()) gtk_widget_destroy(window_);
    return {};
  });
}

// Read while a window is built, so a change affects windows opened later and not those already
// open.
std::atomic<bool> software_painting{false};

}  // namespace

bool compositing_manager_running() {
  // Its own connection: callable from any thread, never the shell's.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // By convention a compositing manager owns a selection named after its screen, such as
  // _NET_WM_CM_S0, so an owner means that one is running.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const Atom selection = XInternAtom(d, name.c_str(), False);
  const bool owned = XGetSelectionOwner(d, selection) != None;
  XCloseDisplay(d);
  return owned;
}

namespace {

// Assembles the window in an order GTK and WebKit depend on: script manager before the view,
// visual before realising, signals before the first load. The handlers receive a plain pointer to
// this object, so it must already be in the shell's map, which keeps it alive.
bool GtkWindowImpl::build(WebKitWebContext* context, const std::string& origin_url, GdkPixbuf* icon, bool devtools) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!config_.init_script.empty()) {
    // Runs in the top frame only and before the page's own scripts, so they can rely on what it
    // sets up. The manager keeps a reference, so ours is dropped at once.
    WebKitUserScript* script =
        webkit_user_script_new(config_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  // Connected before the handler is registered, so that no early message is lost. The suffix in
  // the signal's name must equal the name registered below.
  g_signal_connect(ucm, "script-message-received::kestrune",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
                     static_cast<GtkWindowImpl*>(p)->on_message(r);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(ucm, "kestrune");

  // The context and the script manager can be given only when the view is made, hence g_object_new
  // with properties.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  // The view holds its own reference from here on.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
  if (software_painting.load()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (config_.transparent) {
    // Set before the window is realised: the visual cannot change afterwards.
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
    // A screen without an alpha visual gives null; the window then keeps its normal visual and
    // cannot be seen through.
    if (rgba) gtk_widget_set_visual(window_, rgba);
    // Stops GTK from painting the theme's background, which would cover the transparent view.
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &clear);
  }
  if (!config_.focusable) {
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    // Kept from the window manager: a manager's frame keeps an input shape of
    // its own (under openbox, an emptied one stays empty once the window takes
    // clicks again), and a manager may still hand the window the focus.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       // The flag has to be on the X window before it is mapped, so it is set as
                       // soon as that window exists.
                       if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_set_override_redirect(gw, TRUE);
                     }),
                     nullptr);
  }
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  // A window that cannot be resized takes its request's size, not the default one.
  if (!config_.resizable) gtk_widget_set_size_request(window_, config_.width, config_.height);
  // One limit is enough to set the hint; the other axis then carries the configured value, which
  // may be zero.
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry g{};
    g.min_width = config_.min_width;
    g.min_height = config_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (config_.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window_), config_.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), config_.resizable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config_.skip_taskbar);
  above_ = config_.always_on_top;
  // The wish stored in above_ lets is_always_on_top answer correctly from the start.
  if (above_) gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  if (icon) gtk_window_set_icon(GTK_WINDOW(window_), icon);
  gtk_container_add(GTK_CONTAINER(window_), view_);

  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     static_cast<GtkWindowImpl*>(p)->on_destroyed();
                   }),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     // True stops GTK's default handling, which would destroy the window.
                     return static_cast<GtkWindowImpl*>(p)->on_delete();
                   }),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
                     static_cast<GtkWindowImpl*>(p)->on_configure(e->width, e->height, e->x, e->y);
                     // False lets GTK's own handling of the event go on, as it does in the state
                     // and focus handlers below.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     static_cast<GtkWindowImpl*>(p)->on_state(e->new_window_state);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<GtkWindowImpl*>(p)->on_focus(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<GtkWindowImpl*>(p)->on_focus(false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     static_cast<GtkWindowImpl*>(p)->on_load(e);
                   }),
                   this);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p) -> gboolean {
                     return static_cast<GtkWindowImpl*>(p)->on_policy(d, t);
                   }),
                   this);
  // window.open never makes a window.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // Returning no widget refuses the request, so the page's call opens nothing.
                     return nullptr;
                   }),
                   nullptr);
  // Without a frame from the window manager there is no border to pull, so presses near the view's
  // edges are made to resize.
  if (!config_.decorations && config_.resizable) {
    gtk_widget_add_events(view_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                       return static_cast<GtkWindowImpl*>(p)->on_button_press(e);
                     }),
                     this);
  }
  // Ahead of the web view's own handlers, so that a dropped file never
  // navigates the page.
  g_signal_connect(view_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t, gpointer p) -> gboolean {
                     return static_cast<GtkWindowImpl*>(p)->on_drag_motion(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, guint, gpointer p) {
                     // Keeps WebKit's own handler from running. The signal has no return value
                     // that could stop it, unlike drag-motion and drag-drop.
                     g_signal_stop_emission_by_name(w, "drag-leave");
                     static_cast<GtkWindowImpl*>(p)->on_drag_leave();
                   }),
                   this);
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, guint t, gpointer p) -> gboolean {
                     return static_cast<GtkWindowImpl*>(p)->on_drag_drop(c, t);
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* d, guint, guint t,
                                  gpointer p) {
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     static_cast<GtkWindowImpl*>(p)->on_drag_data(c, d, t);
                   }),
                   this);

  g_signal_connect(view_, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, GtkSelectionData* d, guint, guint, gpointer p) {
                     auto* self = static_cast<GtkWindowImpl*>(p);
                     // A drag the page started itself is left to WebKit's handler, which supplies
                     // its data.
                     if (c != self->file_drag_ctx_) return;
                     g_signal_stop_emission_by_name(w, "drag-data-get");
                     self->on_file_drag_data(c, d);
                   }),
                   this);
  g_signal_connect(view_, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, GtkDragResult r, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(p);
                     // False passes a drag of the page on to the default handling.
                     if (c != self->file_drag_ctx_) return false;
                     self->on_file_drag_failed(c, r);
                     // No animation of the icon flying back.
                     return true;
                   }),
                   this);
  g_signal_connect(view_, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer p) {
                     auto* self = static_cast<GtkWindowImpl*>(p);
                     if (c == self->file_drag_ctx_) self->on_file_drag_end(c);
                   }),
                   this);

  gtk_widget_show(view_);
  // Makes the X window now, even if it is to stay hidden. The visual and the realize handler above
  // must be in place by this point.
  gtk_widget_realize(window_);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), (origin_url + "/" + config_.url).c_str());
  // A window configured as hidden still loads its page and can be shown later.
  if (config_.visible) gtk_widget_show_all(window_);
  return true;
}

void GtkWindowImpl::evaluate_script(std::string script) {
  auto self = shared_from_this();
  // The closure shares ownership, so the object lives until the script's turn comes, even if the
  // window closes first.
  auto run = [self, script = std::move(script)] {
    // The view may have been destroyed while the script waited; it is then dropped.
    if (!self->view_) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(self->view_), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  shell_.run_on_main(std::move(run));
}

void GtkWindowImpl::on_destroyed() {
  // forget below removes the map's share, which may be the last one; this copy keeps the object
  // alive to the end of the handler.
  auto self = shared_from_this();
  // The timer would otherwise fire later with a pointer to a window that is gone.
  if (leave_source_) g_source_remove(leave_source_);
  leave_source_ = 0;
  // A gone window leaves no cursor held in its old place.
  release_cursor_grab();
  // Cleared before the hook runs, so calls it makes on this window get an error instead of
  // touching a dying widget.
  window_ = nullptr;
  view_ = nullptr;
  if (shell_.hooks().window_event) shell_.hooks().window_event(*this, WindowEvent{WindowEventKind::Destroyed});
  // Comes after the Destroyed event, because removing the last window ends the main loop.
  shell_.forget(config_.label);
}

bool GtkWindowImpl::on_delete() {
  // Without a hook nobody objects, so the window closes.
  if (!shell_.hooks().close_requested) return false;
  return shell_.hooks().close_requested(*this) == CloseDecision::Prevent;
}

void GtkWindowImpl::on_configure(int width, int height, int x, int y) {
  const auto& hook = shell_.hooks().window_event;
  // One configure event may carry a new size and a new place and then gives two events, Resized
  // first. A repeat of the old values gives none.
  if (width != last_w_ || height != last_h_) {
    last_w_ = width;
    last_h_ = height;
    if (hook) hook(*this, WindowEvent{WindowEventKind::Resized});
  }
  if (x != last_x_ || y != last_y_) {
    last_x_ = x;
    last_y_ = y;
    if (hook) hook(*this, WindowEvent{WindowEventKind::Moved});
  }
}

// GTK's active flag drops for a moment after the window gains the focus
// while the server's focus stays on it, so the server is asked; only where
// the focus follows the pointer or sits on a frame around the window is
// GTK's own account the one to go by.
bool GtkWindowImpl::holds_focus() {
  const bool active = gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkDisplay* gd = gtk_widget_get_display(window_);
  if (!gw || !gd || !GDK_IS_X11_DISPLAY(gd)) return active;
  Display* dpy = gdk_x11_display_get_xdisplay(gd);
  const ::Window top = gdk_x11_window_get_xid(gw);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // These two values name no real window, so there is nothing to climb from.
  if (focus == None || focus == PointerRoot) return active;
  // The focus on the window or one of its subwindows.
  gdk_x11_display_error_trap_push(gd);
  // The focus window may belong to another program and vanish at any moment; the trap keeps the
  // resulting X error from ending this process.
  bool inside = false;
  // Climbs from the focused window towards the root and stops at our window, at the root or at a
  // failed query.
  for (::Window w = focus; w != 0 && !inside;) {
    if (w == top) {
      inside = true;
      break;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
    // Only the parent is of use, but the server's list of children is allocated on each query and
    // must be freed.
    if (children) XFree(children);
    w = parent == root ? 0 : parent;
  }
  // The focus on a frame around the window.
  bool around = false;
  // The opposite climb, from our window upwards, to see whether the focused window is one of its
  // ancestors. It is skipped when the first climb has found an answer.
  for (::Window w = top; w != 0 && !inside && !around;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    around = parent == focus;
    w = parent == root ? 0 : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
  if (inside) return true;
  return around && active;
}

void GtkWindowImpl::on_focus(bool in) {
  // Focus answers a request for attention.
  if (in) gtk_window_set_urgency_hint(GTK_WINDOW(window_), FALSE);
  if (shell_.hooks().window_event) shell_.hooks().window_event(*this, WindowEvent{WindowEventKind::Focused, in});
}

void GtkWindowImpl::on_load(WebKitLoadEvent event) {
  // Of WebKit's load events only the start and the finish have a counterpart; redirects and
  // commits are not reported.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  if (shell_.hooks().page_load) {
    shell_.hooks().page_load(config_.label, uri ? uri : "",
                             event == WEBKIT_LOAD_STARTED ? LoadEvent::Started : LoadEvent::Finished);
  }
}

// Decides where the view may go: pages of the program's own origin load, web links open in the
// user's browser, and the rest is dropped. Returning true tells WebKit that the decision has been
// made here.
bool GtkWindowImpl::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Decisions about responses are left to WebKit, and they carry no navigation action to read.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // The slash closes the origin, so an address that merely begins with the same characters does
  // not count as ours.
  std::string ours = std::string(kOrigin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(ours, 0) == 0) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // Links out of the application go to the user's browser, by argv.
  if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) (void)open_address(uri);
  // Reached for web links too, so the view stays on its page while the browser opens. Requests for
  // a new window end here even for our own pages.
  webkit_policy_decision_ignore(decision);
  return true;
}

void GtkWindowImpl::on_message(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages are strings by agreement; other values from the page are dropped without an answer.
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  PageMessage m;
  m.label = config_.label;
  m.text = text ? text : "";
  // A message may carry a password (a sign-in): no copy of it is freed unwiped.
  if (text) explicit_bzero(text, std::strlen(text));
  g_free(text);
  if (shell_.hooks().message) shell_.hooks().message(m);
  // Growing to the full capacity does not reallocate, and it makes the wipe below cover bytes past
  // the text's end as well.
  m.text.resize(m.text.capacity());
  explicit_bzero(m.text.data(), m.text.size());
}

bool GtkWindowImpl::on_button_press(GdkEventButton* e) {
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
  // A maximised or fullscreen window has no edges to pull, so the page gets these clicks.
  if (state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return false;
  int w = gtk_widget_get_allocated_width(view_), h = gtk_widget_get_allocated_height(view_);
  // In a view 800 wide, x below 6 is the left strip and x from 794 on the right one.
  bool left = e->x < kResizeBorderPx, right = e->x >= w - kResizeBorderPx;
  bool top = e->y < kResizeBorderPx, bottom = e->y >= h - kResizeBorderPx;
  if (!(left || right || top || bottom)) return false;
  // Corners come before sides: a press at 3, 2 is both top and left and gives NORTH_WEST. In a
  // very small view where strips overlap, top wins over bottom and left over right.
  GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST
                                        : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                       : left   ? GDK_WINDOW_EDGE_WEST
                                : GDK_WINDOW_EDGE_EAST;
  // The window manager carries on with the drag, so it needs root coordinates and the time of the
  // press.
  gtk_window_begin_resize_drag(GTK_WINDOW(window_), edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  // The press is used up, so the page does not see it as a click.
  return true;
}

void GtkWindowImpl::drag_event(DragDrop::Kind kind, std::vector<std::string> paths, double x, double y) {
  if (shell_.hooks().drag_drop) shell_.hooks().drag_drop(config_.label, DragDrop{kind, std::move(paths), x, y});
}

bool GtkWindowImpl::page_takes_drops() const {
  const auto& hooks = shell_.hooks();
  // Both hooks must be set and the page must want drops at this moment; otherwise the drag is
  // refused.
  return hooks.drag_drop && hooks.takes_drops && hooks.takes_drops(config_.label);
}

// Follows a drag across the view. The first accepted motion asks for the paths, which on_drag_data
// reports as Enter, and later motions report Over. True is returned on each path so that WebKit's
// own handler does not run.
bool GtkWindowImpl::on_drag_motion(GdkDragContext* ctx, int x, int y, guint time) {
  // A drag of ours carries planned paths that do not exist yet: never for the pages.
  if (gtk_drag_get_source_widget(ctx) != nullptr) {
    // An action of 0 tells the source that nothing can be dropped here.
    gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
    return true;
  }
  // New motion shows that the drag has not left after all, so the waiting leave is cancelled.
  if (leave_source_) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  // Kept because the data arrives later and without a useful position; Enter and Drop use these
  // values.
  drag_x_ = x;
  drag_y_ = y;
  // Asked at every position: the page's drop target may come or go mid-drag.
  if (!page_takes_drops()) {
    // The page learns of the refusal once, as a Leave. Later motions find in_drag_ false and stay
    // silent.
    if (in_drag_) {
      in_drag_ = false;
      data_for_drop_ = false;
      drag_event(DragDrop::Kind::Leave, {}, 0, 0);
    }
    gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
    return true;
  }
  if (!in_drag_) {
    in_drag_ = true;
    data_for_drop_ = false;
    gtk_drag_get_data(view_, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    drag_event(DragDrop::Kind::Over, {}, x, y);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return true;
}

void GtkWindowImpl::on_drag_leave() {
  // One timer is enough; a second would overwrite the id of the first, which could then no longer
  // be cancelled.
  if (leave_source_) return;
  // GTK sends the leave just before a drop as well, so it is held back. A drop or motion within
  // the delay removes the timer; otherwise the page gets its Leave.
  leave_source_ = g_timeout_add(kLeaveDelayMs,
                                [](gpointer p) -> gboolean {
                                  auto* self = static_cast<GtkWindowImpl*>(p);
                                  // The source ends with this call, so its id must not be kept for
                                  // a later g_source_remove.
                                  self->leave_source_ = 0;
                                  if (!self->in_drag_) return G_SOURCE_REMOVE;
                                  self->in_drag_ = false;
                                  self->drag_event(DragDrop::Kind::Leave, {}, 0, 0);
                                  return G_SOURCE_REMOVE;
                                },
                                this);
}

// Ends the hover and asks for the paths once more; on_drag_data then reports the Drop and finishes
// the drag.
bool GtkWindowImpl::on_drag_drop(GdkDragContext* ctx, guint time) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) {
    // Refused drags are finished as well, since the source waits for an answer.
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return true;
  }
  if (leave_source_) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  if (!page_takes_drops()) {
    // Leave is sent only if the page had been told of the drag.
    if (std::exchange(in_drag_, false)) drag_event(DragDrop::Kind::Leave, {}, 0, 0);
    data_for_drop_ = false;
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return true;
  }
  // Marks the next data as the drop's, not the hover's. It must be set before the request.
  data_for_drop_ = true;
  gtk_drag_get_data(view_, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return true;
}

// Receives the paths for both requests and tells them apart by data_for_drop_: hover data becomes
// Enter, drop data becomes Drop and finishes the drag.
void GtkWindowImpl::on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time) {
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Addresses that are not local files give null and are left out, so the list may be shorter
      // than the one dragged, or empty.
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  if (data_for_drop_) {
    data_for_drop_ = false;
    in_drag_ = false;
    // The page may have let its target go while the data came.
    if (!page_takes_drops()) {
      drag_event(DragDrop::Kind::Leave, {}, 0, 0);
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      return;
    }
    drag_event(DragDrop::Kind::Drop, std::move(paths), drag_x_, drag_y_);
    // Success without deletion: the files were offered as a copy, so the source must keep its own.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    return;
  }
  // The drag left, or was refused, before its paths came.
  if (!in_drag_) return;
  drag_event(DragDrop::Kind::Enter, std::move(paths), drag_x_, drag_y_);
}

// Begins a drag of files out of the view. The paths are not needed yet: on_file_drag_data asks for
// them when a target wants them, and on_file_drag_end reports how it went.
Result<void, std::string> GtkWindowImpl::start_file_drag(FileDrag drag) {
  auto self = shared_from_this();
  return on_main(shell_.on_main_thread(), [&]() -> Result<void, std::string> {
    if (!window_ || !view_) return err(std::string("the window is gone"));
    // The state below describes a single drag, so a second has to wait until on_file_drag_end has
    // cleared it.
    if (file_drag_) return err(std::string("a drag is under way"));
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, 0);
    GdkDragContext* ctx =
        gtk_drag_begin_with_coordinates(view_, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
    gtk_target_list_unref(targets);
    if (!ctx) return err(std::string("the drag could not start"));
    // Shared, so that a handler can hold it while its callbacks run, even if the drag ends
    // meanwhile.
    file_drag_ = std::make_shared<FileDrag>(std::move(drag));
    file_drag_ctx_ = ctx;
    // What the previous drag left behind must not colour this one's result.
    file_drag_failure_.reset();
    file_drag_released_ = false;
    g_signal_connect(ctx, "drop-performed", G_CALLBACK(+[](GdkDragContext* c, gint, gpointer p) {
                       auto* me = static_cast<GtkWindowImpl*>(p);
                       if (c != me->file_drag_ctx_ || !me->file_drag_) return;
                       // Holds the callbacks while released runs, in case that call leads to the
                       // end of the drag.
                       auto keep = me->file_drag_;
                       if (std::exchange(me->file_drag_released_, true)) return;
                       if (keep->released) keep->released();
                     }),
                     this);
    return {};
  });
}

void GtkWindowImpl::on_file_drag_data(GdkDragContext*, GtkSelectionData* data) {
  // Kept alive across the wait: the drag may end while the main loop runs.
  auto drag = file_drag_;
  if (!drag || !drag->data) return;
  // X11 drags never emit "drop-performed"; a request with the button up
  // comes from the target the button was let go over.
  if (!file_drag_released_) {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    // Measured against the root window, since the pointer may be over another program's window.
    // Only the button mask is wanted.
    if (pointer) gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &mask);
    // A target may ask for data while merely hovered over; with the button still down, that
    // request is not yet a release.
    if (pointer && !(mask & GDK_BUTTON1_MASK)) {
      file_drag_released_ = true;
      if (drag->released) drag->released();
    }
  }
  // The callback may take its time producing the files. It gets a function that runs one round of
  // the main loop without blocking, so the windows can go on working while it waits.
  auto paths = drag->data([] { g_main_context_iteration(nullptr, FALSE); });
  // Without paths the selection stays unset, and the target receives no data.
  if (!paths) return;
  const std::string uris = clipboard::uri_list_from_paths(*paths);
  gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                         reinterpret_cast<const guchar*>(uris.data()), static_cast<gint>(uris.size()));
}

void GtkWindowImpl::on_file_drag_failed(GdkDragContext*, GtkDragResult result) {
  // Only noted here; GTK ends a failed drag with drag-end too, and that handler makes the report.
  switch (result) {
    case GTK_DRAG_RESULT_NO_TARGET: file_drag_failure_ = "no target"; break;
    case GTK_DRAG_RESULT_USER_CANCELLED: file_drag_failure_ = "cancel"; break;
    case GTK_DRAG_RESULT_TIMEOUT_EXPIRED: file_drag_failure_ = "timeout"; break;
    case GTK_DRAG_RESULT_GRAB_BROKEN: file_drag_failure_ = "grab broken"; break;
    default: file_drag_failure_ = "error"; break;
  }
}

void GtkWindowImpl::on_file_drag_end(GdkDragContext* ctx) {
  // Taken out and cleared before the callback at the end runs, so that it may start the next drag
  // without being told that one is under way.
  auto drag = std::move(file_drag_);
  file_drag_.reset();
  file_drag_ctx_ = nullptr;
  FileDragEnd end;
  const bool copied = gdk_drag_context_get_selected_action(ctx) == GDK_ACTION_COPY;
  // Two things must hold: no failure was noted, and the target settled on the copy action.
  end.dropped = !file_drag_failure_ && copied;
  end.outcome = file_drag_failure_.value_or("drop");
  end.effect = end.dropped ? "copy" : "none";
  // The end point: only over this window's own client area. GDK's
  // coordinates are logical already (device pixels over the scale factor).
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* top = gtk_widget_get_window(window_);
  if (pointer && top) {
    gint wx = 0, wy = 0;
    GdkWindow* under = gdk_device_get_window_at_position(pointer, &wx, &wy);
    // Over another window, or none of this program's, the end point stays empty.
    if (under && gdk_window_get_toplevel(under) == top) {
      gint px = 0, py = 0, vx = 0, vy = 0;
      gdk_window_get_device_position(top, pointer, &px, &py, nullptr);
      gtk_widget_translate_coordinates(view_, window_, 0, 0, &vx, &vy);
      // From window to view coordinates: with the view at 0, 30 in the window, a pointer at 120,
      // 90 ends at 120, 60.
      const int dx = px - vx, dy = py - vy;
      const int w = gtk_widget_get_allocated_width(view_), h = gtk_widget_get_allocated_height(view_);
      if (dx >= 0 && dy >= 0 && dx <= w && dy <= h) end.point = std::pair{double(dx), double(dy)};
    }
  }
  file_drag_failure_.reset();
  if (drag && drag->ended) drag->ended(end);
}

// Stretches windows of other processes that sit directly inside this one over its whole area. GTK
// knows nothing of them, so they have to be found and resized through Xlib.
void GtkWindowImpl::fill_child_windows() {
  auto self = shared_from_this();
  on_main(shell_.on_main_thread(), [&] {
    if (!window_ || !view_) return;
    int s = gtk_widget_get_scale_factor(window_);
    // Xlib counts in physical pixels, hence the scale factor.
    int w = gtk_widget_get_allocated_width(window_) * s, h = gtk_widget_get_allocated_height(window_) * s;
    if (w <= 0 || h <= 0) return;
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return;
    GdkDisplay* gd = gtk_widget_get_display(window_);
    Display* dpy = gdk_x11_display_get_xdisplay(gd);
    ::Window top = gdk_x11_window_get_xid(gw), root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    // Another process may close its window between the query and the resize; the trap swallows the
    // error that follows.
    gdk_x11_display_error_trap_push(gd);
    if (XQueryTree(dpy, top, &root, &parent, &children, &n) && children) {
      Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
      for (unsigned int i = 0; i < n; ++i) {
        // GDK's and WebKit's own subwindows are known to GDK.
        if (gdk_x11_window_lookup_for_display(gd, children[i])) continue;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* prop = nullptr;
        bool ours = false;
        if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &prop) == Success &&
            prop) {
          // Xlib hands out 32-bit properties as an array of unsigned long, whatever the size of
          // that type, so the value must be read as one.
          if (format == 32 && count == 1) ours = *reinterpret_cast<unsigned long*>(prop) == static_cast<unsigned long>(getpid());
          XFree(prop);
        }
        // Only windows that name this process are left alone; one without the property counts as
        // foreign and is resized.
        if (ours) continue;
        XMoveResizeWindow(dpy, children[i], 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      }
      XFree(children);
    }
    // The resizes are only queued until now; this sends them to the server.
    XFlush(dpy);
    gdk_x11_display_error_trap_pop_ignored(gd);
  });
}

GtkShell::~GtkShell() {
  if (icon_) g_object_unref(icon_);
}

bool GtkShell::init() {
  // Must come before GTK starts. The code uses X11 calls throughout, which have no meaning on
  // another backend.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  context_ = webkit_web_context_new();
  // Requests for the program's scheme arrive in serve with this shell as their data, so the shell
  // must outlive the context's use.
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &GtkShell::serve, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  // Lets pages of this scheme use what browsers keep for secure origins. The next two lines allow
  // CORS requests to it and keep pages from other origins from reaching into it.
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_local(sm, std::string(kScheme).c_str());
  return true;
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin(kOrigin);
  // Strips the origin and keeps what follows, a query included; an address that does not begin
  // with it falls back to the path WebKit parsed.
  std::string path = uri.rfind(origin, 0) == 0 ? uri.substr(origin.size()) : std::string(webkit_uri_scheme_request_get_path(request));
  if (!self->hooks_.serve) {
    // Each request must be finished in one way or the other, or the page would wait for it without
    // end.
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page files");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  AssetResponse r = self->hooks_.serve(path);
  // Copies the body, so the stream does not depend on the local response object.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The response takes over the headers below, so they are not released here, unlike the stream
  // and the bytes.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  // Module scripts are fetched in CORS mode, also from our own origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  if (!r.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::set_default_icon(std::vector<std::uint8_t> rgba, int size) {
  on_main(on_main_thread(), [&] {
    // Four bytes for each pixel: an icon of size 16 needs exactly 1024. Other lengths are ignored,
    // since the pixbuf would read past the end.
    if (rgba.size() != static_cast<std::size_t>(size * size * 4)) return;
    GBytes* b = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    // The pixbuf holds its own reference to the bytes.
    g_bytes_unref(b);
    if (icon_) g_object_unref(icon_);
    icon_ = pix;
    // Applies to windows without an icon of their own; create_tray uses the same picture.
    gtk_window_set_default_icon(icon_);
  });
}

Result<std::shared_ptr<Window>, std::string> GtkShell::open_window(const WindowConfig& config) {
  return on_main(on_main_thread(), [&]() -> Result<std::shared_ptr<Window>, std::string> {
    {
      std::scoped_lock lock(mu_);
      // Labels are the keys by which windows are found, so a second one would make the first
      // unreachable.
      if (windows_.contains(config.label)) return Err("a window with the label `" + config.label + "` already exists");
    }
    auto w = std::make_shared<GtkWindowImpl>(*this, config);
    {
      std::scoped_lock lock(mu_);
      // Entered before build, because the signal handlers rely on the map's share to keep the
      // object alive. The lock ends here, since handlers that run during build may look windows
      // up.
      windows_.emplace(config.label, w);
    }
    w->build(context_, std::string(kOrigin), icon_, devtools_);
    return std::shared_ptr<Window>(w);
  });
}

// Asks the session bus whether a panel shows status notifier icons. A missing bus, an unknown
// service, an error or a late answer all count as no.
bool GtkShell::tray_host_indicator() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    if (e) g_error_free(e);
    return false;
  }
  bool host = false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                                                          "IsStatusNotifierHostRegistered"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &e);
  if (r) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // The property comes wrapped in a variant; a value of another type is not trusted and leaves
    // the answer at no.
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    g_variant_unref(r);
  } else if (e) {
    g_error_free(e);
  }
  g_object_unref(bus);
  return host;
}

std::optional<MonitorArea> GtkShell::primary_monitor() {
  return on_main(on_main_thread(), []() -> std::optional<MonitorArea> {
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::nullopt;
    // X's own answer: GDK calls the first monitor primary when X names none,
    // and may not have seen a change of the monitors yet.
    Display* dpy = gdk_x11_display_get_xdisplay(gd);
    std::optional<GdkRectangle> primary;
    int count = 0;
    // Asks for active monitors only and takes the first one marked as primary.
    if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count)) {
      for (int i = 0; i < count && !primary; ++i) {
        if (monitors[i].primary) primary = GdkRectangle{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      }
      XRRFreeMonitors(monitors);
    }
    if (!primary) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_point(gd, primary->x, primary->y);
    // If GDK finds no monitor at that place, the scale is taken as 1.
    const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    // The whole monitor is the answer unless the comparison below allows the work area instead.
    MonitorArea area{primary->x, primary->y, primary->width, primary->height, static_cast<double>(s)};
    if (m) {
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      // The work area is GDK's when its monitor is the same one.
      if (g.x * s == primary->x && g.y * s == primary->y && g.width * s == primary->width &&
          g.height * s == primary->height) {
        GdkRectangle r{};
        gdk_monitor_get_workarea(m, &r);
        // For a monitor of 1920 by 1080 at scale 1 with a panel of 30 pixels on top, this gives 0,
        // 30, 1920, 1050.
        area = MonitorArea{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
      }
    }
    return area;
  });
}

bool GtkShell::tray_host_xembed() {
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(gd);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  Atom sel = XInternAtom(dpy, name.c_str(), False);
  // The older kind of tray announces itself by owning a selection named after its screen, so an
  // owner means that icons can be docked.
  return XGetSelectionOwner(dpy, sel) != None;
}

Result<std::vector<std::string>, std::string> GtkShell::pick_files() {
  // The dialog runs its own loop inside this call; off the main thread it
  // would race the shell's loop.
  if (!on_main_thread()) return kestrune::err(std::string("the file dialog is shown from the main thread only"));
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  std::vector<std::string> chosen;
  // A cancelled dialog is no error and gives an empty list.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
      // The names belong to the caller and are copied, then freed one by one; the list itself is
      // freed after the loop.
      chosen.emplace_back(static_cast<const char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  g_object_unref(dialog);
  return chosen;
}

// Looks for a panel first and builds only what it can show: an indicator if possible, otherwise a
// status icon. No host at all is a successful answer, not an error, and leaves the shell as it
// was.
Result<TrayKind, std::string> GtkShell::create_tray(TrayConfig config) {
  return on_main(on_main_thread(), [&]() -> Result<TrayKind, std::string> {
    bool indicator = tray_host_indicator();
    bool xembed = !indicator && tray_host_xembed();
    if (!indicator && !xembed) return TrayKind::NoHost;
    // Stored before the menu is made, as the handlers read their callbacks from tray_ when they
    // fire.
    tray_ = std::move(config);
    menu_ = gtk_menu_new();
    for (const auto& [id, text] : tray_.items) {
      GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
      // The item carries its own copy of the id, which GLib frees together with the item.
      g_object_set_data_full(G_OBJECT(item), "kestrune-id", g_strdup(id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                         auto* self = static_cast<GtkShell*>(p);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kestrune-id"));
                         if (id && self->tray_.on_item) self->tray_.on_item(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    if (indicator) {
      // The indicator takes its icon from a file: our own, written once.
      std::string icon_dir = std::string(g_get_user_runtime_dir()) + "/kestrune";
      std::filesystem::create_directories(icon_dir);
      // Without an icon set beforehand no file is written, and the indicator has only the name to
      // go by.
      if (icon_) gdk_pixbuf_save(icon_, (icon_dir + "/kestrune-tray.png").c_str(), "png", nullptr, nullptr);
      indicator_ = app_indicator_new_with_path("main", "kestrune-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               icon_dir.c_str());
      if (!indicator_) return Err(std::string("the tray icon could not be created"));
      app_indicator_set_title(indicator_, tray_.tooltip.c_str());
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      // The indicator's host opens this menu itself; on_left_click is connected for the status
      // icon only.
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      return TrayKind::Indicator;
    }
    status_icon_ = icon_ ? gtk_status_icon_new_from_pixbuf(icon_) : gtk_status_icon_new_from_icon_name("computer");
    if (!status_icon_) return Err(std::string("the tray icon could not be created"));
    gtk_status_icon_set_tooltip_text(status_icon_, tray_.tooltip.c_str());
    g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer p) {
                       auto* self = static_cast<GtkShell*>(p);
                       if (self->tray_.on_left_click) self->tray_.on_left_click();
                     }),
                     this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer p) {
                       auto* self = static_cast<GtkShell*>(p);
                       gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
                     }),
                     this);
    gtk_status_icon_set_visible(status_icon_, TRUE);
    return TrayKind::StatusIcon;
  });
}

// Returns the process's exit code after the loop has ended. The loop is skipped if exit or restart
// was called before, as gtk_main would then wait for a quit that has already passed.
int GtkShell::run() {
  if (!exit_code_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  if (restart_) {
    // On success this does not return, because the new program takes over the process and no
    // destructors run. The lines after it are the failure path.
    std::string why = spawn::exec_self(*restart_);
    std::fprintf(stderr, "restart failed: %s\n", why.c_str());
    return 1;
  }
  return exit_code_.value_or(0);
}

}  // namespace

void set_software_painting(bool on) { software_painting.store(on); }

Result<std::unique_ptr<Shell>, std::string> make_system_shell(bool developer_tools) {
  // Overrides a choice already in the environment, and comes before init, where GTK reads it.
  setenv("GDK_BACKEND", "x11", 1);
  auto shell = std::make_unique<GtkShell>(developer_tools);
  // Fails when no X display can be opened, for example in a session without a screen.
  if (!shell->init()) return Err(std::string("no X display for the web-view shell"));
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kestrune::platform::webview
