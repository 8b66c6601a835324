/*
 * Turns a request into ffmpeg argument vectors by appending to a single list: device set-up,
 * capture input, filters, encoder, bitrate, GOP, preset, colour and RTP output. video_encode_args
 * drives that sequence, while the helpers above it each settle one part from the backend, the
 * capture kind and the flags. The encoder probe shares the device set-up but feeds a synthetic
 * picture instead of the screen. ffmpeg applies an option to the input or output named after it,
 * so the order of the appends is part of the meaning.
 */
#include "kestrune-core/pipeline/command.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace kestrune::core::pipeline {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Stands in for an output size of 0 when intra refresh counts macroblocks.
constexpr std::uint64_t kDefaultWidth = 1920;
constexpr std::uint64_t kDefaultHeight = 1080;
constexpr std::uint64_t kMacroblock = 16;
// Only a DRM device path names the device kmsgrab opens.
constexpr std::string_view kDriPrefix = "/dev/dri/";
// Port 9 (discard) of this machine: the AV1 probe's RTP output goes nowhere.
constexpr std::string_view kProbeRtpSink = "rtp://127.0.0.1:9";
constexpr std::string_view kProbeSource = "testsrc=size=320x240:rate=30";

template <class N>
std::string num(N n) {
  return std::to_string(n);
}

// Copies each view into an owned string, so views of temporaries only have to live until the call
// returns.
void add(ArgList& args, std::initializer_list<std::string_view> more) {
  for (std::string_view a : more) args.emplace_back(a);
}

// The pixel format for the hdr and yuv444 flags; `plain` is the 8-bit 4:2:0 one.
std::string_view pix_format(bool hdr, bool yuv444, std::string_view plain) {
  // The combined case has to come first: with both flags set, either single test would also match
  // and lose the depth or the chroma.
  if (hdr && yuv444) return "yuv444p10le";
  if (yuv444) return "yuv444p";
  if (hdr) return "p010le";
  return plain;
}

// These encoders read hardware surfaces, so frames in system memory need a hwupload filter in
// front of them. Both the capture filters and the probe depend on this.
bool uploads_frames(EncoderBackend b) { return b == EncoderBackend::Vaapi || b == EncoderBackend::Vulkan; }

// A region is grabbed at its own size, and video_filter scales it afterwards if the output size
// differs. Without a region the grab is made at the output size.
std::string capture_size(const VideoEncodeRequest& r) {
  if (r.region) return num(r.region->width) + "x" + num(r.region->height);
  return num(r.width) + "x" + num(r.height);
}

// ddagrab is a filter that produces frames, so the capture is a whole filter graph rather than an
// input with -i. Its frames start out on the GPU; each backend's branch decides whether they are
// mapped to the encoder's device or downloaded to system memory.
std::string ddagrab_graph(const VideoEncodeRequest& r) {
  const std::string w = num(r.width);
  const std::string h = num(r.height);
  std::string g = "ddagrab=output_idx=" + num(r.output_idx) + ":framerate=" + num(r.fps) + ":draw_mouse=1";
  switch (r.backend) {
    case EncoderBackend::Nvenc:
      if (r.gpu_scale) return g + ",hwmap=derive_device=cuda,scale_cuda=" + w + ":" + h + ":format=nv12";
      // This graph has no scaling step, so the encoder receives the size ddagrab delivers.
      return g + ",fps=" + num(r.fps);
    case EncoderBackend::Amf:
      return g + ",hwdownload,format=bgra,scale=" + w + ":" + h + ",format=" +
             std::string(pix_format(r.hdr, r.yuv444, "nv12"));
    case EncoderBackend::Qsv:
      return g + ",hwmap=derive_device=qsv,format=qsv,scale_qsv=w=" + w + ":h=" + h + ":format=nv12";
    default:
      return g + ",hwdownload,format=bgra,scale=" + w + ":" + h + ",format=" +
             std::string(pix_format(r.hdr, r.yuv444, "yuv420p"));
  }
}

