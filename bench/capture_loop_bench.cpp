// The display frame loop at 1080p30 on a private Xvfb with the software
// encoder at low latency, while a client keeps changing the screen.
//
// Ours: a whole capture run (pipeline start, supervisor, frame loop) for
// 10 s. A sleeper around the system's measures the work of every tick
// (from the end of one pacing wait to the start of the next: grab,
// conversion, encode and send) and counts the ticks that found their
// deadline already past (late ticks). Raw: the same stages by hand, one
// frame after the other: XShmGetImage of the screen, sws_scale BGRA to NV12
// (BT.601 limited), libx264 with the same options. Target: our per-frame
// work at most the raw sum / 0.90 (at least 90 % of the raw rate).
//
// Figures from a shared machine are indicative only.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-capture/capture/pipeline.hpp"
#include "platform/encoder.hpp"
#include "platform/sim/capture_window.hpp"
#include "platform/udp.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr std::uint32_t kKbps = 20000;
constexpr auto kRunFor = std::chrono::seconds(10);
constexpr int kRawFrames = 150;

// Measures the work between pacing waits and the waits whose deadline had passed.
class TimingSleeper final : public platform::Sleeper {
 public:
  void sleep_until(platform::MonoTime deadline) override {
    const auto now = Clock::now();
    {
      std::scoped_lock lock(mu_);
      if (last_return_) {
        work_ += now - *last_return_;
        // Deadlines a whole number of intervals apart: the ticks between never waited.
        const auto gap = deadline - last_deadline_;
        const auto skipped = gap / std::chrono::nanoseconds(1'000'000'000 / kFps) - 1;
        if (skipped > 0 && skipped < 100) late_ += static_cast<std::uint64_t>(skipped);
        ticks_ += 1 + static_cast<std::uint64_t>(std::max<std::int64_t>(0, skipped));
      }
      last_deadline_ = deadline;
    }
    platform::sleep_until(deadline);
    std::scoped_lock lock(mu_);
    last_return_ = Clock::now();
  }
  double work_ns_per_tick() const {
    std::scoped_lock lock(mu_);
    return ticks_ ? std::chrono::duration<double, std::nano>(work_).count() / static_cast<double>(ticks_) : 0;
  }
  std::uint64_t ticks() const {
    std::scoped_lock lock(mu_);
    return ticks_;
  }
  std::uint64_t late() const {
    std::scoped_lock lock(mu_);
    return late_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::optional<Clock::time_point> last_return_;
  platform::MonoTime last_deadline_{};
  Clock::duration work_{};
  std::uint64_t ticks_ = 0;
  std::uint64_t late_ = 0;
};

double raw_ns_per_frame(testing::XClient::ShmReader& reader) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) return 0;
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->time_base = {1, kFps};
  ctx->framerate = {kFps, 1};
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  ctx->max_b_frames = 0;
  ctx->refs = 1;
  ctx->gop_size = kFps * 10;
  ctx->bit_rate = ctx->rc_max_rate = kKbps * 1000;
  ctx->rc_buffer_size = ctx->rc_initial_buffer_occupancy = kKbps * 1000 / kFps;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  av_dict_set(&opts, "profile", "high", 0);
  av_dict_set(&opts, "forced-idr", "1", 0);
  av_dict_set(&opts, "x264-params", "scenecut=0:keyint=300:cabac=1:rc-lookahead=0", 0);
  const int rc = avcodec_open2(ctx, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    avcodec_free_context(&ctx);
    return 0;
  }
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(sws, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  Clock::duration spent{};
  for (int i = 0; i < kRawFrames; ++i) {
    const auto start = Clock::now();
    reader.read();
    av_frame_make_writable(frame);
    const std::uint8_t* planes[4] = {reader.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {kWidth * 4, 0, 0, 0};
    sws_scale(sws, planes, strides, 0, kHeight, frame->data, frame->linesize);
    frame->pts = i;
    frame->pict_type = (i % (kFps * 10) == 0 || (i < kFps && i % (kFps / 4) == 0)) ? AV_PICTURE_TYPE_I
                                                                                    : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
    spent += Clock::now() - start;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
  return std::chrono::duration<double, std::nano>(spent).count() / kRawFrames;
}

}  // namespace

int main() {
  platform::encoder::quiet_library_log();
  auto server = testing::Xvfb::start({.width = kWidth, .height = kHeight});
  if (!server) {
    std::printf("capture_loop_bench: skipped, %s\n", server.error().c_str());
    return 0;
  }
  auto client = testing::XClient::connect((*server)->display_name());
  auto reader = client ? client->shm_reader(0, 0, kWidth, kHeight) : nullptr;
  if (!reader) {
    std::printf("capture_loop_bench: skipped, MIT-SHM is not available\n");
    return 0;
  }
  auto sink = platform::open_udp(platform::IpFamily::V4);
  if (!sink || !(*sink)->bind({platform::IpAddress::loopback_v4(), 0})) {
    std::printf("capture_loop_bench: skipped, no local socket\n");
    return 0;
  }
  const auto port = (*sink)->local_endpoint()->port;

  // A square crossing the screen, redrawn as fast as the server takes it.
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    auto c = testing::XClient::connect((*server)->display_name());
    int x = 0;
    while (c && moving) {
      c->fill_rect(0, 300, kWidth, 300, 0x203040);
      c->fill_rect(x % (kWidth - 300), 300, 300, 300, 0xF0F0F0);
      c->sync();
      x += 13;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  auto displays = platform::capture::x11_display_system((*server)->display_name());
  auto runtime = platform::encoder::libav_encode_runtime({"libx264"});
  TimingSleeper sleeper;
  platform::sim::SimCaptureThreadSystem thread;
  capture::PipelineDeps deps;
  deps.capture.displays = displays.get();
  deps.capture.sleeper = &sleeper;
  deps.encoder.runtime = runtime.get();
  deps.encoder.debug_log = [](std::string_view) {};
  deps.thread = &thread;
  capture::CaptureConfig config;
  config.dest = "rtp://127.0.0.1:" + std::to_string(port);
  config.fps = kFps;
  config.bitrate_kbps = kKbps;
  config.low_latency = true;
  auto handle = capture::handlers::capture_init_timeout(config, deps);
  if (!handle) {
    moving = false;
    mover.join();
    std::printf("capture_loop_bench: skipped, %s\n", handle.error().c_str());
    return 0;
  }
  std::this_thread::sleep_for(kRunFor);
  const double ours = sleeper.work_ns_per_tick();
  const std::uint64_t ticks = sleeper.ticks();
  const std::uint64_t late = sleeper.late();
  const std::uint32_t encode_us = handle->encode_us();
  handle->stop();
  // The same stages by hand while the same client keeps the server as busy.
  const double raw = raw_ns_per_frame(*reader);
  moving = false;
  mover.join();

  std::printf("1080p30 capture run, libx264 at low latency, 10 s (a shared machine: indicative only):\n");
  std::printf("  loop work per frame   %8.2f ms (grab, conversion, encode, send; %llu ticks, encode_us %u)\n",
              ours / 1e6, static_cast<unsigned long long>(ticks), encode_us);
  std::printf("  raw stages per frame  %8.2f ms (XShmGetImage + sws_scale + libx264)\n", raw / 1e6);
  if (ours > 0 && raw > 0) {
    std::printf("  ours at %.1f %% of the raw rate (target >= 90 %%)\n", 100.0 * raw / ours);
  }
  std::printf("  late ticks in 10 s    %llu\n", static_cast<unsigned long long>(late));
  return 0;
}
