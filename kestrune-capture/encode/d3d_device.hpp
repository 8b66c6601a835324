#pragma once
// The adapter behind a device, and a device of its own on the first adapter
// of the encoder's vendor, for a capture device of another vendor.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-capture/encode/nvenc_session.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::encode::d3d {

inline constexpr std::string_view kFactoryError = "CreateDXGIFactory1: {}";
inline constexpr std::string_view kNoNvidiaAdapter = "no NVIDIA adapter found for NVENC";
inline constexpr std::string_view kEnumAdaptersError = "EnumAdapters1({}): {}";
inline constexpr std::string_view kAdapterLog = "adapter[{}] vendor=0x{:04X} device=0x{:04X} flags=0x{:X} ";
inline constexpr std::string_view kPickedLog = "→ picked NVIDIA adapter ";
inline constexpr std::string_view kPickedLogEnd = " for NVENC";
inline constexpr std::string_view kNullDevice = "D3D11CreateDevice(NVIDIA) returned null device";
inline constexpr std::string_view kNullContext = "D3D11CreateDevice(NVIDIA) returned null context";

// The PCI vendor of the device's adapter; nothing when it cannot be read.
std::optional<std::uint32_t> adapter_vendor(platform::encoder::Device& device);

// The first hardware adapter of the encoder's vendor that makes a device,
// every adapter seen written to the debug log.
Result<platform::encoder::DevicePair, std::string> create_nvidia_device(platform::encoder::GraphicsSystem& graphics,
                                                                        const nvenc::DebugLog& log);

// An adapter's description up to its first NUL, in UTF-8 (lone surrogates
// become U+FFFD).
std::string description_text(const std::array<char16_t, 128>& description);

}  // namespace kestrune::capture::encode::d3d
