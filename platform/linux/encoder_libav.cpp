// The encoder function table on libavcodec.
//
// A session runs on the host-memory device and encodes its registered NV12
// surface with the first encoder of the chain that opens: the NVIDIA
// encoders where the library has them and the driver loads, then VAAPI
// where a render node exists, then libx264, libx265 or libsvtav1.
// "Initialize" maps the configuration record onto the codec context; "encode"
// is send_frame followed by receive_packet, "lock" hands out the oldest
// packet received. The settings make every encoder give one packet per
// picture, except libsvtav1, which keeps a few pictures in flight whatever
// it is told: its packets come out later with their own time stamps, and an
// end-of-stream picture gives up the rest.
//
// How a configuration maps onto each encoder:
//
// | configuration                  | libx264                     | libx265                    | libsvtav1                     | *_nvenc                    | *_vaapi               |
// |--------------------------------|-----------------------------|----------------------------|-------------------------------|----------------------------|-----------------------|
// | preset P1 (fastest)            | preset ultrafast            | preset ultrafast           | preset 13                     | preset p1                  | (none)                |
// | other presets                  | preset veryfast             | preset veryfast            | preset 10                     | preset p4                  | (none)                |
// | low-latency tunings            | tune zerolatency            | tune zerolatency           | pred-struct=1 (low delay)     | tune ull / ll, zerolatency | async_depth 1         |
// | CBR averageBitRate             | bit_rate = maxrate          | bit_rate = maxrate         | rc=2, bit_rate (no maxrate)   | rc cbr, bit_rate = maxrate | rc_mode CBR           |
// | vbvBufferSize                  | bufsize                     | bufsize                    | buffer in ms                  | bufsize                    | bufsize               |
// | vbvInitialDelay                | vbv init fraction           | vbv-init fraction          | initial buffer in ms          | rc_init_occupancy          | rc_init_occupancy     |
// | frameIntervalP 1               | no B pictures               | bframes=0                  | low delay has none            | bf 0                       | bf 0                  |
// | look-ahead 0, single pass      | zerolatency                 | rc-lookahead=0             | lookahead=0                   | rc-lookahead 0, multipass disabled | (none)        |
// | one reference                  | refs 1                      | ref=1                      | (no option)                   | refs 1                     | (no option)           |
// | idrPeriod / gopLength          | keyint, scenecut=0          | keyint, scenecut=0, open-gop=0 | keyint, scd=0             | gop, no-scenecut           | gop                   |
// | infinite GOP                   | keyint=infinite             | keyint=-1                  | keyint=-1                     | gop INT_MAX                | gop INT_MAX           |
// | intra refresh (period)         | intra-refresh, keyint=period| intra-refresh, keyint=period | (no option)                 | intra-refresh, gop=period  | (no option)           |
// | intra refresh count            | (no option)                 | (no option)                | (no option)                   | (period - 1, fixed)        | (no option)           |
// | repeat parameter sets          | no global header            | repeat-headers=1           | sequence header per key       | no global header           | no global header      |
// | profile                        | high (8x8dct on)            | main                       | main                          | high / main / main         | high / main           |
// | CABAC / CAVLC (H.264)          | cabac=1 / 0                 |                            |                               | coder cabac / cavlc        | coder                 |
// | chroma 4:2:0                   | NV12 in                     | 4:2:0 planar in            | 4:2:0 planar in               | NV12 in                    | NV12 surfaces         |
// | forced IDR                     | forced-idr                  | forced-idr                 | reopened (ignores requests)   | forced-idr                 | key request           |
// | bitrate change                 | in place                    | reopened                   | reopened                      | in place                   | reopened              |

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/encoder.hpp"
#include "platform/linux/encoder_host.hpp"
#include "platform/render_nodes.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kestrune::platform::encoder {
namespace {

// Serves the encode function table from sessions built on libavcodec. The handle a caller holds is
// a Session pointer, and a session goes through open, initialize, registering and mapping a
// surface, creating a bitstream buffer, then encoding, locking and unlocking for each picture.
// encode_picture sends the surface and collect moves finished packets into the session's queue,
// from which lock_bitstream takes the oldest. Changes that a running encoder cannot take only set
// a flag, and the next picture opens a new context. Probe results are shared by the whole process,
// while the last logged error is kept per thread.
constexpr const char* kCudaLibrary = "libcuda.so.1";
constexpr const char* kNvencLibrary = "libnvidia-encode.so.1";
// The size and rate the codec list is probed at.
constexpr std::uint32_t kProbeWidth = 320;
constexpr std::uint32_t kProbeHeight = 180;
constexpr std::uint32_t kProbeFps = 30;
constexpr std::uint32_t kProbeBitrate = 1'000'000;
constexpr int kVaapiPoolSize = 4;
// libsvtav1's own log level: errors only.
constexpr const char* kSvtLogEnv = "SVT_LOG";
constexpr const char* kSvtLogErrors = "1";

// Groups the encoders that share option names and behaviour. Options, picture formats, key
// requests and rate changes all branch on it.
enum class Family : std::uint8_t { Nvenc, Vaapi, X264, X265, SvtAv1 };

struct Backend {
  const char* name;
  Family family;
  Guid codec;
};

// Within one codec the order is the order of preference: hardware first, software last. candidates
// keeps it when the caller gives no list.
const Backend kChain[] = {
    {"h264_nvenc", Family::Nvenc, kCodecH264Guid}, {"h264_vaapi", Family::Vaapi, kCodecH264Guid},
    {"libx264", Family::X264, kCodecH264Guid},     {"hevc_nvenc", Family::Nvenc, kCodecHevcGuid},
    {"hevc_vaapi", Family::Vaapi, kCodecHevcGuid}, {"libx265", Family::X265, kCodecHevcGuid},
    {"av1_nvenc", Family::Nvenc, kCodecAv1Guid},   {"libsvtav1", Family::SvtAv1, kCodecAv1Guid},
};

const Guid kCodecOrder[] = {kCodecH264Guid, kCodecHevcGuid, kCodecAv1Guid};

// The result points into kChain, so it stays valid for the whole run; an unknown name gives null.
const Backend* find_backend(std::string_view name) {
  for (const Backend& b : kChain) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

// For these, reconfigure writes the new rate into the open context. The others need a new context,
// and with it a new key picture.
bool in_place_bitrate(Family f) { return f == Family::X264 || f == Family::Nvenc; }
// Where this is false, encode_picture gets its key picture by opening a new context.
bool honours_key_requests(Family f) { return f != Family::SvtAv1; }

// Loads the library only to learn whether it is there, and lets go of it at once; libavcodec loads
// it again for itself when an encoder opens.
bool loadable(const char* library) {
  void* h = dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (!h) return false;
  dlclose(h);
  return true;
}

// ---- The library's own words for a failure -------------------------------

// The last error line libav logged on this thread.
thread_local std::string t_logged_error;

// Runs on whichever thread logs. A line from an encoder's worker thread therefore lands in that
// thread's string, and failure_text on the calling thread does not see it.
void log_hook(void* avcl, int level, const char* format, va_list args) {
  // Lower levels are more severe, so this takes errors and everything worse.
  if (level <= AV_LOG_ERROR) {
    // The default callback below reads the same arguments, and a va_list cannot be walked twice,
    // so the formatting here uses a copy.
    va_list copy;
    va_copy(copy, args);
    char line[512];
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A line that held only a line break does not wipe out the message before it.
    if (!text.empty()) t_logged_error = std::move(text);
  }
  // The log level is applied inside the default callback, so errors are remembered above even when
  // the library is set to print nothing.
  av_log_default_callback(avcl, level, format, args);
}

void install_log_hook() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(log_hook); });
}

