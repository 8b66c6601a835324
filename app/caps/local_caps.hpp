#pragma once
// What this machine can encode and decode, worked out once per start on a
// thread of its own: the encoder families that pass their test encodes
// through ffmpeg, and the decoders the viewer program reports with
// "--probe". Kept in the application state and told to the pages.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/caps/encoder_kind.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/process/probes.hpp"
#include "app/shell/app_handle.hpp"
#include "app/caps/records.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::caps {

namespace json = core::json;

inline constexpr std::string_view kLogTarget = "kestrune_app::caps";
inline constexpr std::string_view kProbedLog = "local caps probed";
inline constexpr std::string_view kLocalCapsEvent = "local-caps";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
// This build's platform name.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kProbeArg = "--probe";
inline constexpr std::chrono::milliseconds kRenderProbeDeadline{15000};

// What the probe runs: the two programs, the VAAPI device, the NVIDIA
// runtime's codecs and the test-encode table (the process's when null).
struct ProbeTools {
  process::ProbeContext encode;
  std::string render;
  std::chrono::milliseconds render_deadline = kRenderProbeDeadline;
};

// The NVIDIA runtime's codecs as the capture library reports them.
process::NvencCodecs local_nvenc_codecs();

// The families that work here, in probe order, software always last.
// Blocking: the listing, and the test encodes not yet in the table.
std::vector<EncoderKind> probe_codecs(const process::ProbeContext& context);
std::vector<EncoderKind> probe_codecs(std::string_view ffmpeg, std::string_view vaapi_device);

std::vector<DecoderCap> parse_decoder_report(std::string_view text, std::string_view platform);
std::vector<DecoderCap> fallback_decoders(std::string_view platform);

// The viewer program's "--probe" output; nothing when it could not start or
// did not end within the deadline (then it has been ended).
std::optional<std::string> run_render_probe(const std::string& render, std::chrono::milliseconds deadline);

// The probe with the given tools.
LocalCaps probe_local(const ProbeTools& tools);
// The probe: tools found with tool_path, the VAAPI device from the host
// stream settings.
LocalCaps probe_local(const shell::AppHandle& app);

// Probe, log, keep in the state's cell, tell every window.
void run_probe(const shell::AppHandle& app);
// The same body over a given probe, state and emitter.
void run_probe(const std::function<LocalCaps()>& probe, state::AppState& state,
               const std::function<void(const json::Value&)>& emit);

// Starts run_probe on a detached thread; false when the system refused the
// thread.
bool spawn_probe(const shell::AppHandle& app);

// A copy of the kept record; nothing before the probe has ended.
std::optional<LocalCaps> local_caps(const state::AppState& state);

// The body of `local_caps`.
void register_commands(commands::Registry& registry);

}  // namespace kestrune::app::caps
