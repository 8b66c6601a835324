#pragma once
// A silent host while a viewer listens. The first session that wants it
// moves the default output to a virtual sink that nobody hears (a present
// one, else one we make), and the host's sound capture records that sink;
// only when no sink can be had is the output muted instead, after the
// capture has started. Later sessions only join, and may widen the sink's
// channels; the last one leaving, or the host going online again, undoes it
// all. Process-wide, behind one lock held across the sound-server calls.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/audio/host.hpp"
#include "kestrune-core/audio/sink.hpp"

namespace kestrune::app::host::audio_redirect {

inline constexpr std::string_view kLogTarget = "kestrune_app::host::handlers::audio_redirect";

// Tried in this order; a sink whose names contain one (any case) is taken.
inline constexpr std::array<std::string_view, 4> kCandidates = {"Steam Streaming Speakers", "Virtual Audio Driver by MTT",
                                                                "VB-Audio", "CABLE Input"};
// Ours, made when none of the candidates is there: muting the output would
// silence the sink's monitor, and with it what the viewer hears.
inline constexpr std::string_view kOwnSinkName = "kestrune_host_silent";
inline constexpr std::string_view kOwnSinkDescription = "Kestrune host silent";

inline constexpr std::string_view kRequest = "host-silent (sink-redirect) request";
inline constexpr std::string_view kSearchFailed =
    "enumerating render endpoints failed; endpoint mute deferred until after capture";
inline constexpr std::string_view kNoVirtualSink = "no virtual sink present; endpoint mute deferred until after capture";
inline constexpr std::string_view kFormatFailed = "set virtual sink device format failed; keeping existing format";
inline constexpr std::string_view kRedirectFailed = "sink redirect failed; endpoint mute deferred until after capture";
inline constexpr std::string_view kRedirected = "redirected default render endpoint to virtual sink (host-silent)";
inline constexpr std::string_view kWidenFailed = "set virtual sink device format (widen) failed; keeping existing format";
inline constexpr std::string_view kMuteFailed = "host mute fallback failed";
inline constexpr std::string_view kUnmuteFailed = "host unmute (fallback) failed";
inline constexpr std::string_view kOwnSinkRemoveFailed = "removing our virtual sink failed";

// A sink to redirect to.
struct VirtualSink {
  std::string id;
  std::string name;
  bool ours = false;  // made by us, removed when the redirect ends
};

class HostSilentState {
 public:
  explicit HostSilentState(core::audio::AudioHost host);
  ~HostSilentState();
  HostSilentState(const HostSilentState&) = delete;
  HostSilentState& operator=(const HostSilentState&) = delete;

  // The session's wish at a stream start (or false at its end), with the
  // layout's channel count. True: the caller mutes through
  // apply_deferred_mute once its capture has started.
  bool set_host_silent(std::uint64_t sid, bool want, std::uint32_t layout);
  // The sink the capture is to record while a redirect holds.
  std::optional<std::string> current_sink_id() const;
  void apply_deferred_mute();
  // Undoes what an earlier online period left: the sessions' claims, the
  // redirect, the mute, and a sink of ours that nothing holds (a crash).
  void recover();

  // As it stands, for the tests.
  std::set<std::uint64_t> owners() const;
  bool muted() const;
  std::uint32_t applied_layout() const;

 private:
  struct Redirect {
    VirtualSink sink;
    core::audio::sink::SinkRedirect guard;
  };

  // Each of these runs with the lock held.
  Result<std::optional<VirtualSink>, std::string> find_virtual_sink();
  void mute_fallback(bool on);
  void drop_redirect();
  void remove_own_sink();
  bool redirect_first(std::uint32_t layout);
  void widen(std::uint32_t layout);

  mutable std::mutex mu_;
  core::audio::AudioHost host_;
  std::optional<Redirect> redirect_;
  std::uint32_t applied_layout_ = 0;
  std::set<std::uint64_t> owners_;
  bool muted_ = false;
  std::optional<std::string> muted_sink_;  // the sink the fallback muted, when known
};

// The process's state, on the machine's sound server.
HostSilentState& process_state();

bool set_host_silent(std::uint64_t sid, bool want, std::uint32_t layout);
std::optional<std::string> current_sink_id();
void apply_deferred_mute();
void recover();

}  // namespace kestrune::app::host::audio_redirect