std::string av_text(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

// "avcodec_open2(libx264): Invalid argument: <what the library logged>".
std::string failure_text(std::string_view call, std::string_view backend, int rc) {
  // The logged text is whatever came last on this thread. It belongs to this failure only when
  // t_logged_error was cleared before the work began, as open_backend, drain and encode_picture
  // do.
  std::string s = fmt::format("{}({}): {}", call, backend, av_text(rc));
  if (!t_logged_error.empty()) s += ": " + t_logged_error;
  return s;
}

// ---- Settings from the configuration --------------------------------------

struct Settings {
  Guid codec;
  bool fastest = false;
  bool low_latency = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_num = 1;
  std::uint32_t fps_den = 1;
  RateControlParams rc;
  std::uint32_t b_frames = 0;
  std::uint32_t key_interval = 0;  // kInfiniteGopLength: none after the first
  bool intra_refresh = false;
  std::uint32_t refresh_period = 0;
  std::uint32_t refs = 0;  // 0: the encoder's own choice
  EntropyCodingMode entropy = EntropyCodingMode::Auto;
  bool repeat_headers = true;
};

// Checks the caller's record and flattens it. A late failure leaves `s` half filled, so the
// callers pass a local object and keep it only on success.
Status settings_from(const InitializeParams& p, Settings& s) {
  if (!p.encode_config) return kErrInvalidPtr;
  const EncodeConfig& c = *p.encode_config;
  if (c.version != kEncodeConfigVersion) return kErrInvalidVersion;
  // 4:2:0 needs even sides. The limits let the later casts to int hold, and nonzero rate parts
  // keep the division for the refresh period defined.
  if (p.encode_width == 0 || p.encode_height == 0 || p.encode_width % 2 != 0 || p.encode_height % 2 != 0 ||
      p.encode_width > INT_MAX / 2 || p.encode_height > INT_MAX / 2 || p.frame_rate_num == 0 ||
      p.frame_rate_den == 0 || p.frame_rate_num > INT_MAX || p.frame_rate_den > INT_MAX) {
    return kErrInvalidParam;
  }
  // Packets are collected inside the encode call itself, so there is no completion event to offer.
  if (p.enable_encode_async != 0) return kErrUnsupportedParam;
  s.codec = p.encode_guid;
  // Any preset other than P1 counts as the slower choice; it is not refused.
  s.fastest = p.preset_guid == kPresetP1Guid;
  s.low_latency = p.tuning_info == TuningInfo::LowLatency || p.tuning_info == TuningInfo::UltraLowLatency;
  s.width = p.encode_width;
  s.height = p.encode_height;
  s.fps_num = p.frame_rate_num;
  s.fps_den = p.frame_rate_den;
  s.rc = c.rc_params;
  // The interval counts from one P picture to the next: 1 gives no B pictures, 3 gives two, and 0
  // is treated like 1.
  s.b_frames = c.frame_interval_p > 1 ? static_cast<std::uint32_t>(c.frame_interval_p - 1) : 0;
  // What the three codec blocks have in common.
  const auto take = [&](const auto& block, std::uint32_t refs, bool repeat) {
    // A codec's own IDR period wins over the general length: a period of 0 with a gop_length of
    // 250 gives 250. The reference count and repeat flag are passed in because their names differ
    // between the blocks.
    s.key_interval = block.idr_period != 0 ? block.idr_period : c.gop_length;
    s.intra_refresh = block.enable_intra_refresh;
    s.refresh_period = block.intra_refresh_period;
    s.refs = refs;
    s.repeat_headers = repeat;
    return block.chroma_format_idc;
  };
  std::uint32_t chroma = 0;
  // Each codec is accepted with one profile only. A known codec with another profile falls through
  // to "unsupported", an unknown codec to "invalid".
  if (s.codec == kCodecH264Guid && c.profile_guid == kH264ProfileHighGuid) {
    chroma = take(c.h264, c.h264.max_num_ref_frames, c.h264.repeat_sps_pps);
    s.entropy = c.h264.entropy_coding_mode;
  } else if (s.codec == kCodecHevcGuid && c.profile_guid == kHevcProfileMainGuid) {
    chroma = take(c.hevc, c.hevc.max_num_ref_frames_in_dpb, c.hevc.repeat_sps_pps);
  } else if (s.codec == kCodecAv1Guid && c.profile_guid == kAv1ProfileMainGuid) {
    chroma = take(c.av1, c.av1.max_num_ref_frames_in_dpb, c.av1.repeat_seq_hdr);
  } else if (s.codec == kCodecH264Guid || s.codec == kCodecHevcGuid || s.codec == kCodecAv1Guid) {
    return kErrUnsupportedParam;
  } else {
    return kErrInvalidParam;
  }
  // 4:2:0 only.
  if (chroma > 1) return kErrUnsupportedParam;
  // Without a period, the refresh takes about a second of pictures, rounded down: 30000/1001 gives
  // 29.
  if (s.intra_refresh && s.refresh_period == 0) s.refresh_period = s.fps_num / s.fps_den;
  return kSuccess;
}

// Whether two settings differ in their rate control alone.
bool same_but_rate(const Settings& a, const Settings& b) {
  // Every field but `rc` is compared. A field added to Settings belongs here too; otherwise
  // reconfigure would take a change of it for a mere rate change and keep the old context.
  return a.codec == b.codec && a.fastest == b.fastest && a.low_latency == b.low_latency && a.width == b.width &&
         a.height == b.height && a.fps_num == b.fps_num && a.fps_den == b.fps_den && a.b_frames == b.b_frames &&
         a.key_interval == b.key_interval && a.intra_refresh == b.intra_refresh &&
         a.refresh_period == b.refresh_period && a.refs == b.refs && a.entropy == b.entropy &&
         a.repeat_headers == b.repeat_headers;
}

std::int64_t rate(std::uint32_t bits) { return static_cast<std::int64_t>(bits); }
// Values beyond the int range stop at the top: 3,000,000,000 becomes 2,147,483,647 instead of
// turning negative.
int clamp_int(std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, INT_MAX)); }

