// The display frame loop at 1080p30 on a private Xvfb with the software
// encoder at low latency, while a client keeps changing the screen.
//
// Ours: a whole capture run (pipeline start, supervisor, frame loop) for
// 10 s, timed from the start of its frame loop to the end of the stop. The
// frames it emitted are counted where they arrive (the RTP packets that end
// a frame, on a local socket); the pacing waits are counted and timed by a
// sleeper around the system's. The loop's work per frame is the run's time
// less its waits, over the frames it emitted; the schedule's ticks in the
// run, less those that waited, are the late ones. Raw: the same stages by
// hand, one frame after the other: XShmGetImage of the screen, sws_scale
// BGRA to NV12 (BT.601 limited), libx264 with the same options. Target: our
// per-frame work at most the raw sum / 0.90 (at least 90 % of the raw rate).
//
// Figures from a shared machine are indicative only.

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/support/reporters.hpp"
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
constexpr auto kInterval = std::chrono::nanoseconds(1'000'000'000 / kFps);
constexpr int kRawFrames = 150;
constexpr auto kDrainIdle = std::chrono::milliseconds(300);

// The pacing waits: how many there were and how long they lasted. The loop
// asks for one only when its tick is not yet due.
class TimingSleeper final : public platform::Sleeper {
 public:
  void sleep_until(platform::MonoTime deadline) override {
    const auto before = Clock::now();
    platform::sleep_until(deadline);
    const auto slept = Clock::now() - before;
    std::scoped_lock lock(mu_);
    waits_ += 1;
    slept_ += slept;
  }
  std::uint64_t waits() const {
    std::scoped_lock lock(mu_);
    return waits_;
  }
  Clock::duration slept() const {
    std::scoped_lock lock(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;  // guards the two below
  std::uint64_t waits_ = 0;
  Clock::duration slept_{};
};

// Counts the frames that reach the socket: each ends with the RTP marker bit.
// Sequence gaps tell packets lost on the way, which would hide frames.
class FrameCounter {
 public:
  explicit FrameCounter(std::unique_ptr<platform::UdpSocket> socket) : socket_(std::move(socket)) {
    (void)socket_->set_recv_buffer(8 << 20);
    (void)socket_->set_recv_timeout(std::chrono::microseconds(50'000));
    thread_ = std::thread([this] { run(); });
  }
  ~FrameCounter() { stop(); }
  // Waits until nothing came for a while, then stops reading.
  void drain_and_stop() {
    while (Clock::now() - last_packet() < kDrainIdle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop();
  }
  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t lost() const { return lost_.load(); }

 private:
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point last_packet() const {
    std::scoped_lock lock(mu_);
    return last_;
  }
  void run() {
    std::uint8_t buf[2048];
    std::optional<std::uint16_t> expected;
    while (!done_) {
      auto got = socket_->recv_from(buf);
      if (!got || got->size < 12) continue;
      {
        std::scoped_lock lock(mu_);
        last_ = Clock::now();
      }
      const auto seq = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
      if (expected && seq != *expected) lost_ += static_cast<std::uint16_t>(seq - *expected);
      expected = static_cast<std::uint16_t>(seq + 1);
      if ((buf[1] & 0x80) != 0) frames_ += 1;
    }
  }

  std::unique_ptr<platform::UdpSocket> socket_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> lost_{0};
  mutable std::mutex mu_;  // guards last_
  Clock::time_point last_ = Clock::now();
  std::thread thread_;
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
  // As the encoder sets it: High with the 8x8 transform ultrafast turns off.
  av_dict_set(&opts, "x264-params", "scenecut=0:8x8dct=1:keyint=300:cabac=1:rc-lookahead=0", 0);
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
  FrameCounter counter(std::move(sink).value());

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
  std::mutex loop_mu;  // guards loop_start
  std::optional<Clock::time_point> loop_start;
  capture::PipelineDeps deps;
  deps.capture.displays = displays.get();
  deps.capture.sleeper = &sleeper;
  deps.encoder.runtime = runtime.get();
  deps.encoder.debug_log = [](std::string_view) {};
  deps.thread = &thread;
  deps.after_build = [&] {
    std::scoped_lock lock(loop_mu);
    if (!loop_start) loop_start = Clock::now();
  };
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
  const std::uint32_t encode_us = handle->encode_us();
  handle->stop();
  const auto run_end = Clock::now();
  counter.drain_and_stop();
  Clock::duration run{};
  {
    std::scoped_lock lock(loop_mu);
    if (loop_start) run = run_end - *loop_start;
  }
  const std::uint64_t frames = counter.frames();
  const std::uint64_t waits = sleeper.waits();
  const auto busy = run - sleeper.slept();
  // The schedule's ticks in the run: one at its start, then one an interval later each.
  const auto scheduled = static_cast<std::uint64_t>(run / kInterval) + 1;
  const std::uint64_t late = scheduled > waits ? scheduled - waits : 0;
  // The same stages by hand while the same client keeps the server as busy.
  const double raw = raw_ns_per_frame(*reader);
  moving = false;
  mover.join();

  const double ours = frames > 0 ? std::chrono::duration<double, std::nano>(busy).count() / static_cast<double>(frames) : 0;
  const double run_s = std::chrono::duration<double>(run).count();
  std::printf("1080p30 capture run, libx264 at low latency (a shared machine: indicative only):\n");
  std::printf("  the run                %8.2f s from the frame loop's start to the stop's end\n", run_s);
  std::printf("  frames emitted         %8llu (%.1f per second; %llu RTP packets lost on the way)\n",
              static_cast<unsigned long long>(frames), run_s > 0 ? static_cast<double>(frames) / run_s : 0.0,
              static_cast<unsigned long long>(counter.lost()));
  std::printf("  ticks of the schedule  %8llu (%llu waited for their time, %llu late)\n",
              static_cast<unsigned long long>(scheduled), static_cast<unsigned long long>(waits),
              static_cast<unsigned long long>(late));
  std::printf("  time in pacing waits   %8.2f s\n", std::chrono::duration<double>(sleeper.slept()).count());
  std::printf("  loop work per frame    %8.2f ms (the run less its waits, over the frames; encode_us %u)\n",
              ours / 1e6, encode_us);
  std::printf("  raw stages per frame   %8.2f ms (XShmGetImage + sws_scale + libx264)\n", raw / 1e6);
  bench::print_ratios({{"capture run vs raw stages, per frame", "raw", "ours", 0.90}},
                      {{"raw", raw}, {"ours", ours}});
  return 0;
}
