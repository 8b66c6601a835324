// Building, reconfiguring, closing and dropping the encoder.

#include "kestrune-capture/encode/nvenc_encoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrune-capture/capture/debug_log.hpp"
#include "kestrune-capture/encode/d3d_device.hpp"
#include "kestrune-capture/encode/dump_bitstream.hpp"
#include "kestrune-capture/rtp/destination.hpp"

namespace kestrune::capture::encode {

namespace pe = platform::encoder;

namespace {

// The error text for a query that succeeded but handed back a null pointer, in the same format as
// a failed query.
std::string pointer_text(std::string_view format) {
  return fmt::format(fmt::runtime(format), pe::graphics_error(pe::kGraphicsPointer).to_string());
}

}  // namespace

// Builds straight into the object, so an early return destroys it and its destructor releases
// whatever the finished steps stored. Later steps rely on earlier ones: the geometry sizes the
// surfaces, the device carries the session, and the session takes the configuration and the
// surface.
Result<std::unique_ptr<NvencEncoder>, std::string> NvencEncoder::create(const EncoderParams& params,
                                                                      const pe::DevicePair& capture, EncoderDeps deps) {
  std::unique_ptr<NvencEncoder> e(new NvencEncoder);
  e->deps_ = std::move(deps);
  e->log_ = e->deps_.debug_log ? e->deps_.debug_log : nvenc::DebugLog([](std::string_view l) { capture_debug_log(l); });
  const nvenc::DebugLog& log = e->log_;

  // 1. Sizes and rate.
  const nvenc::EncodeGeometry g = nvenc::encode_geometry(params);
  e->width_ = g.width;
  e->height_ = g.height;
  e->fps_ = g.fps;
  e->codec_ = params.codec;
  e->vp_.rotation = params.rotation;

  // 2. Whose adapter the capture device is on.
  const std::optional<std::uint32_t> vendor = capture.device ? d3d::adapter_vendor(*capture.device) : std::nullopt;
  // An unreadable vendor compares as false and is logged as 0. The flag is only logged; the choice
  // of device below asks the device itself.
  const bool nvidia = vendor == pe::kEncoderVendorId;
  log(fmt::format(fmt::runtime(kEncoderNewLog), g.width, g.height, g.fps, vendor.value_or(0), nvidia));

  // 3. The device the encoder runs on, with a bridge to it when needed (the
  // host's memory is read as it is, though it is no NVIDIA adapter).
  if (capture.device && capture.device->encoder_reads_directly()) {
    // The encoder shares the capture device here, so frames need no bridge and bridge_ stays
    // empty, which is what hybrid() reports.
    e->device_ = capture;
  } else {
    auto made = d3d::create_nvidia_device(*e->deps_.graphics, log);
    if (!made) return err(fmt::format(fmt::runtime(kNvidiaDeviceError), made.error()));
    e->device_ = std::move(made).value();
    std::string last;
    // Retries only the bridge, on the device made above. Each failure is logged, and the last
    // one's text is returned when all four attempts fail.
    for (int attempt = 0; attempt < kBridgeAttempts; ++attempt) {
      auto bridge = HybridBridge::create(capture, *e->device_.device, g.source_width, g.source_height);
      if (bridge) {
        e->bridge_ = std::move(bridge).value();
        break;
      }
      last = std::move(bridge).error();
      log(fmt::format(fmt::runtime(kBridgeAttemptLog), attempt, last));
      // No pause after the last attempt, so the retries wait at most 3 × 150 ms.
      if (attempt + 1 < kBridgeAttempts) e->deps_.sleeper->sleep_until(e->deps_.clock->now() + kBridgeRetryPause);
    }
    if (!e->bridge_) return err(fmt::format(fmt::runtime(kBridgeError), last));
  }

  // 4. The video device and context.
  auto video_device = e->device_.device->query_video_device();
  if (!video_device) return err(fmt::format(fmt::runtime(kQueryVideoDeviceError), video_device.error().to_string()));
  if (!*video_device) return err(pointer_text(kQueryVideoDeviceError));
  e->vp_.video_device = std::move(video_device).value();
  auto video_context = e->device_.context->query_video_context();
  if (!video_context) return err(fmt::format(fmt::runtime(kQueryVideoContextError), video_context.error().to_string()));
  if (!*video_context) return err(pointer_text(kQueryVideoContextError));
  e->vp_.video_context = std::move(video_context).value();

  // 5. The processor and the NV12 surface.
  KR_TRY(e->vp_.objects, vp::create_processor(*e->vp_.video_device, g.source_width, g.source_height, g.width, g.height));
  // Made on the encoder's device in the turned size, since this surface is later registered as the
  // encoder's input.
  KR_TRY(e->vp_.nv12, vp::create_nv12_texture(*e->device_.device, g.width, g.height));

  // 6, 7. The destination and the RTP sender.
  KR_TRY(const platform::IpEndpoint dest, rtp::resolve_dest(params.dest));
  // The cell is shared with the sender, so a later bitrate change reaches it without a call. It
  // holds kbit/s as given, not the bit/s of the configuration.
  e->bitrate_ = std::make_shared<rtp::BitrateCell>(params.bitrate_kbps);
  auto sender = rtp::RtpSender::spawn(dest, params.codec, g.fps, e->bitrate_, e->deps_.sender);
  if (!sender) return err(fmt::format(fmt::runtime(rtp::kBindErrorFormat), sender.error().to_string()));
  e->sender_.emplace(std::move(sender).value());

  // 8. The library and a session on the device.
  KR_TRY(e->library_, nvenc::load(*e->deps_.runtime));
  // Refers into library_, which outlives this function's use of it.
  const pe::FunctionTable& table = *e->library_.table;
  KR_TRY(e->session_, nvenc::open_session(table, *e->device_.device, log));
  const pe::EncoderHandle encoder = e->session_.encoder;

  // 9, 10. Codec, preset and the preset's configuration.
  const nvenc::CodecChoice choice = nvenc::codec_choice(params.codec, params.low_latency);
  if (!table.get_encode_preset_config_ex) return err(nvenc::missing(nvenc::kGetEncodePresetConfigEx));
  pe::PresetConfig preset;
  // The API checks the version of each record it is handed, so the outer and the nested one are
  // both set before the call.
  preset.version = pe::kPresetConfigVersion;
  preset.preset_cfg.version = pe::kEncodeConfigVersion;
  pe::Status status = table.get_encode_preset_config_ex(encoder, choice.codec, choice.preset, choice.tuning, preset);
  if (status != pe::kSuccess) return err(nvenc::call_error(nvenc::kGetEncodePresetConfigEx, status, table, encoder));

  // 11, 12. Derived numbers, the configuration and the initialize parameters.
  const auto seconds_text = e->deps_.env(nvenc::kIdrSecondsEnv);
  const std::uint32_t seconds =
      nvenc::idr_seconds(seconds_text ? std::optional<std::string_view>(*seconds_text) : std::nullopt);
  const nvenc::RateNumbers numbers = nvenc::rate_numbers(g.fps, params.bitrate_kbps, seconds);
  // The preset's answer is the starting point; fields that encode_config does not touch keep the
  // values for this codec, preset and tuning.
  e->config_ = nvenc::encode_config(preset.preset_cfg, choice, params.codec, numbers, params.intra_refresh);
  // init_ points at this object's own config_. That stays valid because the encoder lives on the
  // heap and can be neither copied nor moved.
  e->init_ = nvenc::initialize_params(choice, g, &e->config_);

  // 13. Initialise.
  if (!table.initialize_encoder) return err(nvenc::missing(nvenc::kInitializeEncoder));
  status = table.initialize_encoder(encoder, e->init_);
  if (status != pe::kSuccess) return err(nvenc::call_error(nvenc::kInitializeEncoder, status, table, encoder));

  // 14. Register the NV12 surface.
  if (!table.unregister_resource) return err(nvenc::missing(nvenc::kUnregisterResource));
  // Both the release and the register entry are required before anything is registered, so a table
  // lacking either fails with nothing to undo.
  if (!table.register_resource) return err(nvenc::missing(nvenc::kRegisterResource));
  pe::RegisterResource reg;
  reg.version = pe::kRegisterResourceVersion;
  reg.resource_type = pe::ResourceType::DirectX;
  reg.width = g.width;
  reg.height = g.height;
  reg.pitch = 0;
  reg.sub_resource_index = 0;
  reg.resource_to_register = static_cast<void*>(e->vp_.nv12.get());
  reg.buffer_format = pe::BufferFormat::Nv12;
  reg.buffer_usage = pe::BufferUsage::InputImage;
  status = table.register_resource(encoder, reg);
  if (status != pe::kSuccess) return err(nvenc::call_error(nvenc::kRegisterResource, status, table, encoder));
  // Kept in the session at once, so that a failure in the next step still leaves the handle with
  // its owner.
  e->session_.registered = reg.registered_resource;

  // 15. One bitstream buffer.
  if (!table.destroy_bitstream_buffer) return err(nvenc::missing(nvenc::kDestroyBitstreamBuffer));
  // The same rule as for the surface: no buffer is made unless the table can also destroy it.
  if (!table.create_bitstream_buffer) return err(nvenc::missing(nvenc::kCreateBitstreamBuffer));
  pe::CreateBitstreamBuffer buffer;
  buffer.version = pe::kCreateBitstreamBufferVersion;
  status = table.create_bitstream_buffer(encoder, buffer);
  if (status != pe::kSuccess) return err(nvenc::call_error(nvenc::kCreateBitstreamBuffer, status, table, encoder));
  e->session_.bitstream = buffer.bitstream_buffer;

  // 16.
  e->idr_interval_ = e->config_.gop_length;
  return e;
}

// Changes the rate of the running session. For 6000 kbit/s at 60 fps the rates become 6000000
// bit/s and the buffer 100000 bits, one frame's share as in the build.
Result<void, std::string> NvencEncoder::reconfigure_bitrate(std::uint32_t kbps) {
  if (closed_) return err(std::string(kReconfigureAfterClose));
  const pe::FunctionTable& table = *library_.table;
  if (!table.reconfigure_encoder) return err(nvenc::missing(nvenc::kReconfigureEncoder));
  // config_ is edited in place because the call reads it through a pointer. The saved copy puts it
  // back on failure, so config_ keeps describing what the encoder runs with.
  const pe::RateControlParams kept = config_.rc_params;
  // 0 kbit/s becomes 1 bit/s, so the encoder is never asked for a rate of 0.
  const std::uint32_t bitrate = std::max<std::uint32_t>(1, nvenc::bits_per_second(kbps));
  const std::uint32_t vbv = bitrate / std::max<std::uint32_t>(1, fps_);
  config_.rc_params.average_bit_rate = bitrate;
  config_.rc_params.max_bit_rate = bitrate;
  config_.rc_params.vbv_buffer_size = vbv;
  config_.rc_params.vbv_initial_delay = vbv;
  pe::ReconfigureParams r;
  r.version = pe::kReconfigureParamsVersion;
  r.re_init_encode_params = init_;
  r.re_init_encode_params.encode_config = &config_;
  // Neither a reset nor a forced IDR picture: the stream goes on from its current references,
  // without the burst a key picture would cause.
  r.reset_encoder = 0;
  r.force_idr = 0;
  const pe::Status status = table.reconfigure_encoder(session_.encoder, r);
  if (status == pe::kSuccess) {
    // Stored only after success, so the sender does not follow a rate the encoder refused.
    bitrate_->store(kbps);
    return {};
  }
  config_.rc_params = kept;
  return err(fmt::format(fmt::runtime(kReconfigureError), kbps,
                         nvenc::status_error(status, table, session_.encoder).value_or(std::string())));
}

// Call between lock and unlock: the view points into the library's buffer and does not own it.
void NvencEncoder::emit(const pe::LockBitstream& locked) {
  const ByteView unit(static_cast<const std::uint8_t*>(locked.bitstream_buffer_ptr), locked.bitstream_size_in_bytes);
  dump_bitstream(unit, deps_.env);
  // The picture's own time stamp: its frame index.
  sender_->send(unit, rtp_timestamp(locked.output_time_stamp, fps_));
}

// An end-of-stream picture makes the library finish what it holds; then up to held_ units are
// locked, sent and unlocked in turn. With nothing held, as after a failed build, it returns at
// once.
void NvencEncoder::drain_held_pictures() {
  if (held_ == 0 || !session_.encoder || !library_.table) return;
  const pe::FunctionTable& table = *library_.table;
  if (!table.encode_picture || !table.lock_bitstream || !table.unlock_bitstream) return;
  pe::PicParams eos;
  eos.version = pe::kPicParamsVersion;
  eos.encode_pic_flags = pe::kPicFlagEos;
  eos.output_bitstream = session_.bitstream;
  eos.picture_struct = pe::PicStruct::Frame;
  if (table.encode_picture(session_.encoder, eos) != pe::kSuccess) return;
  for (std::uint64_t i = 0; i < held_; ++i) {
    pe::LockBitstream lock;
    lock.version = pe::kLockBitstreamVersion;
    // 0 makes the lock block until the unit is ready, so a slow picture is not taken for a missing
    // one.
    lock.do_not_wait = 0;
    lock.output_bitstream = session_.bitstream;
    if (table.lock_bitstream(session_.encoder, lock) != pe::kSuccess) break;
    // An empty unit means nothing more is coming. It is still unlocked before the loop ends, since
    // the lock itself succeeded.
    const bool empty = lock.bitstream_size_in_bytes == 0 || !lock.bitstream_buffer_ptr;
    if (!empty) emit(lock);
    (void)table.unlock_bitstream(session_.encoder, session_.bitstream);
    if (empty) break;
  }
  held_ = 0;
}

// Order matters: held pictures need the live session and the sender, and the session must go
// before the device it was opened on. The sender, the library and the NV12 surface stay until
// destruction.
void NvencEncoder::close() {
  if (closed_) return;
  drain_held_pictures();
  // Set after draining, and makes a second call, such as the destructor's, return at once.
  closed_ = true;
  session_.release();
  if (bridge_) bridge_->release_textures();
  vp_.video_context.reset();
  vp_.video_device.reset();
  device_.context.reset();
  device_.device.reset();
  // The capture device's references go last, after the bridge's textures.
  if (bridge_) bridge_->release_capture();
}

// close() comes first because releasing the session still needs the function table. Only then may
// the table go, followed by the module.
NvencEncoder::~NvencEncoder() {
  close();
  library_.table.reset();
  library_.module.reset();
  vp_.nv12.reset();
  vp_.objects.processor.reset();
  vp_.objects.enumerator.reset();
  vp_.output_view.reset();
  vp_.input_view.reset();
  bridge_.reset();
  // Drains its queue and ends its thread.
  sender_.reset();
  // Dropped after the sender, whose thread shares the cell.
  bitrate_.reset();
}

// The entry is optional, so a missing entry, session or name gives an empty string instead of an
// error. The name is copied out of the library's memory.
std::string NvencEncoder::backend_name() const {
  if (!library_.table || !library_.table->get_backend_name || !session_.encoder) return {};
  const char* name = library_.table->get_backend_name(session_.encoder);
  return name ? name : "";
}

}  // namespace kestrune::capture::encode