// Used on a context that is not open yet and, through reconfigure, on one that is already
// encoding. It may therefore touch only fields that an encoder with in-place bitrate reads again
// later.
void set_rate(AVCodecContext* ctx, Family f, const RateControlParams& rc) {
  switch (rc.rate_control_mode) {
    case RateControlMode::Cbr:
      ctx->bit_rate = rate(rc.average_bit_rate);
      // libsvtav1 refuses a maximum equal to the target; its CBR mode keeps to the target itself.
      ctx->rc_max_rate = f == Family::SvtAv1 ? 0 : rate(rc.max_bit_rate != 0 ? rc.max_bit_rate : rc.average_bit_rate);
      ctx->rc_buffer_size = clamp_int(rc.vbv_buffer_size);
      // The buffer cannot start fuller than full: a delay of 50,000 bits with a buffer of 33,333
      // starts at 33,333.
      ctx->rc_initial_buffer_occupancy = clamp_int(std::min(rc.vbv_initial_delay, rc.vbv_buffer_size));
      break;
    case RateControlMode::Vbr:
      ctx->bit_rate = rate(rc.average_bit_rate);
      // Unlike in the constant mode, a maximum of 0 is passed on as it is and sets no cap.
      ctx->rc_max_rate = f == Family::SvtAv1 ? 0 : rate(rc.max_bit_rate);
      ctx->rc_buffer_size = clamp_int(rc.vbv_buffer_size);
      break;
    case RateControlMode::ConstQp: break;
  }
}

std::string keyint_text(Family f, std::uint32_t interval) {
  if (interval != kInfiniteGopLength) return std::to_string(interval);
  return f == Family::X264 ? "infinite" : "-1";
}

// Options for one encoder from the settings.
void apply_settings(AVCodecContext* ctx, const Backend& b, const Settings& s, AVDictionary** opts) {
  const Family f = b.family;
  ctx->width = static_cast<int>(s.width);
  ctx->height = static_cast<int>(s.height);
  // One tick is one picture, so the fraction is the frame rate upside down: 60000/1001 pictures a
  // second gives a time base of 1001/60000.
  ctx->time_base = AVRational{static_cast<int>(s.fps_den), static_cast<int>(s.fps_num)};
  ctx->framerate = AVRational{static_cast<int>(s.fps_num), static_cast<int>(s.fps_den)};
  ctx->sample_aspect_ratio = AVRational{1, 1};
  ctx->max_b_frames = clamp_int(s.b_frames);
  if (s.refs != 0) ctx->refs = clamp_int(s.refs);
  // Keeps the parameter sets in the stream itself rather than in the context's extradata, so a
  // receiver needs nothing besides the packets.
  ctx->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  set_rate(ctx, f, s.rc);
  // With intra refresh the refresh period takes the place of the key interval: a period of 60
  // gives 60 here even when the configuration asks for an infinite GOP.
  const std::uint32_t key_interval = s.intra_refresh ? s.refresh_period : s.key_interval;
  if (key_interval != kInfiniteGopLength) {
    ctx->gop_size = clamp_int(std::max<std::uint32_t>(key_interval, 1));
  } else if (f == Family::Nvenc || f == Family::Vaapi) {
    // The software encoders get "infinite" through their parameter strings below, so their
    // gop_size is left alone.
    ctx->gop_size = INT_MAX;
  }
  const bool cbr = s.rc.rate_control_mode == RateControlMode::Cbr;

  switch (f) {
    case Family::X264: {
      ctx->pix_fmt = AV_PIX_FMT_NV12;
      av_dict_set(opts, "preset", s.fastest ? "ultrafast" : "veryfast", 0);
      if (s.low_latency) av_dict_set(opts, "tune", "zerolatency", 0);
      av_dict_set(opts, "profile", "high", 0);
      av_dict_set(opts, "forced-idr", "1", 0);
      if (s.intra_refresh) av_dict_set(opts, "intra-refresh", "1", 0);
      // ultrafast turns the 8x8 transform off, and the stream would then
      // signal Main rather than the High it is set to.
      std::string params = "scenecut=0:8x8dct=1:keyint=" + keyint_text(f, key_interval);
      // Auto adds nothing and leaves the choice to the preset; ultrafast by itself would pick
      // CAVLC.
      if (s.entropy != EntropyCodingMode::Auto) params += s.entropy == EntropyCodingMode::Cabac ? ":cabac=1" : ":cabac=0";
      if (!s.rc.enable_lookahead) params += ":rc-lookahead=0";
      // libx264 reads this string after the preset and the tune, so its entries override what
      // those two set.
      av_dict_set(opts, "x264-params", params.c_str(), 0);
      break;
    }
    case Family::X265: {
      // This encoder takes no NV12, so picture_for makes a planar copy of each surface.
      ctx->pix_fmt = AV_PIX_FMT_YUV420P;
      av_dict_set(opts, "preset", s.fastest ? "ultrafast" : "veryfast", 0);
      if (s.low_latency) av_dict_set(opts, "tune", "zerolatency", 0);
      av_dict_set(opts, "profile", "main", 0);
      av_dict_set(opts, "forced-idr", "1", 0);
      // No B pictures and an infinite GOP, for example, give "bframes=0:keyint=-1" at the end of
      // this string.
      std::string params = fmt::format("log-level=error:scenecut=0:open-gop=0:bframes={}:keyint={}", s.b_frames,
                                       keyint_text(f, key_interval));
      if (s.repeat_headers) params += ":repeat-headers=1";
      if (s.refs != 0) params += fmt::format(":ref={}", s.refs);
      if (!s.rc.enable_lookahead) params += ":rc-lookahead=0";
      if (s.intra_refresh) params += ":intra-refresh=1";
      // A zero buffer would make the division below undefined, so the entry is then left out.
      if (cbr && s.rc.vbv_buffer_size != 0) {
        // A delay of 16,666 bits in a buffer of 33,333 gives 0.500. The cap at 1.0 matters because
        // libx265 takes a larger number as an amount in kilobits, not as a fraction.
        params += fmt::format(":vbv-init={:.3f}", std::min(1.0, static_cast<double>(s.rc.vbv_initial_delay) /
                                                                     s.rc.vbv_buffer_size));
      }
      av_dict_set(opts, "x265-params", params.c_str(), 0);
      break;
    }
    case Family::SvtAv1: {
      ctx->pix_fmt = AV_PIX_FMT_YUV420P;
      ctx->profile = FF_PROFILE_AV1_MAIN;
      // Higher numbers are faster here, so 13 is the quick one.
      av_dict_set(opts, "preset", s.fastest ? "13" : "10", 0);
      std::string params = "scd=0:lookahead=0";
      if (s.low_latency) params += ":pred-struct=1";
      if (cbr) params += ":rc=2";
      // A finite interval has already gone into gop_size above; only the infinite one needs an
      // entry of its own.
      if (key_interval == kInfiniteGopLength) params += ":keyint=-1";
      av_dict_set(opts, "svtav1-params", params.c_str(), 0);
      break;
    }
    case Family::Nvenc: {
      ctx->pix_fmt = AV_PIX_FMT_NV12;
      av_dict_set(opts, "preset", s.fastest ? "p1" : "p4", 0);
      if (s.low_latency) {
        av_dict_set(opts, "tune", s.fastest ? "ull" : "ll", 0);
        av_dict_set(opts, "zerolatency", "1", 0);
        // Without this the libavcodec wrapper holds finished packets back until more pictures have
        // been sent, and a picture's packet would not be ready when its encode call returns.
        av_dict_set(opts, "delay", "0", 0);
      }
      if (cbr) av_dict_set(opts, "rc", "cbr", 0);
      av_dict_set(opts, "profile", s.codec == kCodecH264Guid ? "high" : "main", 0);
      av_dict_set(opts, "forced-idr", "1", 0);
      av_dict_set(opts, "no-scenecut", "1", 0);
      av_dict_set(opts, "multipass", "disabled", 0);
      if (!s.rc.enable_lookahead) av_dict_set(opts, "rc-lookahead", "0", 0);
      if (s.intra_refresh) av_dict_set(opts, "intra-refresh", "1", 0);
      if (s.codec == kCodecH264Guid && s.entropy != EntropyCodingMode::Auto) {
        av_dict_set(opts, "coder", s.entropy == EntropyCodingMode::Cabac ? "cabac" : "cavlc", 0);
      }
      break;
    }
    case Family::Vaapi: {
      // Pictures reach this encoder as hardware surfaces, so the frames context from make_vaapi
      // has to be attached before the codec is opened.
      ctx->pix_fmt = AV_PIX_FMT_VAAPI;
      ctx->profile = s.codec == kCodecH264Guid ? FF_PROFILE_H264_HIGH : FF_PROFILE_HEVC_MAIN;
      if (cbr) av_dict_set(opts, "rc_mode", "CBR", 0);
      if (s.low_latency) av_dict_set(opts, "async_depth", "1", 0);
      if (s.codec == kCodecH264Guid && s.entropy != EntropyCodingMode::Auto) {
        av_dict_set(opts, "coder", s.entropy == EntropyCodingMode::Cabac ? "cabac" : "cavlc", 0);
      }
      break;
    }
  }
}

