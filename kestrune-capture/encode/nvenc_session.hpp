#pragma once
// One encode session: the encoder, its registered input surface and its
// bitstream buffer, with the three release entries taken from the table
// when it opened. Releasing destroys the buffer, unregisters the surface,
// then destroys the encoder, skipping what is absent; a second release does
// nothing.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::encode::nvenc {

inline constexpr std::string_view kOpenSessionLog = "OpenSessionEx: device={} apiVersion=0x{:08X} ver=0x{:08X}";
inline constexpr std::string_view kOpenSessionStatusLog = "OpenSessionEx → status {}";

// Where the encoder's diagnostic lines go (the capture debug log).
using DebugLog = std::function<void(std::string_view line)>;

class NvencSession {
 public:
  NvencSession() = default;
  NvencSession(NvencSession&& other) noexcept;
  NvencSession& operator=(NvencSession&& other) noexcept;
  NvencSession(const NvencSession&) = delete;
  NvencSession& operator=(const NvencSession&) = delete;
  ~NvencSession() { release(); }

  void release();

  platform::encoder::EncoderHandle encoder = nullptr;
  void* registered = nullptr;
  void* bitstream = nullptr;

 private:
  friend Result<NvencSession, std::string> open_session(const platform::encoder::FunctionTable&,
                                                       platform::encoder::Device&, const DebugLog&);
  std::function<platform::encoder::Status(platform::encoder::EncoderHandle, void*)> destroy_bitstream_;
  std::function<platform::encoder::Status(platform::encoder::EncoderHandle, void*)> unregister_resource_;
  std::function<platform::encoder::Status(platform::encoder::EncoderHandle)> destroy_encoder_;
};

// Opens a session on the device (logging the call and its status).
Result<NvencSession, std::string> open_session(const platform::encoder::FunctionTable& table,
                                               platform::encoder::Device& device, const DebugLog& log);

}  // namespace kestrune::capture::encode::nvenc
