#include "kestrune-core/audio/mute.hpp"

#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/markers.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::audio::mute {

namespace pa = platform::audio;

std::optional<std::filesystem::path> fallback_marker_path(const fs::EnvLookup& env) {
  return marker_path(kMarkerName, env);
}

Result<void, std::string> set_output_mute(bool mute, const AudioHost& host) {
  ThreadScope thread(*host.system);
  KR_TRY(auto enumerator, open_enumerator(host));
  auto endpoint = enumerator->default_render_endpoint(pa::Role::Console);
  if (!endpoint) return err(step_error(kDefaultEndpointLabel, endpoint.error()));
  auto volume = endpoint.value()->activate_endpoint_volume();
  if (!volume) return err(step_error(kEndpointVolumeLabel, volume.error()));
  if (auto r = volume.value()->set_mute(mute); !r) return err(step_error(kSetMuteLabel, r.error()));
  return {};
}

void restore_after_crash(const AudioHost& host) {
  const auto marker = fallback_marker_path(host.env);
  const auto read = read_marker(marker);
  if (read.kind == MarkerRead::Kind::Missing) return;
  if (read.kind == MarkerRead::Kind::Refused) {
    log::warn(kLogTarget, kMarkerLeftAlone, {{"path", *marker}, {"error", read.error}});
    return;
  }
  remove_marker(marker);
  if (auto r = set_output_mute(false, host); r) {
    log::info(kLogTarget, kRestored);
  } else {
    log::warn(kLogTarget, text::fill_fields(kRestoreFailed, {r.error()}));
  }
}

}  // namespace kestrune::core::audio::mute