// ---- Sessions --------------------------------------------------------------

struct Registered {
  // Borrowed: the caller keeps the texture alive for as long as it is registered.
  host::HostTexture* texture = nullptr;
  bool mapped = false;
};

struct BitstreamBuffer {
  // The packet handed out by lock_bitstream, owned here until it is unlocked. Null means the
  // buffer is free to be locked.
  AVPacket* locked = nullptr;
};

// A black picture of the context's size.
void send_blank(AVCodecContext* ctx) {
  AVFrame* f = av_frame_alloc();
  if (!f) return;
  f->format = ctx->pix_fmt;
  f->width = ctx->width;
  f->height = ctx->height;
  // Only planar contexts are served, which covers the single caller, libsvtav1; for another format
  // nothing is sent.
  if (ctx->pix_fmt == AV_PIX_FMT_YUV420P && av_frame_get_buffer(f, 0) >= 0) {
    // In limited range, luma 16 is black and chroma 128 is colourless.
    std::memset(f->data[0], 16, static_cast<std::size_t>(f->linesize[0]) * static_cast<std::size_t>(f->height));
    for (int plane = 1; plane < 3; ++plane) {
      std::memset(f->data[plane], 128,
                  static_cast<std::size_t>(f->linesize[plane]) * static_cast<std::size_t>((f->height + 1) / 2));
    }
    f->pts = 0;
    (void)avcodec_send_frame(ctx, f);
  }
  av_frame_free(&f);
}

// One encoder and what it was opened with. release brings it back to the empty state and may be
// called at any point, also on a context that was allocated but never opened, or twice in a row.
struct Context {
  // release leaves this set, so that after a failed open reopen still knows which encoder to try
  // again.
  const Backend* backend = nullptr;
  AVCodecContext* ctx = nullptr;
  AVBufferRef* hw_device = nullptr;
  AVBufferRef* hw_frames = nullptr;
  std::uint64_t pictures = 0;  // sent into this context
  bool ended = false;          // drained for good

  void release() {
    // libsvtav1 waits for good when it is shut down before its stream has
    // ended, and when a stream without pictures ends: it gets one blank
    // picture if it had none, then every context ends its stream; what comes
    // out is no longer wanted.
    if (ctx && avcodec_is_open(ctx) && !ended) {
      if (backend && backend->family == Family::SvtAv1 && pictures == 0) send_blank(ctx);
      if (avcodec_send_frame(ctx, nullptr) >= 0) {
        if (AVPacket* p = av_packet_alloc()) {
          while (avcodec_receive_packet(ctx, p) >= 0) av_packet_unref(p);
          av_packet_free(&p);
        }
      }
    }
    // These calls free what is there and set the pointers to null, so a second release finds
    // nothing to do.
    avcodec_free_context(&ctx);
    av_buffer_unref(&hw_frames);
    av_buffer_unref(&hw_device);
    pictures = 0;
    ended = false;
  }
};

// Owns everything a session hands out except the device and the textures, which belong to the
// caller.
struct Session {
  std::vector<std::string> allowed;  // the chain, narrowed
  Device* device = nullptr;
  bool initialized = false;
  InitializeParams init;
  EncodeConfig config;
  Settings settings;
  Context context;
  bool reopen = false;  // the settings changed in a way only a new context takes
  std::string last_error;
  // The handles given to the caller are these very pointers. A handle that comes back is looked up
  // in its set before it is dereferenced, so an unknown one ends in an error.
  std::set<Registered*> registered;
  std::set<BitstreamBuffer*> bitstreams;
  std::deque<AVPacket*> received;  // oldest first
  // An empty frame used again for each picture; it holds a reference to the pixels only while the
  // picture is being sent.
  AVFrame* sending = nullptr;
  AVFrame* planar = nullptr;  // 4:2:0 planar copy for encoders that take no NV12
  SwsContext* to_planar = nullptr;

  // The caller need not have unregistered or unlocked anything first. Deleting the registrations
  // drops the bookkeeping only, and packets that nobody fetched are lost.
  ~Session() {
    for (AVPacket* p : received) av_packet_free(&p);
    for (BitstreamBuffer* b : bitstreams) {
      av_packet_free(&b->locked);
      delete b;
    }
    for (Registered* r : registered) delete r;
    context.release();
    av_frame_free(&sending);
    av_frame_free(&planar);
    sws_freeContext(to_planar);
  }
};

Session* session_of(EncoderHandle h) { return static_cast<Session*>(h); }

// An empty list means the whole chain in its own order. Otherwise the caller's order decides, and
// names that are unknown or belong to another codec drop out: {"libx265", "libx264"} gives only
// libx264 for H.264.
std::vector<const Backend*> candidates(const std::vector<std::string>& allowed, const Guid& codec) {
  std::vector<const Backend*> out;
  if (allowed.empty()) {
    for (const Backend& b : kChain) {
      if (b.codec == codec) out.push_back(&b);
    }
  } else {
    for (const std::string& name : allowed) {
      const Backend* b = find_backend(name);
      if (b && b->codec == codec) out.push_back(b);
    }
  }
  return out;
}

