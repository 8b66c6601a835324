/*
 * Sets up a libavcodec encoder from the options found in an ffmpeg argument list and feeds it
 * pictures one at a time. host_encoder_settings cuts out the part between the encoder's name and
 * the packaging, and open turns those pairs into a dictionary and an opened context. For each
 * picture, load converts into the single frame that State holds, and encode sends that frame with
 * the next timestamp and gathers the packets. encode sends whatever the frame holds, so load has
 * to come before it; a second encode without a load sends the same picture again.
 */
#include "tools/e2e/codec/host_encoder.hpp"

#include "kestrune-core/pipeline/command.hpp"
#include "kestrune-core/pipeline/types.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kestrune::tools::e2e {
namespace {

namespace pipeline = core::pipeline;

// Where the command line's encoder options end: the packaging for RTP follows.
constexpr std::string_view kPackagingStart = "-bsf:v";
// ffmpeg's own default for every encoder it opens.
constexpr std::pair<const char*, const char*> kThreadsOption{"threads", "auto"};

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

Result<EncoderSettings, std::string> host_encoder_settings(const StreamShape& shape) {
  pipeline::VideoEncodeRequest r;
  r.input = ":0";
  r.dest = "rtp://127.0.0.1:9";
  r.width = shape.width;
  r.height = shape.height;
  r.fps = shape.fps;
  r.bitrate_kbps = shape.bitrate_kbps;
  r.low_latency = shape.low_latency;
  r.codec = pipeline::VideoCodec::H264;
  r.gop_mode = pipeline::GopMode::normal;
  r.capture = pipeline::CaptureKind::X11grab;
  r.backend = pipeline::EncoderBackend::Software;
  const pipeline::ArgList args = pipeline::video_encode_args(r).args;

  std::size_t i = 0;
  while (i < args.size() && args[i] != "-c:v") ++i;
  // Catches a missing "-c:v" as well as one that is the last item and so has no name after it.
  if (i + 1 >= args.size()) return err(std::string("the host's command line names no encoder"));
  EncoderSettings s;
  s.encoder = args[i + 1];
  s.arguments = "-c:v " + s.encoder;
  // Reads strict name and value pairs. An option without a value would shift every later pair, so
  // an item in a name's place that does not start with '-' is an error; values may start with one.
  for (i += 2; i < args.size() && args[i] != kPackagingStart; i += 2) {
    const std::string& name = args[i];
    if (name.size() < 2 || name[0] != '-' || i + 1 >= args.size()) {
      return err("the host's command line has an option the yardstick cannot read: " + name);
    }
    const std::string& value = args[i + 1];
    s.arguments += " " + name + " " + value;
    std::string key = name.substr(1);
    // The stream suffix belongs to the command line, not to the library's option names: "-b:v"
    // becomes "b:v" and then "b".
    if (key.ends_with(":v")) key.resize(key.size() - 2);
    // Kept out of the options because open needs it as a format of its own, for the context, the
    // frame and the colour conversion.
    if (key == "pix_fmt") {
      s.pix_fmt = value;
    } else {
      s.options.emplace_back(key, value);
    }
  }
  if (s.pix_fmt.empty()) return err(std::string("the host's command line sets no pixel format"));
  return s;
}

// Owns the library objects. The free functions accept null, so open can return early at any step
// and a half-filled State is still released properly.
struct HostEncoder::State {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  std::int64_t pts = 0;
  ~State() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

Result<std::unique_ptr<HostEncoder>, std::string> HostEncoder::open(const EncoderSettings& settings,
                                                                    const StreamShape& shape) {
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder.c_str());
  if (!codec) return err("this libavcodec has no encoder " + settings.encoder);
  const AVPixelFormat pix_fmt = av_get_pix_fmt(settings.pix_fmt.c_str());
  if (pix_fmt == AV_PIX_FMT_NONE) return err("unknown pixel format " + settings.pix_fmt);
  // As the host's "-loglevel error": the library reports failures only.
  av_log_set_level(AV_LOG_ERROR);
  auto s = std::make_unique<State>();
  s->ctx = avcodec_alloc_context3(codec);
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (!s->ctx || !s->frame || !s->packet) return err(std::string("out of memory"));
  s->ctx->width = static_cast<int>(shape.width);
  s->ctx->height = static_cast<int>(shape.height);
  s->ctx->pix_fmt = pix_fmt;
  // One tick is one frame, which is why encode can simply count: at 60 fps, pts 60 is one second
  // in.
  s->ctx->time_base = AVRational{1, static_cast<int>(shape.fps)};
  s->ctx->framerate = AVRational{static_cast<int>(shape.fps), 1};
  s->ctx->sample_aspect_ratio = AVRational{1, 1};