// Pieces are joined by commas in the order the frames pass through them, so scaling in system
// memory has to be added before the upload. An empty result tells the caller to leave out -vf.
std::string video_filter(const VideoEncodeRequest& r) {
  std::string vf;
  const auto piece = [&vf](const std::string& p) {
    if (!vf.empty()) vf += ",";
    vf += p;
  };
  const bool region_grab = r.capture == CaptureKind::X11grab || r.capture == CaptureKind::Gdigrab;
  // A region of 800x600 with an output of 1280x720 adds "scale=1280:720"; equal sizes add nothing.
  if (region_grab && r.region && (r.region->width != r.width || r.region->height != r.height)) {
    piece("scale=" + num(r.width) + ":" + num(r.height));
  }
  if (r.capture != CaptureKind::Kmsgrab && uploads_frames(r.backend)) {
    piece("format=" + std::string(pix_format(r.hdr, r.yuv444, "nv12")) + ",hwupload");
  }
  if (r.capture == CaptureKind::Kmsgrab) {
    // kmsgrab delivers DRM frames that live on the GPU. VA-API maps them and scales there, while
    // the other branch downloads them before the software scaler can touch them.
    if (r.backend == EncoderBackend::Vaapi) {
      piece("hwmap=derive_device=vaapi,scale_vaapi=w=" + num(r.width) + ":h=" + num(r.height) + ":format=nv12");
    } else {
      piece("hwdownload,format=bgr0,scale=" + num(r.width) + ":" + num(r.height));
    }
  }
  return vf;
}

// Macroblocks to refresh per frame so that the whole picture is new after
// `frames` frames.
std::uint32_t refresh_macroblocks(std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
  std::uint64_t w = width;
  std::uint64_t h = height;
  // One missing dimension replaces both, so the count always comes from a consistent picture size.
  if (w == 0 || h == 0) {
    w = kDefaultWidth;
    h = kDefaultHeight;
  }
  // Both divisions round up, because a partly covered macroblock still needs refreshing. 1920x1080
  // gives 120 x 68 = 8160 blocks, and over 30 frames that is 272 per frame. `frames` must not be
  // 0; gop_args passes at least 1.
  const std::uint64_t blocks = ((w + kMacroblock - 1) / kMacroblock) * ((h + kMacroblock - 1) / kMacroblock);
  const std::uint64_t per_frame = (blocks + frames - 1) / frames;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(per_frame, 1, kMaxU32));
}

// Works out two intervals in frames: g is one second at low latency and two seconds otherwise, and
// h is half a second. At 60 fps with low latency g is 60 and h is 30; without it g is 120.
void gop_args(const VideoEncodeRequest& r, ArgList& args) {
  // The doubling is done in 64 bits and capped, so a huge frame rate cannot wrap round to a tiny
  // interval.
  const std::uint64_t doubled = std::min<std::uint64_t>(2ull * r.fps, kMaxU32);
  const std::uint32_t n = r.low_latency ? r.fps : static_cast<std::uint32_t>(doubled);
  // A frame rate of 0 or 1 still yields an interval of at least 1, here and for h, which is also
  // used as a divisor.
  const std::uint32_t g = std::max<std::uint32_t>(n, 1);
  const std::uint32_t h = std::max<std::uint32_t>(r.fps / 2, 1);
  const std::uint32_t s = std::min(h, g);

  std::uint32_t gop = g;
  ArgList extra;
  switch (r.gop_mode) {
    case GopMode::normal: break;
    case GopMode::short_gop: gop = s; break;
    case GopMode::intra_refresh:
      if (r.backend == EncoderBackend::Nvenc ||
          (r.backend == EncoderBackend::Software && r.codec == VideoCodec::H264)) {
        // These encoders take the length of the refresh cycle from -g, so it gets the half second
        // rather than the full interval.
        gop = h;
        add(extra, {"-intra-refresh", "1"});
      } else if (r.backend == EncoderBackend::Amf && r.codec == VideoCodec::H264) {
        gop = g;
        // This encoder wants macroblocks per frame instead of a cycle length, so the half second
        // is converted. Key frames stay at the full interval.
        extra = {"-intra_refresh_mb", num(refresh_macroblocks(r.width, r.height, h))};
      } else if (r.backend == EncoderBackend::Qsv && (r.codec == VideoCodec::H264 || r.codec == VideoCodec::Hevc)) {
        gop = g;
        // The cycle is given in frames through its own option, which leaves -g free to keep the
        // full interval.
        extra = {"-int_ref_type", "1", "-int_ref_cycle_size", num(h)};
      } else {
        // Pairs without a refresh option here use the short GOP, so a damaged picture is still
        // replaced after about half a second.
        gop = s;
      }
      break;
  }
  args.emplace_back("-g");
  args.push_back(num(gop));
  args.insert(args.end(), extra.begin(), extra.end());
}