// On failure, what was created so far stays in the context, and open_backend releases it.
Status make_vaapi(Context& c, const Settings& s, std::string& error) {
  const auto nodes = render_nodes();
  if (nodes.empty()) {
    error = "no render node";
    return kErrNoEncodeDevice;
  }
  // Only the first render node is used; the others are not tried when it fails.
  int rc = av_hwdevice_ctx_create(&c.hw_device, AV_HWDEVICE_TYPE_VAAPI, nodes.front().c_str(), nullptr, 0);
  if (rc < 0) {
    error = failure_text("av_hwdevice_ctx_create", c.backend->name, rc);
    return kErrNoEncodeDevice;
  }
  c.hw_frames = av_hwframe_ctx_alloc(c.hw_device);
  if (!c.hw_frames) return kErrOutOfMemory;
  auto* frames = reinterpret_cast<AVHWFramesContext*>(c.hw_frames->data);
  frames->format = AV_PIX_FMT_VAAPI;
  // The layout in memory behind each hardware surface, which matches the NV12 frames that
  // picture_for uploads.
  frames->sw_format = AV_PIX_FMT_NV12;
  frames->width = static_cast<int>(s.width);
  frames->height = static_cast<int>(s.height);
  // picture_for takes one surface from this pool for each picture; a surface returns to it when
  // the last reference is gone.
  frames->initial_pool_size = kVaapiPoolSize;
  rc = av_hwframe_ctx_init(c.hw_frames);
  if (rc < 0) {
    error = failure_text("av_hwframe_ctx_init", c.backend->name, rc);
    return kErrNoEncodeDevice;
  }
  // The codec context gets a reference of its own, while the one in `c` stays for picture_for to
  // take surfaces from. release drops both.
  c.ctx->hw_frames_ctx = av_buffer_ref(c.hw_frames);
  return c.ctx->hw_frames_ctx ? kSuccess : kErrOutOfMemory;
}

// Opens one encoder of the chain; the context is left released on failure.
Status open_backend(Context& c, const Backend& b, const Settings& s, std::string& error) {
  install_log_hook();
  t_logged_error.clear();
  c.release();
  // Set before make_vaapi runs, which reads the encoder's name from here for its error text.
  c.backend = &b;
  const AVCodec* codec = avcodec_find_encoder_by_name(b.name);
  if (!codec) {
    error = std::string("this libavcodec has no ") + b.name;
    return kErrNoEncodeDevice;
  }
  c.ctx = avcodec_alloc_context3(codec);
  if (!c.ctx) return kErrOutOfMemory;
  AVDictionary* opts = nullptr;
  apply_settings(c.ctx, b, s, &opts);
  if (b.family == Family::Vaapi) {
    if (const Status st = make_vaapi(c, s, error); st != kSuccess) {
      av_dict_free(&opts);
      c.release();
      return st;
    }
  }
  // The library takes the options it knows out of the dictionary and leaves the rest, so an option
  // this build lacks is passed over rather than failing the open. The leftovers are freed on the
  // next line.
  const int rc = avcodec_open2(c.ctx, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    error = failure_text("avcodec_open2", b.name, rc);
    c.release();
    // Anything but a lack of memory counts as "unsupported". initialize moves on to its next
    // candidate in either case.
    return rc == AVERROR(ENOMEM) ? kErrOutOfMemory : kErrUnsupportedParam;
  }
  return kSuccess;
}

// Runs the cheap tests and words the reason for people to read. No answer means only that nothing
// obvious stands in the way; whether the encoder opens is known only after trying.
std::optional<std::string> why_unusable(const Backend& b) {
  if (!avcodec_find_encoder_by_name(b.name)) return std::string("this libavcodec has no ") + b.name;
  if (b.family == Family::Nvenc) {
    if (!loadable(kCudaLibrary)) return std::string("no NVIDIA driver (") + kCudaLibrary + " cannot be loaded)";
    if (!loadable(kNvencLibrary)) return std::string("no NVIDIA encoder driver (") + kNvencLibrary + " cannot be loaded)";
  }
  if (b.family == Family::Vaapi && render_nodes().empty()) {
    return "no render node " + std::string(kRenderNodePattern);
  }
  return std::nullopt;
}

// Whether the encoder opens on this machine at all (probed once per process).
bool opens_here(const Backend& b) {
  // Never destroyed: the capability probe's thread may still be here while
  // the program exits.
  static auto* mu = new std::mutex;
  static auto* known = new std::map<std::string, bool>;
  // Held while the encoder is being opened, so a second caller waits for the result instead of
  // probing at the same time. Failures are remembered as well, so a driver installed later is not
  // noticed until the program restarts.
  std::scoped_lock lock(*mu);
  if (auto it = known->find(b.name); it != known->end()) return it->second;
  bool ok = false;
  if (!why_unusable(b)) {
    Settings s;
    s.codec = b.codec;
    s.fastest = true;
    s.low_latency = true;
    s.width = kProbeWidth;
    s.height = kProbeHeight;
    s.fps_num = kProbeFps;
    s.rc.rate_control_mode = RateControlMode::Cbr;
    s.rc.average_bit_rate = s.rc.max_bit_rate = kProbeBitrate;
    // 1,000,000 / 30 gives 33,333 bits, the share of a single picture.
    s.rc.vbv_buffer_size = s.rc.vbv_initial_delay = kProbeBitrate / kProbeFps;
    s.key_interval = kProbeFps * 10;
    s.refs = 1;
    Context c;
    std::string error;
    // Opening is the whole test; no real picture is encoded.
    ok = open_backend(c, b, s, error) == kSuccess;
    c.release();
  }
  (*known)[b.name] = ok;
  return ok;
}

std::vector<Guid> codecs_here(const std::vector<std::string>& allowed) {
  std::vector<Guid> out;
  for (const Guid& codec : kCodecOrder) {
    for (const Backend* b : candidates(allowed, codec)) {
      if (opens_here(*b)) {
        out.push_back(codec);
        // One working encoder is enough to list the codec, so the slower probes further down the
        // chain are skipped.
        break;
      }
    }
  }
  return out;
}

// Returns the status it was given, so that callers can record the text and leave in one statement.
// A later success does not clear the text.
Status fail(Session& s, Status status, std::string text) {
  s.last_error = std::move(text);
  return status;
}

Status open_session(const std::vector<std::string>& allowed, OpenSessionParams& p, EncoderHandle* out) {
  if (!out) return kErrInvalidPtr;
  *out = nullptr;
  if (p.version != kOpenSessionParamsVersion) return kErrInvalidVersion;
  if (p.api_version != kApiVersion) return kErrInvalidVersion;
  if (p.device_type != DeviceType::DirectX || !p.device) return kErrInvalidPtr;
  // The pointer arrives as void*, so the caller has to have converted it from Device* and not from
  // a derived class.
  auto* device = static_cast<Device*>(p.device);
  // Only the host's memory is readable here.
  if (!device->encoder_reads_directly()) return kErrUnsupportedDevice;
  // The caller owns the session through its handle; destroy deletes it.
  auto* s = new Session;
  s->allowed = allowed;
  s->device = device;
  *out = s;
  return kSuccess;
}

// The first call may take a while, as it opens encoders to see which of them work; later calls use
// the remembered results. The handle is only tested for null.
Status guid_count(const std::vector<std::string>& allowed, EncoderHandle h, std::uint32_t* count) {
  if (!h || !count) return kErrInvalidPtr;
  *count = static_cast<std::uint32_t>(codecs_here(allowed).size());
  return kSuccess;
}

Status guids(const std::vector<std::string>& allowed, EncoderHandle h, Guid* list, std::uint32_t capacity,
             std::uint32_t* count) {
  if (!h || !count || (!list && capacity > 0)) return kErrInvalidPtr;
  const auto have = codecs_here(allowed);
  // A list that is too short gets nothing at all rather than a part. The probe results do not
  // change within a run, so a list sized by guid_count is long enough.
  if (have.size() > capacity) return kErrInvalidParam;
  std::copy(have.begin(), have.end(), list);
  *count = static_cast<std::uint32_t>(have.size());
  return kSuccess;
}

