/*
 * Finds a picture, crops it to a square in memory and encodes it under a byte limit, with ffmpeg
 * as the fallback. build drives this: account and wallpaper lookups supply paths, load_image
 * decodes the first usable one, and encode_avatar scales and compresses it. If nothing decodes or
 * fits, ffmpeg_avatar works on the wallpaper files directly. Failures travel as empty optionals,
 * which let the next source be tried, and Sources carries all the places to look, so builds share
 * no state here.
 */
#include "app/avatar/avatar.hpp"

#include <png.h>
#include <pwd.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "app/process/child_output.hpp"
#include "app/process/tool_path.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/presence_msgs.hpp"
#include "platform/files.hpp"

namespace kestrune::app::avatar {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kIconKey = "Icon=";
constexpr std::size_t kMaxAccountFileBytes = 64 * 1024;
constexpr std::size_t kMaxGsettingsOutput = 64 * 1024;
constexpr std::size_t kMaxFfmpegErrors = 64 * 1024;
constexpr std::array<std::string_view, 2> kWallpaperKeys = {"picture-uri", "picture-uri-dark"};
constexpr std::string_view kBackgroundSchema = "org.gnome.desktop.background";
constexpr int kLanczosRadius = 3;

// stat follows symbolic links, so a link to a regular file counts; folders, pipes and missing
// paths do not.
bool regular_file_at(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes the first executable regular file, in PATH order. Empty entries, which a shell reads as
// the current folder, are skipped; an empty result means not found.
std::string program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const stdfs::path candidate = stdfs::path(std::string(dir)) / std::string(name);
      if (regular_file_at(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file URI as gsettings prints it ('file:///a%20b.jpg'), as a path; none for anything else.
std::optional<stdfs::path> path_of_file_uri(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // Quotes go only as a matching pair, so a text with one stray quote fails the prefix test below.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  constexpr std::string_view kLocal = "file://localhost/";
  constexpr std::string_view kPlain = "file:///";
  if (text.starts_with(kLocal)) {
    text.remove_prefix(kLocal.size() - 1);
  } else if (text.starts_with(kPlain)) {
    text.remove_prefix(kPlain.size() - 1);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both hex digits must be there: "%20" at the very end passes, "%2" there rejects the whole
      // URI.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char c = static_cast<char>(hi * 16 + lo);
      // A zero byte would end the path early in the C calls that later receive it.
      if (c == '\0') return std::nullopt;
      out += c;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return stdfs::path(out);
}

std::optional<Bytes> read_picture_file(const stdfs::path& path, std::size_t max_bytes) {
  auto text = platform::read_small_regular_file(path, max_bytes, false, platform::FinalLink::Follow);
  if (!text) return std::nullopt;
  const std::string& s = text.value();
  return Bytes(s.begin(), s.end());
}

// The image scaled (Lanczos) to cover the square, then its centre: RGBA rows.
std::optional<std::vector<std::uint8_t>> cover_square(const image::DecodedImage& picture) {
  const std::uint64_t w = picture.width;
  const std::uint64_t h = picture.height;
  // The row copies below rely on exactly four bytes per pixel with no padding between rows.
  if (w == 0 || h == 0 || picture.rgba.size() != w * h * 4) return std::nullopt;
  // swscale takes sizes and strides as int, so a row's byte count has to fit one as well.
  if (w > INT32_MAX / 4 || h > INT32_MAX) return std::nullopt;
  std::uint64_t sw = kAvatarSide;
  std::uint64_t sh = kAvatarSide;
  // The shorter side becomes 96; the other keeps the proportion, rounded.
  if (w <= h) {
    sh = std::max<std::uint64_t>(kAvatarSide, (h * kAvatarSide + w / 2) / w);
  } else {
    // Adding half the divisor rounds to nearest: 1920x1080 gives (184320 + 540) / 1080 = 171
    // columns by 96 rows. The max keeps the longer side from ever falling below the square, which
    // the crop needs.
    sw = std::max<std::uint64_t>(kAvatarSide, (w * kAvatarSide + h / 2) / h);
  }
  // Extreme proportions can still outgrow an int: 1x30000000 would need 2880000000 rows.
  if (sw > INT32_MAX / 4 || sh > INT32_MAX) return std::nullopt;
  double params[2] = {static_cast<double>(kLanczosRadius), SWS_PARAM_DEFAULT};
  SwsContext* raw = sws_getContext(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_RGBA, static_cast<int>(sw),
                                   static_cast<int>(sh), AV_PIX_FMT_RGBA, SWS_LANCZOS | SWS_ACCURATE_RND, nullptr,
                                   nullptr, params);
  if (!raw) return std::nullopt;
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> ctx(raw, sws_freeContext);
  // The scaler's vector code reads and writes whole blocks past a row's end
  // (a 1x1 picture was read 16 bytes beyond its 4): rows on aligned strides
  // with room after the last one.
  constexpr std::uint64_t kAlign = 64;
  // Rounds up to a multiple of 64: a 4-byte row takes 64 bytes, and one of 171 pixels (684 bytes)
  // takes 704.
  const auto aligned = [](std::uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; };
  const std::uint64_t src_row = aligned(w * 4);
  const std::uint64_t dst_row = aligned(sw * 4);
  if (src_row > INT32_MAX || dst_row > INT32_MAX) return std::nullopt;
  std::vector<std::uint8_t> padded(src_row * h + kAlign);
  // Copied row by row because the source is packed while the padded buffer has a longer stride.
  for (std::uint64_t y = 0; y < h; ++y) std::memcpy(padded.data() + y * src_row, picture.rgba.data() + y * w * 4, w * 4);
  std::vector<std::uint8_t> scaled(dst_row * sh + kAlign);
  const std::uint8_t* src[4] = {padded.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(src_row), 0, 0, 0};
  std::uint8_t* dst[4] = {scaled.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(dst_row), 0, 0, 0};
  // sws_scale returns the number of rows written; anything but the full height is treated as
  // failure.
  if (sws_scale(ctx.get(), src, src_stride, 0, static_cast<int>(h), dst, dst_stride) != static_cast<int>(sh)) {
    return std::nullopt;
  }
  // An odd surplus loses its extra column on the right: of 171 columns, 37 go on the left and 38
  // on the right.
  const std::uint64_t x0 = (sw - kAvatarSide) / 2;
  const std::uint64_t y0 = (sh - kAvatarSide) / 2;
  std::vector<std::uint8_t> square(std::size_t{kAvatarSide} * kAvatarSide * 4);
  for (std::uint32_t y = 0; y < kAvatarSide; ++y) {
    std::memcpy(square.data() + std::size_t{y} * kAvatarSide * 4, scaled.data() + (y0 + y) * dst_row + x0 * 4,
                std::size_t{kAvatarSide} * 4);
  }
  return square;
}

// libpng's write callback; the I/O pointer is the Bytes buffer that encode_png registered with
// png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Memory needs no flush, but the callback must exist: given null, libpng falls back to its own
// flush, which takes the I/O pointer for a FILE.
void png_no_flush(png_structp) {}

// Expects exactly the 96x96 RGBA square of cover_square, since the row pointers are computed
// without looking at the vector's size. Gives none on a libpng error.
std::optional<Bytes> encode_png(const std::vector<std::uint8_t>& rgba) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  // Declared before setjmp, so a jump back to it skips neither this buffer's destructor nor that
  // of the row table.
  Bytes out;
  std::vector<png_bytep> rows(kAvatarSide);
  for (std::uint32_t y = 0; y < kAvatarSide; ++y) {
    // libpng's interface wants mutable rows; writing with the identity transform only reads them.
    rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t{y} * kAvatarSide * 4);
  }
  // libpng reports its errors by longjmp; nothing here needs unwinding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, kAvatarSide, kAvatarSide, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The strongest compression, because encode_avatar drops a PNG above 14000 bytes in favour of a
  // JPEG.
  png_set_compression_level(png, 9);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::optional<Bytes> encode_jpeg(const std::vector<std::uint8_t>& rgb, int quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates the output itself, so it has to go back through
  // tjFree, also when the call failed. The pitch of 0 means tightly packed rows.
  const int rc = tjCompress2(tj, rgb.data(), kAvatarSide, 0, kAvatarSide, TJPF_RGB, &buffer, &size, TJSAMP_420,
                             quality, TJFLAG_ACCURATEDCT);
  std::optional<Bytes> out;
  if (rc == 0 && buffer) out = Bytes(buffer, buffer + size);
  if (buffer) tjFree(buffer);
  tjDestroy(tj);
  return out;
}

std::optional<image::DecodedImage> first_that_decodes(const std::vector<stdfs::path>& files) {
  for (const auto& f : files) {
    if (auto picture = load_image(f)) return picture;
  }
  return std::nullopt;
}

}  // namespace

Mode mode_of(std::string_view setting) {
  if (setting == kAnonymousMode) return Mode::None;
  if (setting == kWallpaperMode) return Mode::Wallpaper;
  return Mode::User;
}

Sources system_sources() {
  Sources s;
  // getpwuid returns storage that a later call may overwrite, so the strings are copied at once.
  if (const passwd* pw = ::getpwuid(::geteuid())) {
    if (pw->pw_name) s.login = pw->pw_name;
    if (pw->pw_dir) s.home = pw->pw_dir;
  }
  // A non-empty HOME wins over the folder in the account database.
  if (const char* home = std::getenv("HOME"); home && *home) s.home = home;
  s.gsettings = program_on_path("gsettings");
  s.ffmpeg = process::tool_path("ffmpeg");
  return s;
}

std::optional<image::DecodedImage> load_image(const stdfs::path& path) {
  auto bytes = read_picture_file(path, kMaxPictureFileBytes);
  if (!bytes) return std::nullopt;
  auto decoded = image::decode_image_limited(*bytes);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

std::optional<image::DecodedImage> account_picture(const Sources& sources) {
  std::vector<stdfs::path> files;
  // A login that could climb out of the account folders names no file there.
  const bool login_ok = !sources.login.empty() && sources.login.find('/') == std::string::npos &&
                        sources.login != "." && sources.login != "..";
  if (login_ok) {
    auto text = platform::read_small_regular_file(sources.accounts_root / "users" / sources.login,
                                                  kMaxAccountFileBytes);
    if (text) {
      std::string_view rest = text.value();
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The first line that has a value wins, whatever section it stands in; a bare "Icon=" is
        // passed over and the search goes on.
        if (line.starts_with(kIconKey) && line.size() > kIconKey.size()) {
          files.emplace_back(std::string(line.substr(kIconKey.size())));
          break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    // Added even when the account file is missing or names an icon, so it also serves when the
    // named file does not decode.
    files.push_back(sources.accounts_root / "icons" / sources.login);
  }
  if (!sources.home.empty()) {
    files.push_back(sources.home / ".face");
    files.push_back(sources.home / ".face.icon");
  }
  return first_that_decodes(files);
}

std::vector<stdfs::path> wallpaper_candidates(const Sources& sources) {
  std::vector<stdfs::path> out;
  if (sources.gsettings.empty()) return out;
  for (auto key : kWallpaperKeys) {
    platform::SpawnSpec spec;
    spec.program = sources.gsettings;
    spec.args = {"get", std::string(kBackgroundSchema), std::string(key)};
    spec.input = platform::Stdio::Null;
    spec.error = platform::Stdio::Null;
    spec.no_window = true;
    auto ran = process::run_for_output(std::move(spec), process::OutputStream::Output,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kGsettingsWait),
                                       kMaxGsettingsOutput);
    // A key that is missing, times out or fails is skipped alone; the other key can still give a
    // file.
    if (!ran || ran->end != process::ChildOutput::End::Exited || !ran->status.success()) continue;
    auto path = path_of_file_uri(ran->text);
    if (!path || !regular_file_at(*path)) continue;
    // Both keys may name one file; listing it once saves decoding it, or running ffmpeg on it, a
    // second time.
    if (std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(std::move(*path));
  }
  return out;
}

std::optional<Bytes> encode_avatar(const image::DecodedImage& picture) {
  auto square = cover_square(picture);
  if (!square) return std::nullopt;
  if (auto png = encode_png(*square); png && png->size() <= kMaxAvatarBytes) return png;
  std::vector<std::uint8_t> rgb(std::size_t{kAvatarSide} * kAvatarSide * 3);
  // JPEG has no alpha, so the fourth byte of each pixel is dropped without blending: a transparent
  // pixel shows whatever colour it stored.
  for (std::size_t i = 0, j = 0; i < square->size(); i += 4, j += 3) std::memcpy(&rgb[j], &(*square)[i], 3);
  // Goes from best to coarsest and stops at the first that fits. If even 40 is too large the
  // result is empty, and build turns to ffmpeg.
  for (int quality : kJpegQualities) {
    if (auto jpeg = encode_jpeg(rgb, quality); jpeg && jpeg->size() <= kMaxAvatarBytes) return jpeg;
  }
  return std::nullopt;
}

std::optional<Bytes> ffmpeg_avatar(const Sources& sources, const std::vector<stdfs::path>& candidates) {
  // The file is created up front to reserve its name; ffmpeg then writes over it, which is why
  // "-y" is among the arguments.
  auto temp = sources.temp_folder ? files::create_temp_file(kTempPrefix, kTempExtension, *sources.temp_folder)
                                  : files::create_temp_file(kTempPrefix, kTempExtension);
  if (!temp) return std::nullopt;
  const stdfs::path out_path = temp.value();
  const std::string side = std::to_string(kAvatarSide);
  // Does what cover_square does, inside ffmpeg: enlarge or shrink until both sides reach 96, then
  // crop the centre.
  const std::string filter =
      "scale=" + side + ":" + side + ":force_original_aspect_ratio=increase,crop=" + side + ":" + side;
  std::optional<Bytes> accepted;
  for (const auto& candidate : candidates) {
    // For ffmpeg's JPEG encoder a higher number means coarser and smaller, so 14 is the second try
    // when the result at 6 is too big.
    for (auto scale : kFfmpegQualityScales) {
      platform::SpawnSpec spec;
      spec.program = sources.ffmpeg;
      spec.args = {"-hide_banner", "-loglevel", "error",  "-y", "-i", candidate.string(), "-vf", filter,
                   "-frames:v",    "1",         "-q:v",   std::string(scale), out_path.string()};
      spec.input = platform::Stdio::Null;
      spec.output = platform::Stdio::Null;
      spec.no_window = true;
      auto ran = process::run_for_output(std::move(spec), process::OutputStream::Error,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegWait),
                                         kMaxFfmpegErrors);
      if (!ran || ran->end != process::ChildOutput::End::Exited || !ran->status.success()) continue;
      auto bytes = read_picture_file(out_path, kMaxAvatarBytes);
      // FF D8 opens every JPEG. The test turns down an empty or foreign file even though ffmpeg
      // reported success.
      if (bytes && bytes->size() > 1 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8) {
        accepted = std::move(bytes);
        break;
      }
    }
    // Leaves by break instead of returning, so that the temporary file is removed below on success
    // too.
    if (accepted) break;
  }
  platform::remove_quietly(out_path);
  return accepted;
}

std::optional<Bytes> build(std::string_view mode_text, const Sources& sources) {
  const Mode mode = mode_of(mode_text);
  if (mode == Mode::None) return std::nullopt;
  std::optional<std::vector<stdfs::path>> candidates;
  // The optional tells "not looked up yet" from "looked up, none found", so an empty list does not
  // start the gsettings processes again.
  auto wallpapers = [&]() -> const std::vector<stdfs::path>& {
    if (!candidates) candidates = wallpaper_candidates(sources);
    return *candidates;
  };
  std::optional<image::DecodedImage> picture;
  if (mode == Mode::User) picture = account_picture(sources);
  // Reached directly in wallpaper mode, and in user mode when no account picture decodes.
  if (!picture) picture = first_that_decodes(wallpapers());
  if (picture) {
    if (auto bytes = encode_avatar(*picture)) return bytes;
  }
  // Always over the wallpapers, also when it was the account picture that did not encode.
  return ffmpeg_avatar(sources, wallpapers());
}

std::optional<Bytes> build(std::string_view mode) {
  // Tested before system_sources, so the anonymous mode never searches PATH or reads the account
  // database.
  if (mode_of(mode) == Mode::None) return std::nullopt;
  return build(mode, system_sources());
}

std::string data_url(ByteView bytes) { return core::service::wire::avatar_data_url(bytes); }

std::optional<std::string> own_picture_data_url(std::string_view setting, const std::optional<Sources>& sources) {
  if (mode_of(setting) == Mode::None) return std::nullopt;
  auto bytes = sources ? build(setting, *sources) : build(setting);
  if (!bytes) return std::nullopt;
  return data_url(*bytes);
}

void send_own_picture(std::string setting, core::runtime::Sender<core::service::wire::DataMsg> queue,
                      std::optional<Sources> sources) {
  if (mode_of(setting) == Mode::None) return;
  // The job owns its setting, queue and sources because it runs after this function has returned.
  // A temp_folder in the sources is only a pointer, so that folder must outlive the job.
  auto job = [setting = std::move(setting), queue = std::move(queue), sources = std::move(sources)]() mutable {
    std::optional<Bytes> bytes;
    // Building can throw, for instance when memory runs out; the exception ends here and does not
    // leave the pool job.
    try {
      bytes = sources ? build(setting, *sources) : build(setting);
    } catch (const std::exception&) {
      return;  // no picture; the peer simply shows none
    }
    if (!bytes) return;
    (void)queue.try_send(core::service::wire::DataMsg{core::service::wire::Avatar{std::move(*bytes)}});
  };
  core::runtime::spawn_blocking(std::move(job));
}

}  // namespace kestrune::app::avatar
