/*
 * Moves the default output to another endpoint for a while and brings it back, and creates,
 * removes and formats the sinks used for that. A redirect first repairs what an earlier crash
 * left, then records the current default in a marker, switches, and hands out a SinkRedirect that
 * owns the way back. Ending or destroying that object restores the old default and removes the
 * marker; after a crash, the next restore does it from the marker instead. The operations on the
 * policy object initialise the thread themselves, so they also work from a destructor.
 */
#include "kestrune-core/audio/sink.hpp"

#include <array>

#include "common/byte_order.hpp"
#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/markers.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::audio::sink {

namespace pa = platform::audio;

namespace {

// The default is held per role, so a switch has to be made for each of them.
constexpr std::array<pa::Role, 3> kRoles = {pa::Role::Console, pa::Role::Multimedia, pa::Role::Communications};
// Offsets in a wave format record.
constexpr std::size_t kTagOffset = 0;
constexpr std::size_t kBitsOffset = 14;
constexpr std::size_t kValidBitsOffset = 18;
constexpr std::size_t kExtensibleAtLeast = 40;
constexpr std::uint16_t kExtraSizeExtensible = 22;

Result<std::unique_ptr<pa::PolicyConfig>, std::string> open_policy(const AudioHost& host) {
  auto policy = host.system->policy_config();
  if (!policy) return err(step_error(kPolicyLabel, policy.error()));
  return std::move(policy).value();
}

// The sample depth of the default endpoint's device format; unknown on any failure.
std::optional<unsigned> default_device_depth(const AudioHost& host) {
  auto enumerator = host.system->device_enumerator();
  // The depth is only a preference: failures on the way are dropped, and the caller falls back to
  // float samples.
  if (!enumerator) return std::nullopt;
  auto endpoint = enumerator.value()->default_render_endpoint(pa::Role::Console);
  if (!endpoint) return std::nullopt;
  auto blob = endpoint.value()->device_format();
  // The size is tested before the loads below read from the record.
  if (!blob || !blob.value() || blob.value()->size() < pa::kWaveFormatBytes) return std::nullopt;
  const Bytes& b = *blob.value();
  // An extensible record keeps the real depth apart from the container: for 24-bit samples in
  // 32-bit containers the field at 14 says 32 and the one at 18 says 24. Shorter or plain records
  // have only the first.
  if (b.size() >= kExtensibleAtLeast && load_le<std::uint16_t>(b, kTagOffset) == pa::kFormatExtensible) {
    return load_le<std::uint16_t>(b, kValidBitsOffset);
  }
  return load_le<std::uint16_t>(b, kBitsOffset);
}

void warn_left_alone(const std::filesystem::path& path, const std::error_code& error) {
  log::warn(kImpLogTarget, kMarkerLeftAlone, {{"path", path}, {"error", error}});
}

}  // namespace

std::optional<std::filesystem::path> redirect_marker_path(const fs::EnvLookup& env) {
  return marker_path(kMarkerName, env);
}

// One accepted role is enough for success, and the failures of the others are not reported. An
// error therefore means that no role was switched.
Result<void, std::string> set_default_endpoint(std::string_view id, const AudioHost& host) {
  ThreadScope thread(*host.system);
  KR_TRY(auto policy, open_policy(host));
  bool any = false;
  std::uint32_t last_code = 0;
  for (const auto role : kRoles) {
    auto r = policy->set_default_endpoint(id, role);
    if (r) {
      any = true;
    } else {
      last_code = r.error().code;
    }
  }
  if (any) return {};
  // All three failed, so the last code is the communications role's.
  return err(std::string(kAllRolesFailed) + hex8(last_code));
}

// Builds the whole record from the channel count and the depth to follow. For 6 channels at depth
// 24, samples are integers with 24 valid bits in 32-bit containers, so a frame is 4 * 6 = 24 bytes
// and a second is 24 * kWidenRate bytes.
pa::WaveFormat widened_format(std::uint8_t channels, std::optional<unsigned> depth) {
  std::uint16_t container = 32;
  std::uint16_t valid = 32;
  bool is_float = true;
  // Depths 24 and 16 keep integer samples; any other depth, or an unknown one, stays at 32-bit
  // float.
  if (depth == 24u) {
    valid = 24;
    is_float = false;
  } else if (depth == 16u) {
    container = 16;
    valid = 16;
    is_float = false;
  }
  pa::WaveFormat f;
  f.format_tag = pa::kFormatExtensible;
  f.channels = channels;
  f.samples_per_sec = kWidenRate;
  f.block_align = static_cast<std::uint16_t>(container / 8 * channels);
  f.avg_bytes_per_sec = static_cast<std::uint32_t>(container / 8) * channels * kWidenRate;
  f.bits_per_sample = container;
  f.extra_size = kExtraSizeExtensible;
  f.valid_bits_per_sample = valid;
  // Only 6 and 8 channels have surround masks; every other count gets the stereo mask.
  f.channel_mask = channels == 6 ? kMaskSurround51 : channels == 8 ? kMaskSurround71 : kMaskStereo;
  f.sub_format = is_float ? pa::kSubFormatIeeeFloat : pa::kSubFormatPcm;
  return f;
}

