#pragma once
// The hold task's side of the adaptive bitrate: what it feeds the rate
// controller, how a decision reshapes the stream request in force, what is
// reported to the host and remembered, and when the stream is restarted
// with the new request. Pure steps; the loop only waits and sends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/play/hold/link.hpp"
#include "app/play/hold/repair.hpp"
#include "app/play/stream_settings/change.hpp"
#include "kestrune-core/adapt/controller.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/service/wire/stream_control.hpp"

namespace kestrune::app::play::hold {

inline constexpr std::string_view kFastStep = "abr fast step";
inline constexpr std::string_view kAbrStep = "abr step";
inline constexpr std::string_view kAbrWindow = "abr window";
inline constexpr std::string_view kRestreamSent = "restream request_stream sent";
inline constexpr std::string_view kHostEncoderRate = "host encoder rate";

struct AbrState {
  stream_settings::ActiveStreamRequest active;
  core::adapt::RateController controller;
  // Media comes inside the session: only then does the stream adapt.
  bool enabled = false;
  MonoTime started{};       // the time base of the fast check
  MonoTime last_restart{};  // a window closer than 2.5 s to it is kept from the controller
  std::uint32_t adapt_saved = 0;
};

// "720p30": the point's height, p, its frame rate.
std::string point_label(const core::adapt::OperatingPoint& point);

// The 20 ms check between windows; true when the stream must be restarted.
bool fast_check(AbrState& abr, MonoTime now);

// A decision folded into the request in force, as far as the pins and the
// manual rate allow; true when the request changed. A point opens the grace.
bool apply_fast_decision(AbrState& abr, const core::adapt::RateDecision& decision, MonoTime now);
bool apply_window_decision(AbrState& abr, const core::adapt::RateDecision& decision, MonoTime now);

struct WindowResult {
  std::optional<std::string> stats;       // the ClientStats text for the host
  std::optional<std::uint32_t> remember;  // the rate to store for the host
  bool restream = false;
};

// Every 2 s: takes the window's samples and counters (and resets them),
// asks the controller and applies its decision. Within 2.5 s of a change of
// point the controller is not asked, but the host still gets its report.
WindowResult statistics_window(AbrState& abr, std::vector<float>& rtt_samples, RepairState& repair, MonoTime now);

// A user's change, whether or not the stream adapts; a restream follows.
void settings_change(AbrState& abr, const stream_settings::StreamSettingsChange& change, MonoTime now);

// The encoder rate the host applies; a restart opens the grace.
void host_rate(AbrState& abr, const core::service::wire::HostRate& rate, MonoTime now);

// The request in force sent again, with 4:4:4 chroma when the environment asks for it now.
boost::asio::awaitable<HostLink::SendResult> restream(AbrState& abr, HostLink& link, const core::fs::EnvLookup& env);

}  // namespace kestrune::app::play::hold