// The options are largely private to each encoder, so a set must stay with its backend: ffmpeg can
// refuse to start on an option the chosen encoder does not know.
void preset_args(const VideoEncodeRequest& r, ArgList& args) {
  const bool ll = r.low_latency;
  switch (r.backend) {
    case EncoderBackend::Nvenc:
      if (ll) {
        add(args, {"-preset", "p1", "-tune", "ull", "-delay", "0", "-rc", "cbr", "-rc-lookahead", "0"});
      } else {
        add(args, {"-preset", "p5", "-tune", "ll", "-rc", "vbr", "-spatial-aq", "1"});
      }
      break;
    case EncoderBackend::Amf:
      if (ll) {
        add(args, {"-usage", "lowlatency", "-rc", "cbr"});
      } else {
        add(args, {"-usage", "transcoding"});
      }
      break;
    case EncoderBackend::Vaapi:
      if (ll) {
        add(args, {"-rc_mode", "CBR", "-bf", "0", "-async_depth", "1"});
      } else {
        add(args, {"-rc_mode", "VBR", "-bf", "0"});
      }
      break;
    case EncoderBackend::Qsv:
      if (ll) {
        add(args, {"-preset", "veryfast", "-low_power", "1"});
      } else {
        add(args, {"-preset", "medium"});
      }
      break;
    case EncoderBackend::VideoToolbox:
      add(args, {"-realtime", "1"});
      if (ll) add(args, {"-prio_speed", "1"});
      break;
    case EncoderBackend::Vulkan:
      add(args, {"-bf", "0"});
      if (ll) add(args, {"-async_depth", "1"});
      break;
    case EncoderBackend::MediaFoundation:
      add(args, {"-hw_encoding", "1"});
      if (ll) add(args, {"-rate_control", "cbr"});
      break;
    case EncoderBackend::Software:
      // SVT-AV1 takes numbered presets, while libx264 and libx265 take named ones, so the two
      // cannot share a line.
      if (r.codec == VideoCodec::Av1) {
        if (ll) {
          add(args, {"-preset", "8", "-svtav1-params", "lp=0:fast-decode=1"});
        } else {
          add(args, {"-preset", "6"});
        }
      } else {
        // zerolatency applies in both modes; low latency only trades compression for a faster
        // preset.
        add(args, {"-preset", ll ? "ultrafast" : "veryfast", "-tune", "zerolatency"});
      }
      break;
    case EncoderBackend::Rkmpp:
    case EncoderBackend::Auto:
    default: break;
  }
}

// x11grab takes the region's corner as "{display}+{x},{y}"; without it the
// grab starts at the screen's top left, whatever display the region is.
// An input that names its corner already keeps it.
std::string x11grab_input(const VideoEncodeRequest& r) {
  // Display ":0.0" with the offset 1920,0 becomes ":0.0+1920,0".
  if (!r.region || !r.region->offset || r.input.find('+') != std::string::npos) return r.input;
  return r.input + "+" + num(r.region->offset->x) + "," + num(r.region->offset->y);
}

// The profile of a 10-bit or 4:4:4 stream in the encoder's own words; empty
// for AV1. The software encoders name their 4:4:4 profiles themselves (the
// hardware names are unknown to them and fail the start).
std::string_view profile_name(EncoderBackend backend, VideoCodec codec, bool hdr, bool yuv444) {
  // Expects hdr or yuv444 to be set, as colour_args ensures. That is why "not 4:4:4" can be read
  // as 10-bit 4:2:0 below.
  const bool software = backend == EncoderBackend::Software;
  if (codec == VideoCodec::H264) {
    if (!yuv444) return "high10";
    return software ? "high444" : "high444p";
  }
  if (codec == VideoCodec::Hevc) {
    if (!yuv444) return "main10";
    if (!software) return "rext";
    return hdr ? "main444-10" : "main444-8";
  }
  return {};
}

