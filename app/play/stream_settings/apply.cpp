/*
 * Folds one settings change into the active stream request and keeps the rate controller in line
 * with it. Resolution, frame rate and bitrate each have a manual and an automatic mode, where zero
 * means automatic; the flags in ActiveStreamRequest carry the mode from one call to the next. The
 * other changes touch only the request, so a new codec name, for example, does not reach the
 * controller. Nothing is sent from here.
 */
#include "app/play/stream_settings/apply.hpp"

#include <string>

#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::play::stream_settings {

namespace log = core::log;
namespace wire = core::service::wire;

namespace {

std::string hwnd_text(const std::optional<std::int64_t>& h) { return h ? std::to_string(*h) : "none"; }

std::string size_text(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& a) {
  return a ? std::to_string(a->first) + "x" + std::to_string(a->second) : "none";
}

// Asked before each log call so that the record's fields, some of them built strings, cost nothing
// while Info is off.
bool info_on() { return log::enabled(log::Level::Info, kTarget); }

}  // namespace

// Each alternative of the change variant needs its own lambda here, or the visit does not compile.
void apply_change(ActiveStreamRequest& active, const StreamSettingsChange& change,
                  core::adapt::RateController& controller) {
  auto& req = active.req;
  std::visit(
      overloaded{
          [&](const change::Resolution& c) {
            // Both sides must be nonzero to pin; 1920 by 0 counts as a return to automatic.
            active.resolution_pinned = c.width != 0 && c.height != 0;
            // One pin is enough to hold the ladder fixed, so releasing the resolution while the
            // frame rate is still pinned does not free it.
            controller.set_fixed_ladder(active.resolution_pinned || active.fps_pinned);
            if (active.resolution_pinned) {
              req.width = c.width;
              req.height = c.height;
              return;
            }
            const auto& p = controller.point();
            req.width = p.width;
            req.height = p.height;
            // A pinned frame rate survives the return to automatic size.
            if (!active.fps_pinned) req.fps = p.fps;
          },
          [&](const change::Encoder& c) { req.encoder = c.name; },
          [&](const change::Codec& c) { req.codec = c.name; },
          [&](const change::Fps& c) {
            active.fps_pinned = c.fps != 0;
            controller.set_fixed_ladder(active.fps_pinned || active.resolution_pinned);
            req.fps = c.fps != 0 ? c.fps : controller.point().fps;
          },
          [&](const change::Bitrate& c) {
            std::uint32_t rate = 0;
            if (c.kbps != 0) {
              // Only the first manual rate remembers the automatic one.
              if (!active.bitrate_manual) {
                // With an automatic rate of 15000, choosing 8000 and then 5000 keeps 15000 here,
                // and a later 0 brings it back. Saving on each change would restore 8000 instead.
                active.auto_kbps = req.bitrate_kbps;
                active.bitrate_manual = true;
              }
              // A cap of 0 means no cap. With a cap of 9000, a wish for 12000 becomes 9000 and one
              // for 6000 stays.
              rate = active.kbps_cap != 0 && active.kbps_cap < c.kbps ? active.kbps_cap : c.kbps;
            } else {
              active.bitrate_manual = false;
              rate = active.auto_kbps;
            }
            req.bitrate_kbps = rate;
            // The controller's ceiling gets the capped rate, not the user's raw number, so it
            // matches the request.
            controller.set_max_kbps(rate);
          },
          [&](const change::Quality& c) {
            // A byte that names no preset keeps the one in force.
            if (c.value <= static_cast<std::uint8_t>(wire::QualityPreset::quality))
              req.quality = static_cast<wire::QualityPreset>(c.value);
          },
          [&](const change::Audio& c) {
            if (info_on()) log::info(kTarget, kAudioRestream, {{"transmit", c.transmit}, {"mute", c.mute}});
            req.transmit_audio = c.transmit;
            req.mute_host = c.mute;
          },
          [&](const change::Monitor& c) {
            if (info_on()) log::info(kTarget, kMonitorSwitch, {{"display", c.display_idx}});
            req.display_idx = c.display_idx;
            req.window_hwnd.reset();  // a monitor switch ends a per-window capture
          },
          [&](const change::Window& c) {
            if (info_on()) log::info(kTarget, kWindowTarget, {{"hwnd", hwnd_text(c.hwnd)}});
            // An absent handle clears the window target; display_idx keeps its value either way.
            req.window_hwnd = c.hwnd;
          },
          [&](const change::Adapt& c) {
            if (info_on()) log::info(kTarget, kAdaptToggle, {{"adapt", size_text(c.size)}});
            req.adapt = c.size;
          },
      },
      change);
}

}  // namespace kestrune::app::play::stream_settings
