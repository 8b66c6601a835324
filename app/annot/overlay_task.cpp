/*
 * Paints the annotation store's snapshots onto overlay windows, one for each display that has ink.
 * The task loops over passes, and each pass takes a snapshot, tells the pages which sessions have
 * ink, closes overlays no longer needed, finds the monitor rectangles and emits the ink to each
 * window. Window changes are posted to the main thread, so a pass works with windows that may open
 * or close a little later. The loop ends when the snapshot says stop, and handle_host_message
 * starts a new one when ingest asks for it.
 */
#include "app/annot/overlay_task.hpp"

#include <utility>

#include "app/i18n/tr.hpp"
#include "app/session_windows/registry.hpp"
#include "app/shell/windows.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::annot {

namespace wv = platform::webview;
namespace log = core::log;

namespace {

// The bridge is given a parsed value, not text; text that does not parse yields none and its event
// is dropped.
std::optional<json::Value> payload_value(const std::string& text) {
  auto v = json::Value::parse(text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

void send_sessions(const shell::AppHandle& app, const std::vector<std::uint64_t>& sids) {
  if (!app.bridge) return;
  if (auto v = payload_value(sessions_payload_text(sids))) (void)app.bridge->emit(kSessionsEvent, *v);
}

}  // namespace

std::string overlay_label(std::uint32_t display) { return std::string(kOverlayPrefix) + std::to_string(display); }

std::set<std::string> overlay_labels(const Snapshot& snapshot) {
  std::set<std::string> out;
  for (const auto& [d, list] : snapshot.displays) out.insert(overlay_label(d));
  return out;
}

void set_overlay_rect(wv::Window& window, const Rect& rect) {
  (void)window.set_position(rect.x, rect.y, wv::Units::Physical);
  (void)window.set_size(rect.width, rect.height, wv::Units::Physical);
}

void open_overlay(const shell::AppHandle& app, std::string label, Rect rect) {
  app.shell->run_on_main([app, label = std::move(label), rect] {
    // Checked again here because a later pass can post a second request before the first has run;
    // the repeat then does nothing.
    if (app.shell->window(label)) return;
    shell::WindowRequest r;
    r.label = label;
    r.url = "index.html";
    r.title = i18n::tr_owned(kOverlayTitleKey);
    r.width = kOverlayFirstWidth;
    r.height = kOverlayFirstHeight;
    r.role_script = std::string(kOverlayScript);
    auto opened = shell::open_window(app, shell::floating_overlay(std::move(r)));
    if (!opened) {
      log::warn(kAnnotTarget, kOverlayOpenFailedLog, {{"e", opened.error()}});
      return;
    }
    auto& w = *opened.value();
    (void)w.set_ignore_cursor_events(true);
    set_overlay_rect(w, rect);
    (void)w.show();
    // Again once shown: a window manager may place a window anew when it maps it.
    set_overlay_rect(w, rect);
  });
}

void place_overlay(const shell::AppHandle& app, std::string label, Rect rect) {
  app.shell->run_on_main([app, label = std::move(label), rect] {
    if (auto w = app.shell->window(label)) set_overlay_rect(*w, rect);
  });
}

void close_stale_overlays(const shell::AppHandle& app, std::set<std::string> keep) {
  std::vector<std::string> stale;
  for (auto& label : app.shell->labels()) {
    if (label.starts_with(kOverlayPrefix) && !keep.contains(label)) stale.push_back(std::move(label));
  }
  if (stale.empty()) return;
  app.shell->run_on_main([app, stale = std::move(stale)] {
    for (const auto& label : stale) {
      // The window is looked up anew by label, since it may have gone between the listing and this
      // closure.
      if (auto w = app.shell->window(label)) (void)w->destroy();
    }
  });
}

OverlayPasses::OverlayPasses(shell::AppHandle app, OverlayDeps deps) : app_(std::move(app)), deps_(std::move(deps)) {
  if (!deps_.store) deps_.store = &state();
  if (!deps_.clock) deps_.clock = &core::runtime::system_clock();
  if (!deps_.monitor) deps_.monitor = [](std::uint32_t d) { return caps::display_monitor_rect(0, d); };
  if (!deps_.compositing) deps_.compositing = [] { return wv::compositing_manager_running(); };
  if (!deps_.run_lookup) {
    deps_.run_lookup = [](MonitorLookup lookup, std::uint32_t d) -> core::runtime::Task<std::optional<Rect>> {
      auto work = [lookup = std::move(lookup), d] { return lookup(d); };
      co_return co_await core::runtime::run_blocking(std::move(work));
    };
  }
  // The first pass is due at once.
  last_emission_ = deps_.clock->now() - kAnnotRefresh;
}

core::runtime::Task<bool> OverlayPasses::pass() {
  const auto now = deps_.clock->now();
  auto result = deps_.store->snapshot(now, last_emission_);
  if (std::holds_alternative<SnapshotStop>(result)) {
    close_stale_overlays(app_, {});
    // The pages get an empty list only if the last one they were sent had sessions in it.
    if (!last_sent_.empty()) send_sessions(app_, {});
    last_sent_.clear();
    co_return false;
  }
  if (std::holds_alternative<SnapshotNotDue>(result)) co_return true;
  auto& snap = std::get<Snapshot>(result);
  // Set before the early return for a missing compositor, so that case too waits for a change or
  // the next refresh instead of resending every pass.
  last_emission_ = now;
  if (snap.sids != last_sent_) {
    send_sessions(app_, snap.sids);
    last_sent_ = snap.sids;
  }
  close_stale_overlays(app_, overlay_labels(snap));
  // Asked when a display first has ink, then remembered for this task; sessions that stream only
  // windows never cause the question.
  if (!snap.displays.empty() && !compositing_) {
    compositing_ = deps_.compositing();
    // An unblended transparent window would black out the screen behind it.
    if (!*compositing_) log::info(kAnnotTarget, kNoCompositorLog);
  }
  // Unset counts as false, which happens only while no display has had ink. The session list has
  // gone out by now, so the pages are served either way.
  if (!compositing_.value_or(false)) co_return true;
  for (const auto& [d, inks] : snap.displays) {
    const std::string label = overlay_label(d);
    std::optional<Rect> rect;
    const auto cached = geometry_.find(d);
    // A rectangle found at second 10 serves the passes before second 13; the first due pass from
    // then on looks it up again.
    if (cached != geometry_.end() && now - cached->second.second < kGeometryKeep) {
      rect = cached->second.first;
    } else {
      try {
        rect = co_await deps_.run_lookup(deps_.monitor, d);
      } catch (...) {
        // A lookup that throws counts as no monitor, so one failure does not end the whole task.
        rect.reset();
      }
      // An overlay already open stays where it is, but gets no fresh ink in this pass.
      if (!rect) continue;  // looked up again at the next due pass
      // Compared before the next line overwrites the cached entry; afterwards old and new would be
      // equal and a moved monitor would go unnoticed.
      if (cached != geometry_.end() && cached->second.first != *rect) place_overlay(app_, label, *rect);
      geometry_[d] = {*rect, now};
    }
    if (!app_.shell->window(label)) open_overlay(app_, label, *rect);
    if (app_.bridge) {
      // The text is a view into ink_writer_, valid until the next display clears it, so it is
      // parsed right here.
      if (auto v = json::Value::parse(write_ink_payload(ink_writer_, inks)); v.ok()) {
        (void)app_.bridge->emit_to(label, kInkEvent, v.value());
      }
    }
  }
  co_return true;
}

core::runtime::Task<> overlay_task(shell::AppHandle app, OverlayDeps deps) {
  OverlayPasses passes(std::move(app), std::move(deps));
  while (co_await passes.pass()) co_await passes.clock().sleep_for(kOverlayPass);
}

void handle_host_message(const shell::AppHandle& app, const wire::AnnotMsg& msg, std::uint64_t sid,
                         std::string_view peer, host::PeerProfileTable* names) {
  // The default dependencies make the new task read the same process-wide store that this ingest
  // wrote to.
  if (ingest(sid, msg, peer, names)) core::runtime::spawn(overlay_task(app), "annotation overlay");
}

}  // namespace kestrune::app::annot