// What a session starts from before the caller's changes.
Status preset_config(EncoderHandle h, const Guid& codec, const Guid& preset, TuningInfo tuning, PresetConfig& out) {
  if (!h) return kErrInvalidPtr;
  // Both the outer record and the configuration inside it carry a version, and the caller has to
  // set both.
  if (out.version != kPresetConfigVersion || out.preset_cfg.version != kEncodeConfigVersion) return kErrInvalidVersion;
  if (!(codec == kCodecH264Guid || codec == kCodecHevcGuid || codec == kCodecAv1Guid)) return kErrInvalidParam;
  if (!(preset == kPresetP1Guid || preset == kPresetP4Guid)) return kErrInvalidParam;
  // The two presets start from the same values, and the tuning changes only multi_pass.
  EncodeConfig c;
  c.version = kEncodeConfigVersion;
  c.gop_length = 250;
  c.frame_interval_p = 1;
  c.rc_params.rate_control_mode = RateControlMode::Vbr;
  c.rc_params.average_bit_rate = 5'000'000;
  // No maximum: set_rate passes the 0 on in variable mode, and in constant mode uses the average
  // instead.
  c.rc_params.max_bit_rate = 0;
  c.rc_params.multi_pass = tuning == TuningInfo::UltraLowLatency ? MultiPass::Disabled : MultiPass::QuarterResolution;
  c.h264.idr_period = c.hevc.idr_period = c.av1.idr_period = 250;
  c.h264.max_num_ref_frames = c.hevc.max_num_ref_frames_in_dpb = c.av1.max_num_ref_frames_in_dpb = 0;
  c.h264.chroma_format_idc = c.hevc.chroma_format_idc = c.av1.chroma_format_idc = 1;
  out.preset_cfg = c;
  return kSuccess;
}

// Tries the candidates in order and keeps the first that opens. If none does, the session stays
// uninitialised and may be initialised again with another configuration.
Status initialize(EncoderHandle h, InitializeParams& p) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  if (p.version != kInitializeParamsVersion) return kErrInvalidVersion;
  if (s->initialized) return fail(*s, kErrInvalidCall, "the session is initialised already");
  Settings settings;
  if (const Status st = settings_from(p, settings); st != kSuccess) {
    return fail(*s, st, "the configuration is not one this library can encode");
  }
  // Stands only when the candidate list is empty; otherwise the caller sees the reason of the last
  // encoder tried.
  std::string error = "no encoder for this codec here";
  Status status = kErrNoEncodeDevice;
  for (const Backend* b : candidates(s->allowed, settings.codec)) {
    if (auto why = why_unusable(*b)) {
      error = *why;
      continue;
    }
    status = open_backend(s->context, *b, settings, error);
    if (status == kSuccess) break;
  }
  if (status != kSuccess) return fail(*s, status, error);
  s->initialized = true;
  s->init = p;
  s->config = *p.encode_config;
  // The copied record still points at the caller's configuration, which may be gone after this
  // call, so it is turned to the session's own copy.
  s->init.encode_config = &s->config;
  s->settings = settings;
  s->sending = av_frame_alloc();
  if (!s->sending) return fail(*s, kErrOutOfMemory, "out of memory");
  return kSuccess;
}

Status register_resource(EncoderHandle h, RegisterResource& p) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  if (p.version != kRegisterResourceVersion) return kErrInvalidVersion;
  if (p.resource_type != ResourceType::DirectX || !p.resource_to_register) return kErrInvalidPtr;
  if (p.buffer_format != BufferFormat::Nv12 || p.buffer_usage != BufferUsage::InputImage) return kErrUnsupportedParam;
  // The void* is read as a Texture*, so the caller has to have converted it from that type; the
  // dynamic_cast then rejects surfaces of other devices.
  auto* texture = dynamic_cast<host::HostTexture*>(static_cast<Texture*>(p.resource_to_register));
  if (!texture || texture->desc().format != TextureFormat::Nv12 || texture->desc().width != p.width ||
      texture->desc().height != p.height || p.sub_resource_index != 0) {
    return fail(*s, kErrInvalidParam, "the surface is not an NV12 surface of the host's memory of that size");
  }
  // Registering the same texture twice gives two independent handles.
  auto* r = new Registered{texture, false};
  s->registered.insert(r);
  p.registered_resource = r;
  return kSuccess;
}

Status unregister_resource(EncoderHandle h, void* registered) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  auto* r = static_cast<Registered*>(registered);
  // The entry leaves the set before it is deleted, so no lookup can find a handle whose object is
  // gone.
  if (!s->registered.erase(r)) return kErrResourceNotRegistered;
  delete r;
  return kSuccess;
}

Status create_bitstream(EncoderHandle h, CreateBitstreamBuffer& p) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  if (p.version != kCreateBitstreamBufferVersion) return kErrInvalidVersion;
  auto* b = new BitstreamBuffer;
  s->bitstreams.insert(b);
  p.bitstream_buffer = b;
  return kSuccess;
}

Status destroy_bitstream(EncoderHandle h, void* bitstream) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  auto* b = static_cast<BitstreamBuffer*>(bitstream);
  if (!s->bitstreams.erase(b)) return kErrInvalidPtr;
  // Destroying a locked buffer also frees its packet, so the pointer handed out by lock_bitstream
  // ends here.
  av_packet_free(&b->locked);
  delete b;
  return kSuccess;
}

Status map_input(EncoderHandle h, MapInputResource& p) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  if (p.version != kMapInputResourceVersion) return kErrInvalidVersion;
  auto* r = static_cast<Registered*>(p.registered_resource);
  if (!s->registered.count(r)) return kErrResourceNotRegistered;
  r->mapped = true;
  // The mapped handle is the registration itself, and encode_picture reads it back as such.
  // Mapping is a flag and not a count, so one unmap undoes several maps.
  p.mapped_resource = r;
  p.mapped_buffer_fmt = BufferFormat::Nv12;
  return kSuccess;
}

// May follow directly after encode_picture: an encoder that still needs the picture holds its own
// reference to the pixels.
Status unmap_input(EncoderHandle h, void* mapped) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  auto* r = static_cast<Registered*>(mapped);
  if (!s->registered.count(r) || !r->mapped) return kErrResourceNotMapped;
  r->mapped = false;
  return kSuccess;
}

// Everything the context has ready goes to the received queue.
Status collect(Session& s) {
  AVCodecContext* ctx = s.context.ctx;
  for (;;) {
    // Each round needs a new packet, because the queue takes over the one before.
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return fail(s, kErrOutOfMemory, "out of memory");
    const int rc = avcodec_receive_packet(ctx, pkt);
    // The first code means the encoder wants more pictures, the second that its stream has ended.
    // Neither is a failure, and no packet may have come out at all.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
      av_packet_free(&pkt);
      return kSuccess;
    }
    if (rc < 0) {
      av_packet_free(&pkt);
      return fail(s, kErrGeneric, failure_text("avcodec_receive_packet", s.context.backend->name, rc));
    }
    s.received.push_back(pkt);
  }
}

