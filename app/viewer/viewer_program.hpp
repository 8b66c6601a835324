#pragma once
// What the viewer programs are started with: the SDP file that tells them
// where the video arrives and in which codec, the command line of
// kestrune-render, the pace switch, and the ffplay fallback's command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/process/media_job.hpp"
#include "app/process/private_tmp.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/process.hpp"

namespace kestrune::app::play {

inline constexpr std::string_view kPlayTarget = "kestrune_app::play";
inline constexpr std::string_view kNoHwaccel = "ffplay does not offer -hwaccel; the fallback player starts without it";
inline constexpr std::string_view kPaceEnv = "KESTRUNE_PACE";
inline constexpr std::string_view kSdpPrefix = "video";
inline constexpr std::string_view kSdpExtension = "sdp";

// Where the media comes from. Relayed: the application forwards it on
// 127.0.0.1. Otherwise the host sends it straight here, and only datagrams
// from its address count.
struct MediaSource {
  std::optional<std::string> direct_host;  // IPv4 text
};

// The SDP text, lines ended by CR LF.
std::string sdp_text(std::uint16_t port, std::string_view codec, const MediaSource& source = {});

Result<std::filesystem::path, private_tmp::TmpError> write_sdp(
    std::uint16_t port, std::string_view codec, const MediaSource& source = {},
    private_tmp::Folder& folder = private_tmp::process_folder());

// Unset or not text: on; exactly "true", "on" or "1": on; anything else off.
bool pace_from_env(const core::fs::EnvLookup& env = core::fs::process_env);

// The SDP path, "--wid" 0x<hex>, "--mode" game|remote, "--pace" on|off.
std::vector<std::string> renderer_command_line(const std::filesystem::path& sdp, std::uint64_t window,
                                               bool game_mode, bool pace);

// Starts kestrune-render with all three streams piped, in the media job, its
// error output logged; nothing when it cannot start (not logged).
std::optional<platform::ChildRecord> renderer_args(std::string_view program, const std::filesystem::path& sdp,
                                                   std::uint64_t window, bool game_mode, bool pace,
                                                   process::MediaJob& job = process::media_job());

// The 26 fixed arguments, "-hwaccel" "auto" when offered, "-i" and the SDP path.
std::vector<std::string> fallback_command_line(const std::filesystem::path& sdp, bool hwaccel);

// Whether this ffplay takes "-hwaccel auto" (older ones refuse it and exit at
// once). Asked once per program path for the life of the process; bounded.
bool ffplay_offers_hwaccel(std::string_view program);

// Starts the fallback player: error output piped to the log, input and
// output the null device; nothing when it cannot start.
std::optional<platform::ChildRecord> spawn_fallback_player(std::string_view program, const std::filesystem::path& sdp,
                                                           process::MediaJob& job = process::media_job());

}  // namespace kestrune::app::play
