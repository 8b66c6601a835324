/*
 * Supplies the default stream settings, checks a set of them and reads them from JSON. Reading
 * starts from the defaults and does not call validate, so a caller must check the values itself.
 */
#include "app/state/stream_settings.hpp"

#include <algorithm>

#include "kestrune-core/text/text.hpp"

namespace kestrune::app::state {

StreamSettings default_stream_settings(const core::fs::EnvLookup& env) {
  StreamSettings s;
  // A DISPLAY that is not valid UTF-8 is passed over and ":0.0" stays.
  if (auto d = env(kDisplayEnv); d && core::text::is_valid_utf8(*d)) s.display = *d;
  return s;
}

std::optional<std::string_view> StreamSettings::validate() const {
  // 1080 passes; 1081 is odd and 8194 too large, so both fail.
  const auto side_ok = [](std::uint32_t v) { return v >= 2 && v <= 8192 && v % 2 == 0; };
  if (!side_ok(width) || !side_ok(height)) return kBadStreamSize;
  if (fps < 1 || fps > 240 || bitrate_kbps < 100 || bitrate_kbps > 100000) return kBadStreamRate;
  const auto named = [](const auto& names, std::string_view v) {
    return std::find(names.begin(), names.end(), v) != names.end();
  };
  if (!named(kStreamEncoderNames, encoder)) return kUnknownStreamEncoder;
  if (!named(kCaptureBackendNames, capture)) return kUnknownCaptureBackend;
  return std::nullopt;
}

}  // namespace kestrune::app::state

namespace kestrune::core::json {

bool Codec<app::state::StreamSettings>::read(Reader& r, app::state::StreamSettings& out) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::Object) return r.invalid_type(desc.description);
  // Overwrites whatever out held, so a missing key cannot keep an earlier value.
  out = app::state::default_stream_settings(fs::process_env);
  return read_object(r, out);
}

}  // namespace kestrune::core::json