// Ends the context's stream: the pictures it still holds come out.
Status drain(Session& s) {
  // A context that had no picture holds none (and is ended when it is released).
  if (!s.context.ctx || s.context.ended || s.context.pictures == 0) return kSuccess;
  t_logged_error.clear();
  // A null frame is libavcodec's signal for the end of the stream.
  const int rc = avcodec_send_frame(s.context.ctx, nullptr);
  // Set even when sending failed, so the stream is not ended twice and the next picture opens a
  // new context.
  s.context.ended = true;
  if (rc < 0 && rc != AVERROR_EOF) {
    return fail(s, kErrGeneric, failure_text("avcodec_send_frame", s.context.backend->name, rc));
  }
  return collect(s);
}

// A new context of the same encoder: it starts with a key picture.
Status reopen(Session& s) {
  const Backend* b = s.context.backend;
  // The old context has to be emptied first: its packets then stand in the queue before those of
  // the new one, and open_backend would otherwise throw them away.
  if (const Status st = drain(s); st != kSuccess) return st;
  std::string error;
  const Status st = open_backend(s.context, *b, s.settings, error);
  if (st != kSuccess) return fail(s, st, error);
  // Cleared only on success; after a failure the next picture tries again.
  s.reopen = false;
  return kSuccess;
}

// The picture as the context takes it: the surface itself, a planar copy, or
// a hardware surface.
Status picture_for(Session& s, host::HostTexture& texture, AVFrame* out) {
  AVFrame* nv12 = texture.frame();
  const Family f = s.context.backend->family;
  int rc = 0;
  if (f == Family::X265 || f == Family::SvtAv1) {
    // Made once for the session, with the size of the surface that comes first.
    if (!s.planar) {
      s.planar = av_frame_alloc();
      if (!s.planar) return fail(s, kErrOutOfMemory, "out of memory");
      s.planar->format = AV_PIX_FMT_YUV420P;
      s.planar->width = nv12->width;
      s.planar->height = nv12->height;
      if ((rc = av_frame_get_buffer(s.planar, 0)) < 0) {
        av_frame_free(&s.planar);
        return fail(s, kErrOutOfMemory, failure_text("av_frame_get_buffer", s.context.backend->name, rc));
      }
    }
    // The encoder may still refer to the previous copy, which must not change under it.
    if ((rc = av_frame_make_writable(s.planar)) < 0) {
      return fail(s, kErrOutOfMemory, failure_text("av_frame_make_writable", s.context.backend->name, rc));
    }
    // The size stays the same and only the interleaved chroma is split into two planes, so the
    // simplest filter is enough.
    s.to_planar = sws_getCachedContext(s.to_planar, nv12->width, nv12->height, AV_PIX_FMT_NV12, nv12->width,
                                       nv12->height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!s.to_planar) return fail(s, kErrOutOfMemory, "sws_getCachedContext: out of memory");
    sws_scale(s.to_planar, nv12->data, nv12->linesize, 0, nv12->height, s.planar->data, s.planar->linesize);
    rc = av_frame_ref(out, s.planar);
  } else if (f == Family::Vaapi) {
    // Takes a free surface from the pool, then uploads the NV12 pixels into it.
    if ((rc = av_hwframe_get_buffer(s.context.hw_frames, out, 0)) >= 0) rc = av_hwframe_transfer_data(out, nv12, 0);
  } else {
    rc = av_frame_ref(out, nv12);
  }
  if (rc < 0) {
    // The frame is used again for the next picture and has to be empty by then.
    av_frame_unref(out);
    return fail(s, kErrGeneric, failure_text("picture", s.context.backend->name, rc));
  }
  return kSuccess;
}

// Checks the handles, opens a new context if one is due, sends the picture and collects what is
// ready. Packets go to the session's queue, not into the bitstream buffer named in the call, which
// only has to exist.
Status encode_picture(EncoderHandle h, PicParams& p) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  if (p.version != kPicParamsVersion) return kErrInvalidVersion;
  if (!s->initialized) return kErrEncoderNotInitialized;
  t_logged_error.clear();
  // An end-of-stream call needs neither surface nor buffer. A picture sent after it starts a new
  // context.
  if (p.encode_pic_flags & kPicFlagEos) return drain(*s);

  auto* r = static_cast<Registered*>(p.input_buffer);
  if (!s->registered.count(r) || !r->mapped) return kErrResourceNotMapped;
  if (!s->bitstreams.count(static_cast<BitstreamBuffer*>(p.output_bitstream))) return kErrInvalidPtr;
  if (p.input_width != s->settings.width || p.input_height != s->settings.height ||
      p.buffer_fmt != BufferFormat::Nv12 || p.picture_struct != PicStruct::Frame) {
    return fail(*s, kErrInvalidParam, "the picture does not match the session");
  }
  // IDR and plain intra requests are treated alike, because the encoders are opened with
  // forced-idr where they have that option.
  const bool key = (p.encode_pic_flags & (kPicFlagForceIdr | kPicFlagForceIntra)) != 0 ||
                   p.picture_type == PicType::Idr || p.picture_type == PicType::I;
  // The first picture of a context is a key picture anyway. Without this test, a key request on
  // the first picture would make libsvtav1 open twice.
  const bool fresh = s->context.ctx && s->context.pictures == 0 && !s->context.ended;
  // No context remains after a failed reopen, an ended one takes no more pictures, and a changed
  // configuration or an unheeded key request needs a fresh start.
  if (!s->context.ctx || s->context.ended || s->reopen ||
      (key && !fresh && !honours_key_requests(s->context.backend->family))) {
    if (const Status st = reopen(*s); st != kSuccess) return st;
  }
  AVFrame* in = s->sending;
  if (const Status st = picture_for(*s, *r->texture, in); st != kSuccess) return st;
  // libavcodec's time stamps are signed, so larger values stop at INT64_MAX. The stamp travels
  // with the picture and comes back from lock_bitstream.
  in->pts = static_cast<std::int64_t>(std::min<std::uint64_t>(p.input_time_stamp, INT64_MAX));
  in->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int rc = avcodec_send_frame(s->context.ctx, in);
  // The encoder has taken its own reference by now, and on failure the frame has to be emptied all
  // the same.
  av_frame_unref(in);
  if (rc < 0) return fail(*s, kErrGeneric, failure_text("avcodec_send_frame", s->context.backend->name, rc));
  ++s->context.pictures;
  // Emptying the encoder after each picture also means that the next send does not meet output
  // still waiting to be read.
  return collect(*s);
}

Status lock_bitstream(EncoderHandle h, LockBitstream& p) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  if (p.version != kLockBitstreamVersion) return kErrInvalidVersion;
  auto* b = static_cast<BitstreamBuffer*>(p.output_bitstream);
  if (!s->bitstreams.count(b)) return kErrInvalidPtr;
  // A second lock would overwrite the pointer to the first packet and lose it.
  if (b->locked) return kErrInvalidCall;
  p.bitstream_size_in_bytes = 0;
  p.bitstream_buffer_ptr = nullptr;
  p.output_time_stamp = 0;
  p.picture_type = PicType::P;
  // An empty queue is a success with size 0 and a null pointer, so callers have to look at the
  // size before they read.
  if (s->received.empty()) return kSuccess;
  // The packet passes from the queue to the buffer, and the pointer given out stays valid until
  // the buffer is unlocked or destroyed.
  b->locked = s->received.front();
  s->received.pop_front();
  p.bitstream_size_in_bytes = static_cast<std::uint32_t>(b->locked->size);
  p.bitstream_buffer_ptr = b->locked->data;
  // A packet without a time stamp carries a negative value, which is reported as 0.
  p.output_time_stamp = b->locked->pts >= 0 ? static_cast<std::uint64_t>(b->locked->pts) : 0;
  p.picture_type = (b->locked->flags & AV_PKT_FLAG_KEY) ? PicType::Idr : PicType::P;
  return kSuccess;
}

