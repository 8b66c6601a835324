/*
 * Switches the mute of a playback endpoint, chosen by id or as the current default, and undoes a
 * mute that outlived its process. The link between the two is a marker file: the marked mute
 * records the endpoint's id before muting, and the restore reads that id back at a later start.
 * Each public call that reaches the sound system initialises the thread for itself, so callers
 * need no scope of their own.
 */
#include "kestrune-core/audio/mute.hpp"

#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/loopback.hpp"
#include "kestrune-core/audio/markers.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::audio::mute {

namespace pa = platform::audio;

std::optional<std::filesystem::path> fallback_marker_path(const fs::EnvLookup& env) {
  return marker_path(kMarkerName, env);
}

namespace {

// The shared last step of the three muting calls. It relies on the ThreadScope and the enumerator
// that its caller holds.
Result<void, std::string> mute_endpoint(pa::Endpoint& endpoint, bool mute) {
  auto volume = endpoint.activate_endpoint_volume();
  if (!volume) return err(step_error(kEndpointVolumeLabel, volume.error()));
  if (auto r = volume.value()->set_mute(mute); !r) return err(step_error(kSetMuteLabel, r.error()));
  return {};
}

}  // namespace

Result<void, std::string> set_output_mute(bool mute, const AudioHost& host) {
  ThreadScope thread(*host.system);
  KR_TRY(auto enumerator, open_enumerator(host));
  auto endpoint = enumerator->default_render_endpoint(pa::Role::Console);
  if (!endpoint) return err(step_error(kDefaultEndpointLabel, endpoint.error()));
  return mute_endpoint(*endpoint.value(), mute);
}

Result<void, std::string> set_endpoint_mute(std::string_view id, bool mute, const AudioHost& host) {
  ThreadScope thread(*host.system);
  KR_TRY(auto enumerator, open_enumerator(host));
  auto endpoint = enumerator->endpoint(id);
  if (!endpoint) return err(step_error(text::fill_fields(loopback::kGetDeviceLabel, {std::string(id)}), endpoint.error()));
  return mute_endpoint(*endpoint.value(), mute);
}

Result<void, std::string> mute_default_marked(const AudioHost& host) {
  ThreadScope thread(*host.system);
  KR_TRY(auto enumerator, open_enumerator(host));
  auto endpoint = enumerator->default_render_endpoint(pa::Role::Console);
  if (!endpoint) return err(step_error(kDefaultEndpointLabel, endpoint.error()));
  // Without an id nothing is muted: the call ends here, before the marker is touched.
  KR_TRY(auto id, endpoint_id(*endpoint.value()));
  (void)write_marker(fallback_marker_path(host.env), id);
  // Last on purpose: a crash just before this leaves a marker for an endpoint not yet muted, and
  // unmuting that does no harm. The other order could leave a mute that no marker records.
  return mute_endpoint(*endpoint.value(), true);
}

void restore_after_crash(const AudioHost& host) {
  const auto marker = fallback_marker_path(host.env);
  const auto read = read_marker(marker);
  if (read.kind == MarkerRead::Kind::Missing) return;
  if (read.kind == MarkerRead::Kind::Refused) {
    // A refused read implies that there was a path, so the dereference holds.
    log::warn(kLogTarget, kMarkerLeftAlone, {{"path", *marker}, {"error", read.error}});
    return;
  }
  // Removed before the unmute, so a marker is acted on once, even when the unmute then fails.
  remove_marker(marker);
  // A redirect that the crash left may have made another endpoint the
  // default since: the one unmuted is the one the marker names.
  const std::string id = text::is_valid_utf8(read.content) ? std::string(text::trim(read.content)) : std::string();
  // An endpoint id leads to that endpoint. The content "1", blank text and invalid UTF-8 all lead
  // to the current default.
  const bool named = !id.empty() && id != kMarkerContent;
  if (auto r = named ? set_endpoint_mute(id, false, host) : set_output_mute(false, host); r) {
    log::info(kLogTarget, kRestored);
  } else {
    log::warn(kLogTarget, text::fill_fields(kRestoreFailed, {r.error()}));
  }
}

}  // namespace kestrune::core::audio::mute
