#pragma once
// The hardware encoder's function table as the encoder of a capture run
// expects it: a module loaded by name whose create-instance entry fills a
// table of optional entries (open a session, list the codecs, fetch a preset
// configuration, initialise, register the input surface, create the output
// buffer, map, encode, lock, reconfigure, destroy, the last error). Every
// entry answers an integer status; every parameter record carries a version
// word that the table checks.
//
// Real: libavcodec behind the same table (linux/encoder_libav.cpp), hardware
// encoders first, then the software ones. Simulated: sim/encoder.hpp, a
// scripted table in which any entry can be missing or fail.
//
// The devices, surfaces and the video processor the table works with are in
// platform/encoder_devices.hpp.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::encoder {

using Status = std::int32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kErrNoEncodeDevice = 1;
inline constexpr Status kErrUnsupportedDevice = 2;
inline constexpr Status kErrInvalidPtr = 6;
inline constexpr Status kErrInvalidParam = 8;
inline constexpr Status kErrInvalidCall = 9;
inline constexpr Status kErrOutOfMemory = 10;
inline constexpr Status kErrEncoderNotInitialized = 11;
inline constexpr Status kErrUnsupportedParam = 12;
inline constexpr Status kErrInvalidVersion = 15;
inline constexpr Status kErrGeneric = 20;
inline constexpr Status kErrResourceNotRegistered = 24;
inline constexpr Status kErrResourceNotMapped = 25;

// Version words of the table and of each parameter record.
inline constexpr std::uint32_t kFunctionTableVersion = 0x7202000C;
inline constexpr std::uint32_t kOpenSessionParamsVersion = 0x7201000C;
inline constexpr std::uint32_t kApiVersion = 0x0200000C;
inline constexpr std::uint32_t kPresetConfigVersion = 0xF205000C;
inline constexpr std::uint32_t kEncodeConfigVersion = 0xF209000C;
inline constexpr std::uint32_t kRegisterResourceVersion = 0x7205000C;
inline constexpr std::uint32_t kCreateBitstreamBufferVersion = 0x7201000C;
inline constexpr std::uint32_t kMapInputResourceVersion = 0x7204000C;
inline constexpr std::uint32_t kPicParamsVersion = 0xF207000C;
inline constexpr std::uint32_t kLockBitstreamVersion = 0xF202000C;
inline constexpr std::uint32_t kInitializeParamsVersion = 0xF207000C;
inline constexpr std::uint32_t kReconfigureParamsVersion = 0xF202000C;

// Sixteen bytes naming a codec, a preset or a profile.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Sixteen characters become a guid (shorter texts are padded with zeros).
constexpr Guid guid_of(std::string_view text) {
  Guid g;
  for (std::size_t i = 0; i < g.bytes.size() && i < text.size(); ++i) g.bytes[i] = static_cast<std::uint8_t>(text[i]);
  return g;
}

inline constexpr Guid kCodecH264Guid = guid_of("codec/h264");
inline constexpr Guid kCodecHevcGuid = guid_of("codec/hevc");
inline constexpr Guid kCodecAv1Guid = guid_of("codec/av1");
// P1 is the fastest preset, P7 the slowest.
inline constexpr Guid kPresetP1Guid = guid_of("preset/p1");
inline constexpr Guid kPresetP4Guid = guid_of("preset/p4");
inline constexpr Guid kH264ProfileHighGuid = guid_of("profile/h264-high");
inline constexpr Guid kHevcProfileMainGuid = guid_of("profile/hevc-main");
inline constexpr Guid kAv1ProfileMainGuid = guid_of("profile/av1-main");

enum class TuningInfo : std::uint32_t { Undefined = 0, HighQuality = 1, LowLatency = 2, UltraLowLatency = 3 };
enum class DeviceType : std::uint32_t { DirectX = 0 };
enum class RateControlMode : std::uint32_t { ConstQp = 0, Vbr = 1, Cbr = 2 };
enum class MultiPass : std::uint32_t { Disabled = 0, QuarterResolution = 1, FullResolution = 2 };
enum class EntropyCodingMode : std::uint32_t { Auto = 0, Cabac = 1, Cavlc = 2 };
enum class NumRefFrames : std::uint32_t { Auto = 0, One = 1, Two = 2 };
enum class BufferFormat : std::uint32_t { Undefined = 0, Nv12 = 1 };
enum class BufferUsage : std::uint32_t { InputImage = 0 };
enum class ResourceType : std::uint32_t { DirectX = 0 };
enum class PicStruct : std::uint32_t { Frame = 1 };
enum class PicType : std::uint32_t { P = 0, B = 1, I = 2, Idr = 3 };

// Picture flags of one encode call.
inline constexpr std::uint32_t kPicFlagForceIntra = 0x1;
inline constexpr std::uint32_t kPicFlagForceIdr = 0x2;
inline constexpr std::uint32_t kPicFlagOutputSpsPps = 0x4;
// End of stream: no input; the encoder gives up every picture it holds.
inline constexpr std::uint32_t kPicFlagEos = 0x8;

