#pragma once
// What the main loop does with each access unit it takes: the decoder built
// when the renderer has none (and rebuilt once as a synchronous one when it
// swallows units without a picture), the unit decoded and timed, each
// picture presented, and the frame statistics after each presented picture.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "kestrune-render/decode/decode_device.hpp"
#include "kestrune-render/stream/access_unit.hpp"
#include "kestrune-render/stream/diagnostics.hpp"
#include "kestrune-render/win/key_wait.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "kestrune-render/win/status_lines.hpp"
#include "platform/clock.hpp"

namespace kestrune::render::win {

inline constexpr std::string_view kDecoderInitFailed = "decoder init failed: ";
inline constexpr std::string_view kDecoderConsumed = "decoder consumed ";
inline constexpr std::string_view kZeroOutputRebuild = " AUs with zero output — rebuilding with a sync-only MFT";
inline constexpr std::string_view kSyncOnlyRebuildFailed = "sync-only decoder rebuild failed: ";
inline constexpr std::string_view kDecodeError = "decode error: ";

// The decoder's hints: pictures carry their real size.
constexpr std::uint32_t kDecoderWidth = 1920;
constexpr std::uint32_t kDecoderHeight = 1080;
constexpr std::uint32_t kDecoderFps = 60;
// Units without a picture after which the decoder is rebuilt synchronous.
constexpr std::uint32_t kZeroOutputUnits = 120;
constexpr std::chrono::seconds kStatsWindow{1};

struct UnitEnv {
  decode::DecodeDevice& decoders;
  platform::Clock& clock;
  StatusSink status;            // "vidsink-dec ...", "vidsink-fps ..."
  stream::DiagnosticSink diag;  // whole lines
  // The per-unit lines (decoder init and decode failures) through a limit.
  mutable stream::LimitedDiagnostics limited{diag, clock};
};

// Answers how many pictures reached the window. A unit that fails says why
// in its line and as the stall reason.
std::size_t handle_unit(Renderer& renderer, const stream::AccessUnit& unit, const UnitEnv& env);

// One pass's units: those that follow a lost reference are skipped to the
// next key unit (key_wait.hpp, which also says the need), the others are
// handled in order. While units are skipped, that is the stall reason.
// Answers how many pictures reached the window.
std::size_t play_taken(Renderer& renderer, stream::TakenAccessUnits& taken, KeyWait& wait, const UnitEnv& env);

// After a picture that reached the window: counts it, and once the window
// has lasted a second writes "vidsink-fps" and starts a new one.
void statistics_step(Renderer& renderer, platform::MonoTime now, const StatusSink& status);

}  // namespace kestrune::render::win
