// The capture encoder against raw libavcodec.
//
// 1080p BGRA frames (a moving pattern, made once) go through
// NvencEncoder::submit on libx264 at low latency and 20 Mbit/s, sending RTP
// to a socket on 127.0.0.1, and through plain sws_scale (BGRA to NV12,
// BT.601 limited, bilinear) followed by send_frame/receive_packet on a
// codec context opened with the same options and the same IDR pictures, in
// alternating rounds, timed by the wall clock (the encoders work on threads
// of their own). One iteration is one frame. Target: the encoder at least
// 95 % of the raw rate.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"
#include "platform/udp.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace kestrune;
namespace pe = platform::encoder;
using capture::encode::EncoderParams;
using capture::encode::NvencEncoder;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr std::uint32_t kKbps = 20000;
// Each frame takes 1920 * 1080 * 4 = 8,294,400 bytes, so the sixteen together hold about 127 MiB.
constexpr int kDistinctFrames = 16;
// 600 frames, ten seconds of video. The keyint=600 in the raw encoder's option string repeats this
// number by hand, so both have to change together.
constexpr std::uint32_t kIdrInterval = kFps * 10;

// The frames are built at the first call and kept for the process, so both benchmarks encode the
// same bytes.
const std::vector<Bytes>& frames() {
  static const std::vector<Bytes> made = [] {
    std::vector<Bytes> out;
    for (int f = 0; f < kDistinctFrames; ++f) {
      Bytes b(std::size_t{kWidth} * kHeight * 4);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          // Rows are packed without padding: x = 2, y = 1 starts at byte (1920 + 2) * 4 = 7688.
          std::uint8_t* p = b.data() + (std::size_t(y) * kWidth + x) * 4;
          // A square of 300 by 300 pixels that moves 40 to the right per frame; in the last frame,
          // f = 15, it covers x from 600 to 899 and is still inside the picture.
          const bool box = x >= f * 40 && x < f * 40 + 300 && y >= 200 && y < 500;
          // The cast keeps the low eight bits, so the gradient wraps: x = 1919 at f = 15 gives 239
          // + 45 = 284, stored as 28. The f * 3 changes the background as well from frame to
          // frame.
          p[0] = box ? 250 : static_cast<std::uint8_t>(x / 8 + f * 3);
          p[1] = box ? 250 : static_cast<std::uint8_t>(y / 4);
          p[2] = box ? 250 : static_cast<std::uint8_t>((x + y) / 16);
          p[3] = 255;
        }
      }
      out.push_back(std::move(b));
    }
    return out;
  }();
  return made;
}

// A socket on 127.0.0.1 the stream goes to (nobody reads it; the kernel drops what overflows).
std::uint16_t sink_port() {
  // Static, so the socket stays open and later rounds send to the same port.
  static std::unique_ptr<platform::UdpSocket> sink = [] {
    auto s = platform::open_udp(platform::IpFamily::V4);
    // Port 0 lets the kernel choose a free one, which is read back from the socket below.
    if (!s || !(*s)->bind({platform::IpAddress::loopback_v4(), 0})) return std::unique_ptr<platform::UdpSocket>();
    return std::move(s).value();
  }();
  if (!sink) return 0;
  auto local = sink->local_endpoint();
  // 0 stands for failure, which the caller turns into a skipped benchmark.
  return local ? local->port : 0;
}

void ours(benchmark::State& state) {
  const std::uint16_t port = sink_port();
  if (!port) return state.SkipWithError("no local socket");
  EncoderParams p;
  p.dest = "rtp://127.0.0.1:" + std::to_string(port);
  p.width = p.source_width = kWidth;
  p.height = p.source_height = kHeight;
  p.fps = kFps;
  p.bitrate_kbps = kKbps;
  p.low_latency = true;
  auto runtime = pe::libav_encode_runtime({"libx264"});
  capture::encode::EncoderDeps deps;
  // deps carries only a raw pointer. The runtime is declared before the encoder, so it is
  // destroyed after it.
  deps.runtime = runtime.get();
  deps.debug_log = [](std::string_view) {};
  auto e = NvencEncoder::create(p, pe::host_memory_device(), deps);
  if (!e) return state.SkipWithError(e.error().c_str());
  // Wrapped before the loop, so building the textures is not timed.
  std::vector<pe::ImageTexture> textures;
  for (const Bytes& f : frames()) textures.emplace_back(f, kWidth, kHeight);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // The picture index wraps after 16 frames while the second argument keeps counting.
    auto r = (*e)->submit(textures[i % textures.size()], i);
    if (!r) return state.SkipWithError(r.error().c_str());
    ++i;
  }
  state.SetLabel((*e)->backend_name());
}