// No key picture after the first (gop length, IDR period).
inline constexpr std::uint32_t kInfiniteGopLength = 0xFFFFFFFF;

struct RateControlParams {
  RateControlMode rate_control_mode = RateControlMode::ConstQp;
  std::uint32_t average_bit_rate = 0;  // bit/s
  std::uint32_t max_bit_rate = 0;
  std::uint32_t vbv_buffer_size = 0;  // bits
  std::uint32_t vbv_initial_delay = 0;
  bool enable_aq = false;
  bool enable_temporal_aq = false;
  bool enable_lookahead = false;
  bool zero_reorder_delay = false;
  bool strict_gop_target = false;
  std::uint16_t lookahead_depth = 0;
  MultiPass multi_pass = MultiPass::Disabled;
  friend bool operator==(const RateControlParams&, const RateControlParams&) = default;
};

struct H264Config {
  bool repeat_sps_pps = false;
  bool enable_intra_refresh = false;
  std::uint32_t idr_period = 0;
  std::uint32_t intra_refresh_period = 0;
  std::uint32_t intra_refresh_cnt = 0;
  std::uint32_t max_num_ref_frames = 0;
  NumRefFrames num_ref_l0 = NumRefFrames::Auto;
  EntropyCodingMode entropy_coding_mode = EntropyCodingMode::Auto;
  std::uint32_t chroma_format_idc = 0;
  std::uint32_t level = 0;  // 0: chosen by the encoder
  friend bool operator==(const H264Config&, const H264Config&) = default;
};

struct HevcConfig {
  bool repeat_sps_pps = false;
  bool enable_intra_refresh = false;
  std::uint32_t idr_period = 0;
  std::uint32_t intra_refresh_period = 0;
  std::uint32_t intra_refresh_cnt = 0;
  std::uint32_t max_num_ref_frames_in_dpb = 0;
  std::uint32_t chroma_format_idc = 0;
  std::uint32_t level = 0;
  std::uint32_t tier = 0;
  friend bool operator==(const HevcConfig&, const HevcConfig&) = default;
};

struct Av1Config {
  bool repeat_seq_hdr = false;
  bool enable_intra_refresh = false;
  std::uint32_t idr_period = 0;
  std::uint32_t intra_refresh_period = 0;
  std::uint32_t intra_refresh_cnt = 0;
  std::uint32_t max_num_ref_frames_in_dpb = 0;
  std::uint32_t chroma_format_idc = 0;
  std::uint32_t level = 0;
  std::uint32_t tier = 0;
  friend bool operator==(const Av1Config&, const Av1Config&) = default;
};

// One configuration; only the block of the session's codec is read.
struct EncodeConfig {
  std::uint32_t version = 0;
  Guid profile_guid;
  std::uint32_t gop_length = 0;
  std::int32_t frame_interval_p = 0;  // 1: no B pictures
  RateControlParams rc_params;
  H264Config h264;
  HevcConfig hevc;
  Av1Config av1;
  friend bool operator==(const EncodeConfig&, const EncodeConfig&) = default;
};

struct PresetConfig {
  std::uint32_t version = 0;
  EncodeConfig preset_cfg;
};

struct OpenSessionParams {
  std::uint32_t version = 0;
  DeviceType device_type = DeviceType::DirectX;
  void* device = nullptr;  // the encoder_devices Device the session runs on
  std::uint32_t api_version = 0;
};

struct InitializeParams {
  std::uint32_t version = 0;
  Guid encode_guid;
  Guid preset_guid;
  std::uint32_t encode_width = 0;
  std::uint32_t encode_height = 0;
  std::uint32_t dar_width = 0;
  std::uint32_t dar_height = 0;
  std::uint32_t frame_rate_num = 0;
  std::uint32_t frame_rate_den = 0;
  std::uint32_t enable_encode_async = 0;
  std::uint32_t enable_ptd = 0;  // 1: the encoder decides picture types
  EncodeConfig* encode_config = nullptr;
  std::uint32_t max_encode_width = 0;
  std::uint32_t max_encode_height = 0;
  TuningInfo tuning_info = TuningInfo::Undefined;
};

struct RegisterResource {
  std::uint32_t version = 0;
  ResourceType resource_type = ResourceType::DirectX;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::uint32_t sub_resource_index = 0;
  void* resource_to_register = nullptr;  // an encoder_devices Texture
  void* registered_resource = nullptr;   // out
  BufferFormat buffer_format = BufferFormat::Undefined;
  BufferUsage buffer_usage = BufferUsage::InputImage;
};

struct CreateBitstreamBuffer {
  std::uint32_t version = 0;
  void* bitstream_buffer = nullptr;  // out
};

struct MapInputResource {
  std::uint32_t version = 0;
  void* registered_resource = nullptr;
  void* mapped_resource = nullptr;                         // out
  BufferFormat mapped_buffer_fmt = BufferFormat::Undefined;  // out
};