void colour_args(const VideoEncodeRequest& r, ArgList& args) {
  bool hdr = r.hdr;
  bool yuv444 = r.yuv444;
  if (r.capture == CaptureKind::Ddagrab) {
    // These two take the duplication's GPU frames as the graph leaves them;
    // another profile or pixel format would not match those frames.
    if (r.backend == EncoderBackend::Qsv) return;
    // With both flags cleared neither branch below applies to Nvenc, so no profile or pixel format
    // is added.
    if (r.backend == EncoderBackend::Nvenc) hdr = yuv444 = false;
  }
  if (yuv444 || hdr) {
    if (const auto profile = profile_name(r.backend, r.codec, hdr, yuv444); !profile.empty()) {
      add(args, {"-profile:v", profile});
    }
    // The empty plain format is never returned here, since at least one flag is set.
    add(args, {"-pix_fmt", pix_format(hdr, yuv444, "")});
    // The 10-bit format alone does not mark a stream as HDR; these tags declare BT.2020 colour
    // with the PQ transfer curve.
    if (hdr) add(args, {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  } else if (r.backend == EncoderBackend::Software) {
    // Given RGB frames, libx264 can otherwise choose 4:4:4, which many hardware decoders do not
    // accept.
    add(args, {"-pix_fmt", "yuv420p"});
  }
}

}  // namespace

void hw_device_args(ArgList& args, EncoderBackend backend, std::optional<CaptureKind> capture,
                    std::string_view vaapi_device) {
  switch (backend) {
    case EncoderBackend::Vaapi:
      // An empty `capture` also differs from Kmsgrab, so the probe gets the device too. With
      // kmsgrab, hwmap derives the VA-API device from the captured frames.
      if (capture != CaptureKind::Kmsgrab) add(args, {"-vaapi_device", vaapi_device});
      break;
    case EncoderBackend::Qsv:
      if (capture == CaptureKind::Ddagrab) {
        // The QSV device is built on the D3D11 one, so captured frames can be mapped across.
        // Filters get the D3D11 device because ddagrab creates its frames there.
        add(args, {"-init_hw_device", "d3d11va=dx", "-init_hw_device", "qsv=qs@dx", "-filter_hw_device", "dx"});
      } else if (!capture) {
        // The probe has no capture to derive a device from, yet its hwupload needs one.
        add(args, {"-init_hw_device", "qsv=qs", "-filter_hw_device", "qs"});
      }
      break;
    case EncoderBackend::Vulkan:
      add(args, {"-init_hw_device", "vulkan=vk", "-filter_hw_device", "vk"});
      break;
    default: break;
  }
}

void capture_input_args(CaptureKind capture, const VideoEncodeRequest& r, ArgList& args) {
  switch (capture) {
    case CaptureKind::Kmsgrab:
      // The prefix alone is already longer than 8 bytes.
      if (r.input.starts_with(kDriPrefix)) {
        args.emplace_back("-device");
        args.push_back(r.input);
      }
      add(args, {"-f", "kmsgrab", "-framerate"});
      args.push_back(num(r.fps));
      // kmsgrab needs an input name on the command line but does not use it, so "-" only fills the
      // place.
      add(args, {"-i", "-"});
      break;
    case CaptureKind::Gdigrab:
      add(args, {"-f", "gdigrab", "-framerate"});
      args.push_back(num(r.fps));
      if (r.region && r.region->offset) {
        args.emplace_back("-offset_x");
        args.push_back(num(r.region->offset->x));
        args.emplace_back("-offset_y");
        args.push_back(num(r.region->offset->y));
      }
      args.emplace_back("-video_size");
      args.push_back(capture_size(r));
      add(args, {"-i", "desktop"});
      break;
    case CaptureKind::X11grab:
      add(args, {"-f", "x11grab", "-framerate"});
      args.push_back(num(r.fps));
      args.emplace_back("-video_size");
      args.push_back(capture_size(r));
      args.emplace_back("-i");
      args.push_back(x11grab_input(r));
      break;
    case CaptureKind::Ddagrab:
      args.emplace_back("-filter_complex");
      args.push_back(ddagrab_graph(r));
      break;
    case CaptureKind::AvFoundation:
      add(args, {"-f", "avfoundation", "-framerate"});
      args.push_back(num(r.fps));
      add(args, {"-capture_cursor", "1", "-i"});
      // avfoundation reads its input as "video:audio"; "none" keeps it from opening an audio
      // device.
      args.push_back(r.input + ":none");
      break;
  }
}

Command video_encode_args(const VideoEncodeRequest& r) {
  Command cmd;
  ArgList& args = cmd.args;
  add(args, {"-hide_banner", "-loglevel", "error"});
  hw_device_args(args, r.backend, r.capture, r.vaapi_device);
  capture_input_args(r.capture, r, args);
  if (const std::string vf = video_filter(r); !vf.empty()) {
    args.emplace_back("-vf");
    args.push_back(vf);
  }
  // A pair without an encoder of its own falls back to software H.264.
  const auto fallback = encoder_name(EncoderBackend::Software, VideoCodec::H264);
  args.emplace_back("-c:v");
  // The fallback is dereferenced without a check, so the H.264 entry of the Software row in the
  // encoder table must never be empty.
  args.emplace_back(encoder_name(r.backend, r.codec).value_or(*fallback));
  args.emplace_back("-b:v");
  args.push_back(num(r.bitrate_kbps) + "k");
  gop_args(r, args);
  preset_args(r, args);
  colour_args(r, args);
  // dump_extra repeats the codec's parameter sets in the stream, so a viewer that joins late can
  // start decoding. Payload type 96 keeps video apart from audio, which uses 97.
  add(args, {"-bsf:v", "dump_extra", "-f", "rtp", "-payload_type", "96"});
  args.push_back(r.dest);
  return cmd;
}

std::optional<Command> encoder_probe_args(EncoderBackend backend, VideoCodec codec, std::string_view vaapi_device) {
  const auto encoder = encoder_name(backend, codec);
  if (!encoder) return std::nullopt;
  Command cmd;
  ArgList& args = cmd.args;
  add(args, {"-hide_banner", "-loglevel", "error"});
  hw_device_args(args, backend, std::nullopt, vaapi_device);
  add(args, {"-f", "lavfi", "-i", kProbeSource, "-frames:v", "1"});
  if (uploads_frames(backend)) {
    add(args, {"-vf", "format=nv12,hwupload"});
  } else if (backend == EncoderBackend::Qsv) {
    // Asks for four surfaces beyond the default pool, since the encoder can hold on to some while
    // the filter needs others.
    add(args, {"-vf", "format=nv12,hwupload=extra_hw_frames=4"});
  }
  add(args, {"-c:v", *encoder});
  if (codec == VideoCodec::Av1) {
    if (backend == EncoderBackend::Software) add(args, {"-preset", "8", "-svtav1-params", "lp=0:fast-decode=1"});
    // The RTP muxer is part of the test: an AV1 that cannot be sent is no use.
    add(args, {"-f", "rtp", kProbeRtpSink, "-frames:v", "1"});
  }
  // For AV1 this is a second output after the RTP one, and the "-frames:v 1" written behind the
  // RTP address limits this output.
  add(args, {"-f", "null", "-"});
  return cmd;
}

void audio_rtp_args(ArgList& args, std::string_view dest, std::uint8_t channels) {
  args.emplace_back("-ac");
  args.push_back(num(static_cast<unsigned>(channels)));
  // libopus needs mapping family 1 for surround sound, with the layout spelled out; stereo works
  // with the defaults. Six channels give 5.1 at 256000 bit/s, eight give 7.1 at 450000.
  if (channels != 2) add(args, {"-mapping_family", "1", "-channel_layout", channels == 8 ? "7.1" : "5.1"});
  const char* bitrate = channels == 2 ? "128000" : channels == 8 ? "450000" : "256000";
  add(args, {"-ar", "48000", "-c:a", "libopus", "-b:a", bitrate, "-application", "lowdelay", "-frame_duration", "10",
             "-flush_packets", "1", "-max_delay", "0", "-f", "rtp", "-payload_type", "97", dest});
}

// Keeps the wanted codec if the build lists the family's encoder for it, and otherwise takes the
// first listed of H.264, HEVC and AV1. With Nvenc, AV1 wanted and only "h264_nvenc" listed, the
// answer is H.264. H.264 is also returned when nothing matches, so the result does not prove that
// an encoder exists.
VideoCodec codec_from_listing(EncoderBackend backend, VideoCodec wanted, std::string_view listing) {
  if (backend == EncoderBackend::Auto) return VideoCodec::H264;
  const auto listed = [&](VideoCodec c) {
    const auto name = encoder_name(backend, c);
    return name && listing.find(*name) != std::string_view::npos;
  };
  if (listed(wanted)) return wanted;
  for (VideoCodec c : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
    if (listed(c)) return c;
  }
  return VideoCodec::H264;
}

}  // namespace kestrune::core::pipeline
