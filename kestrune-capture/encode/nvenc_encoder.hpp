#pragma once
// The video encoder of a capture run: built once per pipeline build on the
// capture source's device (with a device of its own and a bridge when the
// capture device is another vendor's), it converts each captured BGRA frame
// into its NV12 surface, encodes one picture synchronously, decides which
// pictures are IDR pictures, and hands every access unit to its RTP sender.
// Belongs to the capture thread that built it; only the bitrate cell and the
// sender's queue are shared with the sender's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-capture/encode/encoder_params.hpp"
#include "kestrune-capture/encode/hybrid_bridge.hpp"
#include "kestrune-capture/encode/nvenc_config.hpp"
#include "kestrune-capture/encode/nvenc_library.hpp"
#include "kestrune-capture/encode/nvenc_session.hpp"
#include "kestrune-capture/encode/video_processor.hpp"
#include "kestrune-capture/rtp/sender.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/clock.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"
#include "platform/thread.hpp"

namespace kestrune::capture::encode {

inline constexpr std::string_view kEncoderNewLog = "--- Encoder::new {}x{}@{} capture_vendor=0x{:04X} nvidia={} ---";
inline constexpr std::string_view kNvidiaDeviceError = "hybrid: create NVIDIA device: {}";
inline constexpr std::string_view kBridgeAttemptLog = "hybrid bridge attempt {} failed: {}";
inline constexpr std::string_view kBridgeError = "hybrid: shared bridge (4 tries): {}";
inline constexpr std::string_view kQueryVideoDeviceError = "QI ID3D11VideoDevice: {}";
inline constexpr std::string_view kQueryVideoContextError = "QI ID3D11VideoContext: {}";
inline constexpr std::string_view kReconfigureAfterClose = "reconfigure after close";
inline constexpr std::string_view kSubmitAfterClose = "submit after close";
inline constexpr std::string_view kReconfigureError = "nvEncReconfigureEncoder({} kbps): {}";

constexpr int kBridgeAttempts = 4;
constexpr auto kBridgeRetryPause = std::chrono::milliseconds(150);

// What the encoder takes from the system; tests swap any of it.
struct EncoderDeps {
  platform::encoder::EncodeRuntime* runtime = &platform::encoder::os_encode_runtime();
  platform::encoder::GraphicsSystem* graphics = &platform::encoder::os_graphics();
  const platform::Clock* clock = &platform::system_clock();
  platform::Sleeper* sleeper = &platform::system_sleeper();
  // KESTRUNE_IDR_SEC and KESTRUNE_DUMP_BITSTREAM.
  core::fs::EnvLookup env = core::fs::process_env;
  nvenc::DebugLog debug_log;  // empty: the capture debug log
  rtp::SenderDeps sender;
};

// The picture flags of the picture with counter c (before it is counted).
std::uint32_t picture_flags(bool force_idr, std::uint64_t counter, std::uint32_t fps, std::uint32_t idr_interval);
// frame index × 90000 / max(1, fps), its low 32 bits.
std::uint32_t rtp_timestamp(std::uint64_t frame_index, std::uint32_t fps);

class NvencEncoder {
 public:
  // Builds in the fixed order; the first failure returns its text and
  // releases what was built.
  static Result<std::unique_ptr<NvencEncoder>, std::string> create(const EncoderParams& params,
                                                                   const platform::encoder::DevicePair& capture,
                                                                   EncoderDeps deps = {});
  NvencEncoder(const NvencEncoder&) = delete;
  NvencEncoder& operator=(const NvencEncoder&) = delete;
  ~NvencEncoder();

  // One captured BGRA frame; `frame_index` stamps it (input time stamp and
  // RTP timestamp). A failure loses this frame only.
  Result<void, std::string> submit(platform::encoder::Texture& frame, std::uint64_t frame_index);
  // A failure keeps the bitrate in effect.
  Result<void, std::string> reconfigure_bitrate(std::uint32_t kbps);
  // The next picture is an IDR picture with its parameter sets; cleared once
  // a picture's bitstream has been locked.
  void set_force_idr(bool on) { force_idr_ = on; }
  bool force_idr() const { return force_idr_; }
  // Releases the encoder's objects early; later calls do nothing.
  void close();

  // The encoder of the machine that serves this one ("libx264", ...), as
  // the table names it; empty when it does not say.
  std::string backend_name() const;
  bool hybrid() const { return bridge_.has_value(); }
  bool closed() const { return closed_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t idr_interval() const { return idr_interval_; }
  std::uint64_t frame_counter() const { return frame_counter_; }
  const platform::encoder::EncodeConfig& config() const { return config_; }
  const std::shared_ptr<rtp::BitrateCell>& bitrate_cell() const { return bitrate_; }

 private:
  NvencEncoder() = default;
  // One locked access unit: dumped, stamped, sent.
  void emit(const platform::encoder::LockBitstream& locked);
  // Pictures the library still holds come out before the session goes.
  void drain_held_pictures();

  EncoderDeps deps_;
  nvenc::DebugLog log_;

  std::shared_ptr<rtp::BitrateCell> bitrate_;
  std::optional<rtp::RtpSender> sender_;
  std::optional<HybridBridge> bridge_;
  platform::encoder::DevicePair device_;  // the one the encoder runs on
  vp::ProcessorState vp_;
  nvenc::NvencLibrary library_;
  nvenc::NvencSession session_;

  platform::encoder::InitializeParams init_;
  platform::encoder::EncodeConfig config_;
  VideoCodec codec_ = VideoCodec::H264;
  std::uint64_t frame_counter_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 1;
  std::uint32_t idr_interval_ = 0;
  // Pictures encoded whose access unit has not come out yet.
  std::uint64_t held_ = 0;
  bool closed_ = false;
  bool force_idr_ = false;
};

}  // namespace kestrune::capture::encode
