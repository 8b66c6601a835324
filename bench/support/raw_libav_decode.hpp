#pragma once
// The decoding yardstick: plain send/receive on a libavcodec context opened
// as the viewer opens its own (low delay, slice threads). Include only in
// benchmark programs.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdint>

#include "common/bytes.hpp"

namespace kestrune::bench {

class RawLibavDecode {
 public:
  RawLibavDecode() = default;
  RawLibavDecode(const RawLibavDecode&) = delete;
  RawLibavDecode& operator=(const RawLibavDecode&) = delete;
  ~RawLibavDecode() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  bool open(const char* decoder) {
    const AVCodec* codec = avcodec_find_decoder_by_name(decoder);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx_ == nullptr) return false;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_type = FF_THREAD_SLICE;
    ctx_->thread_count = 0;
    ctx_->pkt_timebase = AVRational{1, 10'000'000};
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return false;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    return packet_ != nullptr && frame_ != nullptr;
  }

  // One unit in; each picture it gives to `on_frame`, which must not keep it.
  template <class F>
  void decode(const Bytes& unit, std::int64_t pts, F&& on_frame) {
    av_new_packet(packet_, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet_->data);
    packet_->pts = pts;
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      on_frame(*frame_);
      av_frame_unref(frame_);
    }
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace kestrune::bench
