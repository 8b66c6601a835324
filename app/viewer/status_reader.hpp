#pragma once
// The viewer program's status lines on its standard output, read on a thread
// of their own and turned into page events: the picture size, the frame
// statistics, the first playing frame, the decoder in use, and the click
// into the video that engages the keyboard capture.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/shell/app_handle.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::render_stats {

inline constexpr std::string_view kLogTarget = "kestrune_app::render_stats";
inline constexpr std::string_view kFirstLine = "renderer first stdout line";
inline constexpr std::string_view kStats = "render stats";

inline constexpr std::string_view kDimsEvent = "play-dims";
inline constexpr std::string_view kStatsEvent = "play-vstats";
inline constexpr std::string_view kReadyEvent = "play-ready";
inline constexpr std::string_view kDecoderEvent = "play-decoder";

// The id the events carry in place of the session id (a respawned program's).
using IdCell = std::shared_ptr<std::atomic<std::uint64_t>>;
// What a click into the video does (the keyboard capture's engage).
using Engage = std::function<void(const shell::AppHandle&)>;
// What the program's word that it waits for a key picture does (the hold
// task's key frame request).
using NeedKey = std::function<void()>;

// Trimmed, split at the first lower-case "x", both sides unsigned 32-bit
// numbers with an optional "+".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_dims(std::string_view text);

// A word as a rate or a time: negative, infinite, NaN or not a number count 0.
double parse_amount(std::string_view word);

// The thread body: reads to the end of the pipe (or a read error, or a line
// that is not UTF-8) and closes it; emits nothing at the end.
void read_status(shell::AppHandle app, std::uint64_t session_id, platform::OwnedFd stdout_pipe,
                 IdCell id_cell, Engage engage, NeedKey need_key = {});

// Starts read_status on a detached thread and returns at once.
void spawn_reader(const shell::AppHandle& app, std::uint64_t session_id, platform::OwnedFd stdout_pipe,
                  IdCell id_cell = nullptr, Engage engage = {}, NeedKey need_key = {});

}  // namespace kestrune::app::render_stats
