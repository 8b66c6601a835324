#pragma once
// This device's picture: the user's account picture or the desktop
// wallpaper, made into a 96 × 96 PNG (else JPEG) of at most 14000 bytes, for
// this device's own pages and for the peers of its sessions. Everything here
// but `data_url` and `mode_of` blocks (files, child processes, image work):
// callers run it on the blocking pool.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/image/decode_image.hpp"
#include "app/process/private_tmp.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::avatar {

inline constexpr std::uint32_t kAvatarSide = 96;
inline constexpr std::size_t kMaxAvatarBytes = 14000;
inline constexpr std::array<int, 3> kJpegQualities = {80, 60, 40};
inline constexpr std::array<std::string_view, 2> kFfmpegQualityScales = {"6", "14"};
inline constexpr std::string_view kAnonymousMode = "anonymous";
inline constexpr std::string_view kWallpaperMode = "wallpaper";
inline constexpr std::string_view kTempPrefix = "avatar";
inline constexpr std::string_view kTempExtension = "jpg";
inline constexpr std::chrono::seconds kGsettingsWait{5};
// ffmpeg makes one small frame; a wallpaper it cannot finish in this time is passed over.
inline constexpr std::chrono::seconds kFfmpegWait{20};
// A picture file larger than this is not read at all.
inline constexpr std::size_t kMaxPictureFileBytes = 64 * 1024 * 1024;

enum class Mode : std::uint8_t { None, Wallpaper, User };
// Exact: "anonymous", "wallpaper"; any other text (also "Wallpaper" and "") is the user mode.
Mode mode_of(std::string_view setting);

// Where the pictures come from; the system's by default, a test's own folders otherwise.
struct Sources {
  std::filesystem::path accounts_root = "/var/lib/AccountsService";
  std::string login;            // the effective user's login name
  std::filesystem::path home;   // the effective user's home folder
  std::string gsettings;        // the program; empty: there is none
  std::string ffmpeg;           // the program
  private_tmp::Folder* temp_folder = nullptr;  // null: the process's private folder
};
// The effective user, HOME, gsettings when it is on PATH, ffmpeg from the tool path.
Sources system_sources();

// Decoded through the bounded decoder: a huge or hostile file allocates nothing for its pixels.
std::optional<image::DecodedImage> load_image(const std::filesystem::path& path);
// The first that decodes of: the file of the account's `Icon=` line, the
// account service's icon, ~/.face, ~/.face.icon.
std::optional<image::DecodedImage> account_picture(const Sources& sources);
// The wallpaper files the desktop settings name (light, then dark), regular files only.
std::vector<std::filesystem::path> wallpaper_candidates(const Sources& sources);
// Covers 96 × 96 (Lanczos), keeps the centre; PNG when it fits, else JPEG.
std::optional<Bytes> encode_avatar(const image::DecodedImage& picture);
// ffmpeg's JPEG of the first candidate that gives one that fits; its temporary file is always removed.
std::optional<Bytes> ffmpeg_avatar(const Sources& sources, const std::vector<std::filesystem::path>& candidates);
// The picture for a mode text; the candidate list is made at most once, only when needed.
std::optional<Bytes> build(std::string_view mode, const Sources& sources);
std::optional<Bytes> build(std::string_view mode);

std::string data_url(ByteView bytes);

// The stream start's job (host and viewer): returns at once; the picture for
// the setting is built on the blocking pool and put into the session's data
// queue as `Avatar` without waiting, dropped when the queue is full or
// closed, nothing when there is no picture. Sources: the system's when none.
void send_own_picture(std::string setting, core::runtime::Sender<core::service::wire::DataMsg> queue,
                      std::optional<Sources> sources = std::nullopt);
// Blocking: the data URL of the picture for the setting; none without one.
std::optional<std::string> own_picture_data_url(std::string_view setting,
                                                const std::optional<Sources>& sources = std::nullopt);

}  // namespace kestrune::app::avatar