  AVDictionary* opts = nullptr;
  // Set before the settings' own options, so that a "threads" entry among them replaces this one.
  av_dict_set(&opts, kThreadsOption.first, kThreadsOption.second, 0);
  for (const auto& [key, value] : settings.options) av_dict_set(&opts, key.c_str(), value.c_str(), 0);
  // Takes the options it knows out of the dictionary and leaves the rest there. The leftover names
  // are copied before the dictionary is freed, and both errors are returned only after that, so no
  // path leaks it. A leftover is an error because the encoder would otherwise run with other
  // settings than the command line's.
  const int opened = avcodec_open2(s->ctx, codec, &opts);
  std::string unused;
  for (const AVDictionaryEntry* e = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX); e;
       e = av_dict_get(opts, "", e, AV_DICT_IGNORE_SUFFIX)) {
    unused += std::string(unused.empty() ? "" : ", ") + e->key;
  }
  av_dict_free(&opts);
  if (opened < 0) return err("avcodec_open2(" + settings.encoder + "): " + av_text(opened));
  if (!unused.empty()) return err(settings.encoder + " does not take the options " + unused);

  // av_frame_get_buffer works out the planes from the format and size, so these have to be set
  // first.
  s->frame->format = pix_fmt;
  s->frame->width = s->ctx->width;
  s->frame->height = s->ctx->height;
  if (const int got = av_frame_get_buffer(s->frame, 0); got < 0) return err("av_frame_get_buffer: " + av_text(got));
  // Input and output have the same size, so only the pixel format changes.
  s->sws = sws_getContext(s->ctx->width, s->ctx->height, AV_PIX_FMT_BGR0, s->ctx->width, s->ctx->height, pix_fmt,
                          SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!s->sws) return err(std::string("no colour conversion from BGRX to ") + settings.pix_fmt);
  return std::unique_ptr<HostEncoder>(new HostEncoder(std::move(s)));
}

HostEncoder::HostEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
HostEncoder::~HostEncoder() = default;

Result<void, std::string> HostEncoder::load(PixelView picture) {
  State& s = *state_;
  // The conversion context was built for exactly this size and would read past the end of a
  // smaller picture.
  if (picture.width != s.ctx->width || picture.height != s.ctx->height) {
    return err(std::string("the picture is not of the stream's size"));
  }
  // The encoder may still hold a reference to the frame's buffer from an earlier send. In that
  // case the frame gets a new buffer, so the picture being encoded is not overwritten.
  if (const int w = av_frame_make_writable(s.frame); w < 0) return err("av_frame_make_writable: " + av_text(w));
  const std::uint8_t* planes[1] = {picture.data};
  const int strides[1] = {static_cast<int>(picture.stride)};
  sws_scale(s.sws, planes, strides, 0, picture.height, s.frame->data, s.frame->linesize);
  return {};
}

Result<Bytes, std::string> HostEncoder::encode() {
  State& s = *state_;
  // Rises with every call, starting at 0, even if the send then fails.
  s.frame->pts = s.pts++;
  if (const int sent = avcodec_send_frame(s.ctx, s.frame); sent < 0) return err("avcodec_send_frame: " + av_text(sent));
  Bytes out;
  for (;;) {
    const int got = avcodec_receive_packet(s.ctx, s.packet);
    // The encoder has nothing more to give until it gets another frame. One send may yield no
    // packet, one or several; they are joined in the order they come.
    if (got == AVERROR(EAGAIN)) break;
    if (got < 0) return err("avcodec_receive_packet: " + av_text(got));
    // Copied first, since the unref below lets go of the packet's data.
    out.insert(out.end(), s.packet->data, s.packet->data + s.packet->size);
    av_packet_unref(s.packet);
  }
  return out;
}

}  // namespace kestrune::tools::e2e
