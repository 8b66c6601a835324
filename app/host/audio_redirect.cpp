#include "app/host/audio_redirect.hpp"

#include <utility>

#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/markers.hpp"
#include "kestrune-core/audio/mute.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::host::audio_redirect {

namespace audio = core::audio;
namespace log = core::log;

namespace {

std::string owners_text(const std::set<std::uint64_t>& owners) {
  std::string out = "[";
  for (const auto sid : owners) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(sid);
  }
  return out + "]";
}

std::string candidates_text() {
  std::string out;
  for (const auto c : kCandidates) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

std::uint8_t channels_of(std::uint32_t layout) { return static_cast<std::uint8_t>(layout); }

}  // namespace

HostSilentState::HostSilentState(audio::AudioHost host) : host_(std::move(host)) {}

// Whatever still holds is undone (a test's state; the process's lives on).
HostSilentState::~HostSilentState() {
  std::scoped_lock lock(mu_);
  owners_.clear();
  drop_redirect();
  mute_fallback(false);
}

Result<std::optional<VirtualSink>, std::string> HostSilentState::find_virtual_sink() {
  for (const auto candidate : kCandidates) {
    KR_TRY(auto found, audio::find_render_endpoint(candidate, host_));
    if (found) return std::optional<VirtualSink>(VirtualSink{found->id, found->display_name, false});
  }
  return std::optional<VirtualSink>();
}

void HostSilentState::mute_fallback(bool on) {
  const auto marker = audio::mute::fallback_marker_path(host_.env);
  if (on) {
    if (owners_.empty() || muted_) return;
    muted_ = true;
    // The sink muted is noted (and named in the marker, for the repair after
    // a crash) so that the unmute finds it even when the default has moved.
    auto current = audio::default_render_endpoint_id(host_);
    muted_sink_ = current ? current.value() : std::nullopt;
    (void)audio::write_marker(marker, muted_sink_ ? std::string_view(*muted_sink_) : audio::mute::kMarkerContent);
    auto r = muted_sink_ ? audio::mute::set_endpoint_mute(*muted_sink_, true, host_)
                         : audio::mute::set_output_mute(true, host_);
    if (!r) log::warn(kLogTarget, kMuteFailed, {{"error", r.error()}});
    return;
  }
  if (!muted_) return;
  muted_ = false;
  auto r = muted_sink_ ? audio::mute::set_endpoint_mute(*muted_sink_, false, host_)
                       : audio::mute::set_output_mute(false, host_);
  muted_sink_.reset();
  if (!r) log::warn(kLogTarget, kUnmuteFailed, {{"error", r.error()}});
  audio::remove_marker(marker);
}

void HostSilentState::remove_own_sink() {
  if (auto r = audio::sink::remove_virtual_sink(kOwnSinkName, host_); !r) {
    log::warn(kLogTarget, kOwnSinkRemoveFailed, {{"sink", kOwnSinkName}, {"error", r.error()}});
  }
}

// The guard puts the previous default back before a sink of ours goes, so
// that nothing playing is left on a sink that vanishes.
void HostSilentState::drop_redirect() {
  if (!redirect_) return;
  const bool ours = redirect_->sink.ours;
  redirect_.reset();
  if (ours) remove_own_sink();
}