struct PicParams {
  std::uint32_t version = 0;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t input_pitch = 0;
  std::uint32_t encode_pic_flags = 0;
  std::uint32_t frame_idx = 0;
  std::uint64_t input_time_stamp = 0;
  std::uint64_t input_duration = 0;
  void* input_buffer = nullptr;
  void* output_bitstream = nullptr;
  void* completion_event = nullptr;
  BufferFormat buffer_fmt = BufferFormat::Undefined;
  PicStruct picture_struct = PicStruct::Frame;
  PicType picture_type = PicType::P;  // P (0): the encoder decides
};

struct LockBitstream {
  std::uint32_t version = 0;
  std::uint32_t do_not_wait = 0;
  void* output_bitstream = nullptr;
  std::uint32_t bitstream_size_in_bytes = 0;    // out
  const void* bitstream_buffer_ptr = nullptr;   // out
  std::uint64_t output_time_stamp = 0;          // out: the picture's input time stamp
  PicType picture_type = PicType::P;            // out
};

struct ReconfigureParams {
  std::uint32_t version = 0;
  InitializeParams re_init_encode_params;
  std::uint32_t reset_encoder = 0;
  std::uint32_t force_idr = 0;
};

using EncoderHandle = void*;

// The table; an empty entry is one the module does not offer.
struct FunctionTable {
  std::uint32_t version = 0;
  std::function<Status(OpenSessionParams&, EncoderHandle*)> open_encode_session_ex;
  std::function<Status(EncoderHandle, std::uint32_t* count)> get_encode_guid_count;
  std::function<Status(EncoderHandle, Guid* guids, std::uint32_t capacity, std::uint32_t* count)> get_encode_guids;
  std::function<Status(EncoderHandle, const Guid& codec, const Guid& preset, TuningInfo, PresetConfig&)>
      get_encode_preset_config_ex;
  std::function<Status(EncoderHandle, InitializeParams&)> initialize_encoder;
  std::function<Status(EncoderHandle, RegisterResource&)> register_resource;
  std::function<Status(EncoderHandle, void* registered)> unregister_resource;
  std::function<Status(EncoderHandle, CreateBitstreamBuffer&)> create_bitstream_buffer;
  std::function<Status(EncoderHandle, void* bitstream)> destroy_bitstream_buffer;
  std::function<Status(EncoderHandle, MapInputResource&)> map_input_resource;
  std::function<Status(EncoderHandle, void* mapped)> unmap_input_resource;
  std::function<Status(EncoderHandle, PicParams&)> encode_picture;
  std::function<Status(EncoderHandle, LockBitstream&)> lock_bitstream;
  std::function<Status(EncoderHandle, void* bitstream)> unlock_bitstream;
  std::function<Status(EncoderHandle, ReconfigureParams&)> reconfigure_encoder;
  std::function<Status(EncoderHandle)> destroy_encoder;
  std::function<const char*(EncoderHandle)> get_last_error_string;
  // Which encoder of the machine serves an initialised session ("libx264",
  // "h264_nvenc", ...); the real table's own addition.
  std::function<const char*(EncoderHandle)> get_backend_name;
};

using CreateInstance = std::function<Status(FunctionTable&)>;

// A loaded encoder module; unloading is dropping it.
class EncodeModule {
 public:
  virtual ~EncodeModule() = default;
  // The create-instance entry, or the system's text of why it is not there.
  virtual Result<CreateInstance, std::string> create_instance_entry() = 0;
};

class EncodeRuntime {
 public:
  virtual ~EncodeRuntime() = default;
  // Loads the module of this name, or gives the system's text of why not.
  virtual Result<std::unique_ptr<EncodeModule>, std::string> load_library(std::string_view name) = 0;
};

// libavcodec's encoders: every name loads the one built-in module.
EncodeRuntime& os_encode_runtime();

// The encoders the built-in module tries for a codec, in order: the hardware
// ones ("h264_nvenc", "h264_vaapi", ...) first, then the software one.
std::vector<std::string> encode_backends(const Guid& codec);
// Why the named encoder cannot serve on this machine (not in this library,
// no driver, no render node); nothing when it can be tried.
std::optional<std::string> backend_unavailable(std::string_view name);
// The encoder of the chain that serves the codec on this machine (the first
// that opens; probed once per process); nothing when none does.
std::optional<std::string> serving_backend(const Guid& codec);
// The encoding library writes nothing of its own to standard error any more
// (what it says about a failure still reaches the last-error string), nor
// does libsvtav1 its banner at every open; ffmpeg children started later
// inherit the same quiet. It sets an environment variable: call it at the
// start, before other threads run.
void quiet_library_log();
// The built-in module narrowed to these encoders, tried in the given order
// (tests and tools that want one of them).
std::unique_ptr<EncodeRuntime> libav_encode_runtime(std::vector<std::string> backends);

}  // namespace kestrune::platform::encoder
