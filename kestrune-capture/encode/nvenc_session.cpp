/*
 * Opens an encode session and owns its handles until they are released. Opening copies three
 * release entries from the table into the session, so releasing needs no reference to the table.
 * Ownership moves between objects by copying the raw handles and nulling the source, and the
 * encoder handle decides whether release calls anything at all.
 */
#include "kestrune-capture/encode/nvenc_session.hpp"

#include <fmt/format.h>

#include "kestrune-capture/encode/nvenc_library.hpp"

namespace kestrune::capture::encode::nvenc {

namespace pe = platform::encoder;

NvencSession::NvencSession(NvencSession&& o) noexcept
    : encoder(o.encoder),
      registered(o.registered),
      bitstream(o.bitstream),
      destroy_bitstream_(std::move(o.destroy_bitstream_)),
      unregister_resource_(std::move(o.unregister_resource_)),
      destroy_encoder_(std::move(o.destroy_encoder_)) {
  // The source's destructor still runs release(); a null encoder there keeps the handles from
  // being freed twice.
  o.encoder = nullptr;
  o.registered = nullptr;
  o.bitstream = nullptr;
}

NvencSession& NvencSession::operator=(NvencSession&& o) noexcept {
  if (this != &o) {
    // Frees what this object already holds before its handles and release entries are overwritten;
    // the self-assignment check keeps that from destroying the very session being moved.
    release();
    encoder = o.encoder;
    registered = o.registered;
    bitstream = o.bitstream;
    destroy_bitstream_ = std::move(o.destroy_bitstream_);
    unregister_resource_ = std::move(o.unregister_resource_);
    destroy_encoder_ = std::move(o.destroy_encoder_);
    o.encoder = nullptr;
    o.registered = nullptr;
    o.bitstream = nullptr;
  }
  return *this;
}

void NvencSession::release() {
  // The buffer and the surface registration are given back through the encoder handle, so the
  // encoder has to go last. Statuses are dropped because cleanup goes on whatever they say.
  if (encoder) {
    if (bitstream && destroy_bitstream_) (void)destroy_bitstream_(encoder, bitstream);
    if (registered && unregister_resource_) (void)unregister_resource_(encoder, registered);
    if (destroy_encoder_) (void)destroy_encoder_(encoder);
  }
  bitstream = nullptr;
  registered = nullptr;
  encoder = nullptr;
}

Result<NvencSession, std::string> open_session(const pe::FunctionTable& table, pe::Device& device,
                                               const DebugLog& log) {
  if (!table.open_encode_session_ex) return err(missing(kOpenEncodeSessionEx));
  // Checked before opening, so a session that could not be destroyed is never created. The other
  // two release entries may be absent, and release() then skips them.
  if (!table.destroy_encoder) return err(missing(kDestroyEncoder));
  pe::OpenSessionParams params;
  params.version = pe::kOpenSessionParamsVersion;
  params.device_type = pe::DeviceType::DirectX;
  params.device = &device;
  params.api_version = pe::kApiVersion;
  log(fmt::format(fmt::runtime(kOpenSessionLog), fmt::ptr(params.device), params.api_version, params.version));
  pe::EncoderHandle handle = nullptr;
  const pe::Status status = table.open_encode_session_ex(params, &handle);
  log(fmt::format(fmt::runtime(kOpenSessionStatusLog), status));
  // No last-error string: there is no session to ask yet.
  if (status != pe::kSuccess) return err(call_error(kOpenEncodeSessionEx, status, table, nullptr));
  NvencSession s;
  // From here the session's destructor owns the handle; registered and bitstream stay null until
  // they are filled in elsewhere.
  s.encoder = handle;
  s.destroy_bitstream_ = table.destroy_bitstream_buffer;
  s.unregister_resource_ = table.unregister_resource;
  s.destroy_encoder_ = table.destroy_encoder;
  return s;
}

}  // namespace kestrune::capture::encode::nvenc