void raw(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  // One test covers both failures, since ctx stays null when the codec is not found.
  if (!ctx) return state.SkipWithError("no libx264");
  ctx->width = kWidth;
  ctx->height = kHeight;
  // One tick is one frame, so the plain frame counter serves as pts.
  ctx->time_base = {1, kFps};
  ctx->framerate = {kFps, 1};
  ctx->sample_aspect_ratio = {1, 1};
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  ctx->max_b_frames = 0;
  ctx->refs = 1;
  ctx->gop_size = kIdrInterval;
  // Average and peak are both 20,000,000 bit/s. The buffer below holds 20,000,000 / 60 = 333,333
  // bits, one frame's share, which keeps single pictures from growing far past it.
  ctx->bit_rate = ctx->rc_max_rate = kKbps * 1000;
  ctx->rc_buffer_size = ctx->rc_initial_buffer_occupancy = kKbps * 1000 / kFps;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  av_dict_set(&opts, "profile", "high", 0);
  av_dict_set(&opts, "forced-idr", "1", 0);
  av_dict_set(&opts, "x264-params", "scenecut=0:keyint=600:cabac=1:rc-lookahead=0", 0);
  const int rc = avcodec_open2(ctx, codec, &opts);
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
  // not the open worked.
  av_dict_free(&opts);
  if (rc < 0) {
    avcodec_free_context(&ctx);
    return state.SkipWithError("open failed");
  }
  // Source and target sizes are equal, so only the pixel format changes.
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  // The 1 marks the source as full range and the 0 the output as limited; 1 << 16 is 1.0 in 16.16
  // fixed point, leaving contrast and saturation unchanged.
  sws_setColorspaceDetails(sws, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  std::uint64_t i = 0;
  for (auto _ : state) {
    const Bytes& src = frames()[i % kDistinctFrames];
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // buffer of its own before sws_scale writes to it.
    av_frame_make_writable(frame);
    const std::uint8_t* planes[4] = {src.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {kWidth * 4, 0, 0, 0};
    sws_scale(sws, planes, strides, 0, kHeight, frame->data, frame->linesize);
    frame->pts = static_cast<std::int64_t>(i);
    // The same IDR pictures as the encoder's: every interval and four in the first second.
    const bool idr = i % kIdrInterval == 0 || (i < kFps && i % (kFps / 4) == 0);
    frame->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(ctx, frame);
    // Takes whatever packets are ready; a nonzero result, normally that more input is needed, ends
    // the loop.
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      benchmark::DoNotOptimize(pkt->data);
      av_packet_unref(pkt);
    }
    ++i;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
}

}  // namespace

int main(int argc, char** argv) {
  pe::quiet_library_log();
  (void)frames();
  const auto medians =
      kestrune::bench::run_alternating(argc, argv, {{"NvencEncoder/libx264", ours}, {"raw/libx264", raw}}, 7, 1.0);
  // A benchmark without a result reads as 0, and the summary is then left out instead of dividing
  // by zero.
  auto at = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double o = at("NvencEncoder/libx264");
  const double r = at("raw/libx264");
  if (o > 0 && r > 0) {
    std::printf("\n1080p BGRA frames at low latency, 20 Mbit/s (median of the rounds):\n");
    // The medians are nanoseconds per frame, so the share of the raw rate is raw time over encoder
    // time: 3.8 ms against 4.0 ms gives 95.0 %.
    std::printf("  NvencEncoder::submit %6.1f frames/s (%.2f ms each), raw %6.1f frames/s: %.1f %% of raw "
                "(target >= 95 %%)\n",
                1e9 / o, o / 1e6, 1e9 / r, 100.0 * r / o);
  }
  return 0;
}