Result<void, std::string> set_device_format(std::string_view id, std::uint8_t channels, const AudioHost& host) {
  ThreadScope thread(*host.system);
  // The depth comes from whichever endpoint is the default at this moment, which need not be the
  // one named by id. The same call before and after a redirect can thus set different formats.
  const auto format = widened_format(channels, default_device_depth(host));
  KR_TRY(auto policy, open_policy(host));
  const std::array<std::uint8_t, kMixFormatRecordBytes> no_mix_format{};
  auto r = policy->set_device_format(id, format, no_mix_format);
  if (!r) {
    return err(text::fill_fields(kSetDeviceFormatFailed, {std::to_string(channels),
                                                          std::to_string(format.valid_bits_per_sample)}) +
               hex8(r.error().code));
  }
  return {};
}

Result<void, std::string> create_virtual_sink(std::string_view name, std::string_view description,
                                              std::uint8_t channels, const AudioHost& host) {
  ThreadScope thread(*host.system);
  KR_TRY(auto policy, open_policy(host));
  // No depth to follow: a sink that nobody hears is made in float samples.
  if (auto r = policy->create_virtual_sink(name, description, widened_format(channels, std::nullopt)); !r) {
    return err(step_error(kCreateVirtualSinkLabel, r.error()));
  }
  return {};
}

Result<bool, std::string> remove_virtual_sink(std::string_view name, const AudioHost& host) {
  ThreadScope thread(*host.system);
  KR_TRY(auto policy, open_policy(host));
  auto r = policy->remove_virtual_sink(name);
  if (!r) return err(step_error(kRemoveVirtualSinkLabel, r.error()));
  return r.value();
}

SinkRedirect::SinkRedirect(std::optional<std::string> previous, std::optional<std::filesystem::path> marker,
                           AudioHost host)
    : previous_(std::move(previous)), marker_(std::move(marker)), host_(std::move(host)) {}

// The source is disarmed as its state is taken, so that only one object restores the default.
SinkRedirect::SinkRedirect(SinkRedirect&& other) noexcept
    : previous_(std::move(other.previous_)),
      armed_(std::exchange(other.armed_, false)),
      marker_(std::move(other.marker_)),
      host_(std::move(other.host_)) {}

SinkRedirect& SinkRedirect::operator=(SinkRedirect&& other) noexcept {
  // Without this test a move onto itself would end the redirect it is meant to keep.
  if (this != &other) {
    // The redirect held so far is finished first, since its previous default and marker are
    // overwritten below.
    end();
    previous_ = std::move(other.previous_);
    armed_ = std::exchange(other.armed_, false);
    marker_ = std::move(other.marker_);
    host_ = std::move(other.host_);
  }
  return *this;
}

SinkRedirect::~SinkRedirect() { end(); }

void SinkRedirect::end() {
  if (!armed_) return;
  // Cleared first, so a later call does nothing: an explicit end followed by the destructor
  // restores once.
  armed_ = false;
  // The default goes back before the marker is removed, so a crash between the two still leaves
  // the marker for the next restore. A failed switch is ignored, and the marker goes all the same.
  if (previous_) (void)set_default_endpoint(*previous_, host_);
  remove_marker(marker_);
}

Result<SinkRedirect, std::string> redirect(std::string_view sink_id, const AudioHost& host) {
  // Must come before the default is read: otherwise a sink left as default by a crashed run would
  // be recorded as the one to return to.
  restore_after_crash(host);
  KR_TRY(auto previous, default_render_endpoint_id(host));
  auto marker = redirect_marker_path(host.env);
  // Written before the switch, so that no moment exists where the default has moved and a crash
  // would find no record. A failed write only costs the recovery after a crash; the redirect goes
  // on.
  if (auto w = write_marker(marker, previous.value_or("")); !w) {
    log::warn(kLogTarget, text::fill_fields(kCannotPersistMarker, {w.error().message()}));
  }
  if (auto r = set_default_endpoint(sink_id, host); !r) {
    // No role took the sink, so there is nothing to switch back and only the marker has to go.
    remove_marker(marker);
    return err(std::move(r).error());
  }
  return SinkRedirect(std::move(previous), std::move(marker), host);
}

void restore_after_crash(const AudioHost& host) {
  const auto marker = redirect_marker_path(host.env);
  auto read = read_marker(marker);
  if (read.kind == MarkerRead::Kind::Missing) return;
  if (read.kind == MarkerRead::Kind::Refused) {
    warn_left_alone(*marker, read.error);
    return;
  }
  // Taken away before its content is judged or used: an unusable marker, or an endpoint that no
  // longer exists, is not tried again at each start.
  remove_marker(marker);
  // Unlike the mute's restore there is no default to fall back on, so content that names no
  // endpoint leaves the output as it is.
  if (!text::is_valid_utf8(read.content)) return;
  const auto id = text::trim(read.content);
  if (id.empty()) return;
  if (auto r = set_default_endpoint(id, host); r) {
    log::info(kLogTarget, kRestored);
  } else {
    log::warn(kLogTarget, text::fill_fields(kRestoreFailed, {r.error()}));
  }
}

}  // namespace kestrune::core::audio::sink
