// One frame through the encoder: conversion, map, picture flags, encode,
// lock, dump and send, unlock, unmap.

#include <algorithm>

#include "kestrune-capture/encode/nvenc_encoder.hpp"

namespace kestrune::capture::encode {

namespace pe = platform::encoder;

namespace {

constexpr std::uint32_t kIdrFlags = pe::kPicFlagForceIdr | pe::kPicFlagOutputSpsPps;
constexpr unsigned kRtpClockRate = 90000;

}  // namespace

// Decides from the picture counter whether a picture is an IDR with its parameter sets. With fps
// 60 and idr_interval 120, counters 0, 15, 30 and 45 qualify, then 120, 240 and so on. The max
// calls keep the divisors at 1 or more: an interval of 0 makes every picture an IDR, and fps 3
// does so for the first three.
std::uint32_t picture_flags(bool force_idr, std::uint64_t c, std::uint32_t fps, std::uint32_t idr_interval) {
  if (force_idr) return kIdrFlags;
  if (c % std::max<std::uint32_t>(1, idr_interval) == 0) return kIdrFlags;
  // Repeated IDR pictures during the first second, so a receiver that joins late starts soon.
  if (c < fps && c % std::max<std::uint32_t>(1, fps / 4) == 0) return kIdrFlags;
  return 0;
}

// Computes from the whole index instead of adding a rounded step, so rounding does not build up:
// at 7 fps frame 7 gives 90000, where seven steps of 12857 would give 89999. The 128-bit product
// cannot overflow, and the final cast wraps modulo 2^32 as RTP timestamps do.
std::uint32_t rtp_timestamp(std::uint64_t frame_index, std::uint32_t fps) {
  const unsigned __int128 ticks =
      static_cast<unsigned __int128>(frame_index) * kRtpClockRate / std::max<std::uint32_t>(1, fps);
  return static_cast<std::uint32_t>(ticks);
}

Result<void, std::string> NvencEncoder::submit(pe::Texture& frame, std::uint64_t frame_index) {
  if (closed_) return err(std::string(kSubmitAfterClose));
  // The conversion writes the encoder's input surface, so it comes before the map. A failure here
  // leaves nothing to undo and does not advance frame_counter_.
  KR_TRY_VOID(vp::convert(vp_, bridge_ ? &*bridge_ : nullptr, device_.context.get(), frame));

  const pe::FunctionTable& table = *library_.table;
  const pe::EncoderHandle encoder = session_.encoder;
  if (!table.map_input_resource) return err(nvenc::missing(nvenc::kMapInputResource, true));
  // Checked before mapping, so that a surface is not mapped without a way to unmap it.
  if (!table.unmap_input_resource) return err(nvenc::missing(nvenc::kUnmapInputResource, true));
  pe::MapInputResource map;
  map.version = pe::kMapInputResourceVersion;
  map.registered_resource = session_.registered;
  pe::Status status = table.map_input_resource(encoder, map);
  if (status != pe::kSuccess) return err(nvenc::call_error(nvenc::kMapInputResource, status, table, encoder));
  // Each return after this point has to call unmap first, or the input surface stays mapped.
  const auto unmap = [&] { (void)table.unmap_input_resource(encoder, map.mapped_resource); };

  const std::uint32_t flags = picture_flags(force_idr_, frame_counter_, fps_, idr_interval_);
  // Counts the attempt even if encoding then fails, so the IDR pattern follows attempts, not
  // delivered pictures.
  ++frame_counter_;

  if (!table.encode_picture) {
    unmap();
    return err(nvenc::missing(nvenc::kEncodePicture, true));
  }
  pe::PicParams pic;
  pic.version = pe::kPicParamsVersion;
  pic.input_width = width_;
  pic.input_height = height_;
  pic.input_pitch = 0;
  pic.encode_pic_flags = flags;
  pic.frame_idx = 0;
  pic.input_time_stamp = frame_index;
  pic.input_duration = 0;
  pic.input_buffer = map.mapped_resource;
  pic.output_bitstream = session_.bitstream;
  pic.completion_event = nullptr;
  pic.buffer_fmt = map.mapped_buffer_fmt;
  pic.picture_struct = pe::PicStruct::Frame;
  pic.picture_type = pe::PicType::P;
  status = table.encode_picture(encoder, pic);
  if (status != pe::kSuccess) {
    unmap();
    return err(nvenc::call_error(nvenc::kEncodePicture, status, table, encoder));
  }
  // Counts pictures the encoder accepted; the count drops again once a lock yields bytes.
  ++held_;

  if (!table.lock_bitstream || !table.unlock_bitstream) {
    unmap();
    return err(nvenc::missing(!table.lock_bitstream ? nvenc::kLockBitstream : nvenc::kUnlockBitstream, true));
  }
  pe::LockBitstream lock;
  lock.version = pe::kLockBitstreamVersion;
  lock.output_bitstream = session_.bitstream;
  // With 0 the lock waits until the encoder has finished the output.
  lock.do_not_wait = 0;
  status = table.lock_bitstream(encoder, lock);
  if (status != pe::kSuccess) {
    unmap();
    return err(nvenc::call_error(nvenc::kLockBitstream, status, table, encoder));
  }

  // Cleared only after a successful lock, so a forced IDR lost to an earlier failure is asked for
  // again on the next submission.
  force_idr_ = false;
  if (lock.bitstream_size_in_bytes > 0 && lock.bitstream_buffer_ptr) {
    if (held_ > 0) --held_;
    // Runs before the unlock because the bitstream pointer is valid only while the buffer is
    // locked.
    emit(lock);
  }
  (void)table.unlock_bitstream(encoder, session_.bitstream);
  unmap();
  return {};
}

}  // namespace kestrune::capture::encode