Status unlock_bitstream(EncoderHandle h, void* bitstream) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  auto* b = static_cast<BitstreamBuffer*>(bitstream);
  if (!s->bitstreams.count(b)) return kErrInvalidPtr;
  // Unlocking a buffer that holds no packet does nothing and succeeds.
  av_packet_free(&b->locked);
  return kSuccess;
}

// Takes over a new configuration without touching pictures already sent. The session's settings
// change only after all checks have passed.
Status reconfigure(EncoderHandle h, ReconfigureParams& p) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  if (p.version != kReconfigureParamsVersion) return kErrInvalidVersion;
  if (!s->initialized) return kErrEncoderNotInitialized;
  InitializeParams& next = p.re_init_encode_params;
  if (next.version != kInitializeParamsVersion) return kErrInvalidVersion;
  Settings settings;
  if (const Status st = settings_from(next, settings); st != kSuccess) {
    return fail(*s, st, "the configuration is not one this library can encode");
  }
  // The size is fixed at initialisation.
  if (!(settings.codec == s->settings.codec) || settings.width != s->settings.width ||
      settings.height != s->settings.height) {
    return fail(*s, kErrInvalidParam, "the codec and size cannot change");
  }
  // Has to be compared before the next line replaces the old settings.
  const bool only_rate = same_but_rate(settings, s->settings);
  s->settings = settings;
  s->config = *next.encode_config;
  s->init = next;
  s->init.encode_config = &s->config;
  // Going from 4 to 6 Mbit/s, for example, is written into a running libx264 context, while
  // libx265 gets a new context at the next picture. A reopen still pending from an earlier call
  // stays set in either case.
  if (p.reset_encoder || !only_rate || !s->context.ctx || !in_place_bitrate(s->context.backend->family)) {
    s->reopen = true;
  } else {
    // Taken by the encoder at its next picture.
    set_rate(s->context.ctx, s->context.backend->family, settings.rc);
  }
  return kSuccess;
}

Status destroy(EncoderHandle h) {
  Session* s = session_of(h);
  if (!s) return kErrInvalidPtr;
  delete s;
  return kSuccess;
}

// The pointer leads into the session and holds until the next failure or destroy. The text is
// empty when nothing has failed yet.
const char* last_error(EncoderHandle h) {
  Session* s = session_of(h);
  return s ? s->last_error.c_str() : nullptr;
}

// Null until initialize has opened an encoder; after that a constant string that outlives the
// session.
const char* backend_name(EncoderHandle h) {
  Session* s = session_of(h);
  return s && s->initialized && s->context.backend ? s->context.backend->name : nullptr;
}

Status fill_table(const std::vector<std::string>& allowed, FunctionTable& t) {
  if (t.version != kFunctionTableVersion) return kErrInvalidVersion;
  // The lambda keeps its own copy of the list, so the table goes on working after the module and
  // runtime it came from are gone.
  t.open_encode_session_ex = [allowed](OpenSessionParams& p, EncoderHandle* out) {
    return open_session(allowed, p, out);
  };
  t.get_encode_guid_count = [allowed](EncoderHandle h, std::uint32_t* count) { return guid_count(allowed, h, count); };
  t.get_encode_guids = [allowed](EncoderHandle h, Guid* list, std::uint32_t capacity, std::uint32_t* count) {
    return guids(allowed, h, list, capacity, count);
  };
  t.get_encode_preset_config_ex = preset_config;
  t.initialize_encoder = initialize;
  t.register_resource = register_resource;
  t.unregister_resource = unregister_resource;
  t.create_bitstream_buffer = create_bitstream;
  t.destroy_bitstream_buffer = destroy_bitstream;
  t.map_input_resource = map_input;
  t.unmap_input_resource = unmap_input;
  t.encode_picture = encode_picture;
  t.lock_bitstream = lock_bitstream;
  t.unlock_bitstream = unlock_bitstream;
  t.reconfigure_encoder = reconfigure;
  t.destroy_encoder = destroy;
  t.get_last_error_string = last_error;
  t.get_backend_name = backend_name;
  return kSuccess;
}

class LibavModule final : public EncodeModule {
 public:
  explicit LibavModule(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  Result<CreateInstance, std::string> create_instance_entry() override {
    return CreateInstance([allowed = allowed_](FunctionTable& t) { return fill_table(allowed, t); });
  }

 private:
  std::vector<std::string> allowed_;
};

class LibavRuntime final : public EncodeRuntime {
 public:
  explicit LibavRuntime(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  // The library name is ignored: libavcodec is linked into the program, so there is nothing to
  // load.
  Result<std::unique_ptr<EncodeModule>, std::string> load_library(std::string_view) override {
    return std::unique_ptr<EncodeModule>(std::make_unique<LibavModule>(allowed_));
  }

 private:
  std::vector<std::string> allowed_;  // empty: the whole chain
};

}  // namespace

EncodeRuntime& os_encode_runtime() {
  // Never destroyed: the capability probe's thread may still load through it
  // while the program exits.
  static auto* runtime = new LibavRuntime({});
  return *runtime;
}

// Gives the caller a runtime of its own, limited to these encoders in this order. An empty list
// means the whole chain, and the probe results are shared with the other runtimes.
std::unique_ptr<EncodeRuntime> libav_encode_runtime(std::vector<std::string> backends) {
  return std::make_unique<LibavRuntime>(std::move(backends));
}

std::vector<std::string> encode_backends(const Guid& codec) {
  std::vector<std::string> out;
  // Lists the names without testing whether any of them works here.
  for (const Backend* b : candidates({}, codec)) out.emplace_back(b->name);
  return out;
}

// Names the encoder a session without a list would try first among those that open here. The first
// call for a codec may be slow because of the probing.
std::optional<std::string> serving_backend(const Guid& codec) {
  for (const Backend* b : candidates({}, codec)) {
    if (opens_here(*b)) return std::string(b->name);
  }
  return std::nullopt;
}

void quiet_library_log() {
  // Installed before the library is silenced, so that failure texts can still quote its errors.
  install_log_hook();
  av_log_set_level(AV_LOG_QUIET);
  // libsvtav1 prints its banner at every open through a logger of its own,
  // whose level only its environment variable sets; a level the user chose stays.
  (void)::setenv(kSvtLogEnv, kSvtLogErrors, 0);
}

// No answer means that no obstacle was found, not that the encoder has been opened; an unknown
// name gets a reason as well.
std::optional<std::string> backend_unavailable(std::string_view name) {
  const Backend* b = find_backend(name);
  if (!b) return "not an encoder of this chain";
  return why_unusable(*b);
}

}  // namespace kestrune::platform::encoder