bool HostSilentState::redirect_first(std::uint32_t layout) {
  auto found = find_virtual_sink();
  if (!found) {
    log::warn(kLogTarget, kSearchFailed, {{"error", found.error()}});
    return true;
  }
  std::optional<VirtualSink> sink = std::move(found).value();
  if (sink) {
    if (auto r = audio::sink::set_device_format(sink->id, channels_of(layout), host_); !r) {
      log::warn(kLogTarget, kFormatFailed, {{"layout", layout}, {"error", r.error()}});
    }
  } else {
    // One left by a crash would block the name; it is made afresh in this layout.
    (void)audio::sink::remove_virtual_sink(kOwnSinkName, host_);
    if (auto r = audio::sink::create_virtual_sink(kOwnSinkName, kOwnSinkDescription, channels_of(layout), host_); !r) {
      log::warn(kLogTarget, kNoVirtualSink, {{"candidates", candidates_text()}, {"error", r.error()}});
      return true;
    }
    sink = VirtualSink{std::string(kOwnSinkName), std::string(kOwnSinkDescription), true};
  }
  auto guard = audio::sink::redirect(sink->id, host_);
  if (!guard) {
    log::warn(kLogTarget, kRedirectFailed, {{"error", guard.error()}});
    if (sink->ours) remove_own_sink();
    return true;
  }
  log::info(kLogTarget, kRedirected, {{"sink", sink->name}, {"layout", layout}});
  // A previous record never removes the sink the new one holds.
  if (redirect_ && redirect_->sink.id == sink->id) redirect_->sink.ours = false;
  drop_redirect();
  redirect_.emplace(Redirect{std::move(*sink), std::move(guard).value()});
  applied_layout_ = layout;
  return false;
}

void HostSilentState::widen(std::uint32_t layout) {
  if (!redirect_ || layout <= applied_layout_) return;
  if (auto r = audio::sink::set_device_format(redirect_->sink.id, channels_of(layout), host_); r) {
    applied_layout_ = layout;
  } else {
    log::warn(kLogTarget, kWidenFailed, {{"layout", layout}, {"error", r.error()}});
  }
}

bool HostSilentState::set_host_silent(std::uint64_t sid, bool want, std::uint32_t layout) {
  std::scoped_lock lock(mu_);
  const std::size_t before = owners_.size();
  if (want) {
    owners_.insert(sid);
  } else {
    owners_.erase(sid);
  }
  const std::size_t after = owners_.size();
  if (before == 0 && after > 0) {
    log::info(kLogTarget, kRequest, {{"sid", sid}, {"want", want}, {"layout", layout}, {"owners", owners_text(owners_)}});
    return redirect_first(layout);
  }
  if (before > 0 && after == 0) {
    drop_redirect();
    mute_fallback(false);
    return false;
  }
  if (want) widen(layout);
  return false;
}

std::optional<std::string> HostSilentState::current_sink_id() const {
  std::scoped_lock lock(mu_);
  if (!redirect_) return std::nullopt;
  return redirect_->sink.id;
}

void HostSilentState::apply_deferred_mute() {
  std::scoped_lock lock(mu_);
  mute_fallback(true);
}

void HostSilentState::recover() {
  std::scoped_lock lock(mu_);
  if (!owners_.empty()) {
    owners_.clear();
    drop_redirect();
    mute_fallback(false);
  }
  // Nothing holds a sink of ours now, so one that is there was left by a
  // crash; the sink marker's repair then puts the default back. Without a
  // sound server there is nothing to sweep.
  if (!redirect_) {
    if (auto r = audio::sink::remove_virtual_sink(kOwnSinkName, host_); !r) {
      log::debug(kLogTarget, kOwnSinkRemoveFailed, {{"sink", kOwnSinkName}, {"error", r.error()}});
    }
  }
}

std::set<std::uint64_t> HostSilentState::owners() const {
  std::scoped_lock lock(mu_);
  return owners_;
}

bool HostSilentState::muted() const {
  std::scoped_lock lock(mu_);
  return muted_;
}

std::uint32_t HostSilentState::applied_layout() const {
  std::scoped_lock lock(mu_);
  return applied_layout_;
}

HostSilentState& process_state() {
  // Never destroyed: a session's clean-up may still run while the process exits.
  static auto* state = new HostSilentState(audio::os_audio_host());
  return *state;
}

bool set_host_silent(std::uint64_t sid, bool want, std::uint32_t layout) {
  return process_state().set_host_silent(sid, want, layout);
}
std::optional<std::string> current_sink_id() { return process_state().current_sink_id(); }
void apply_deferred_mute() { process_state().apply_deferred_mute(); }
void recover() { process_state().recover(); }

}  // namespace kestrune::app::host::audio_redirect
