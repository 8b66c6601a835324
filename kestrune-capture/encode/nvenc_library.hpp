#pragma once
// The encoder module and the function table it filled in, and the text of a
// status the table answered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/encoder.hpp"

namespace kestrune::capture::encode::nvenc {

inline constexpr std::string_view kLibraryName = "nvEncodeAPI64.dll";
inline constexpr std::string_view kDllError = "nvenc dll: {}";
inline constexpr std::string_view kCreateInstanceSymbolError = "nvenc CreateInstance sym: {}";
inline constexpr std::string_view kCreateInstanceError = "NvEncodeAPICreateInstance: {}";
inline constexpr std::string_view kStatusWithText = "nvenc status {} ({})";
inline constexpr std::string_view kStatusText = "nvenc status {}";
// A table entry that is not there ("nvenc: nvEncInitializeEncoder missing");
// the submission path says it without the prefix.
inline constexpr std::string_view kMissingEntry = "nvenc: {} missing";
inline constexpr std::string_view kMissingEntryInSubmit = "{} missing";
// A failed call: "<call>: <status text>".
inline constexpr std::string_view kCallError = "{}: {}";

// The table's entries by the names its texts use.
inline constexpr std::string_view kOpenEncodeSessionEx = "nvEncOpenEncodeSessionEx";
inline constexpr std::string_view kDestroyEncoder = "nvEncDestroyEncoder";
inline constexpr std::string_view kGetEncodeGuidCount = "nvEncGetEncodeGUIDCount";
inline constexpr std::string_view kGetEncodeGuids = "nvEncGetEncodeGUIDs";
inline constexpr std::string_view kGetEncodePresetConfigEx = "nvEncGetEncodePresetConfigEx";
inline constexpr std::string_view kInitializeEncoder = "nvEncInitializeEncoder";
inline constexpr std::string_view kRegisterResource = "nvEncRegisterResource";
inline constexpr std::string_view kUnregisterResource = "nvEncUnregisterResource";
inline constexpr std::string_view kCreateBitstreamBuffer = "nvEncCreateBitstreamBuffer";
inline constexpr std::string_view kDestroyBitstreamBuffer = "nvEncDestroyBitstreamBuffer";
inline constexpr std::string_view kMapInputResource = "nvEncMapInputResource";
inline constexpr std::string_view kUnmapInputResource = "nvEncUnmapInputResource";
inline constexpr std::string_view kEncodePicture = "nvEncEncodePicture";
inline constexpr std::string_view kLockBitstream = "nvEncLockBitstream";
inline constexpr std::string_view kUnlockBitstream = "nvEncUnlockBitstream";
inline constexpr std::string_view kReconfigureEncoder = "nvEncReconfigureEncoder";

// "nvenc: <entry> missing" (or without the prefix in the submission path).
std::string missing(std::string_view entry, bool in_submit = false);

// Freed together: the table first, then the module.
struct NvencLibrary {
  std::unique_ptr<platform::encoder::EncodeModule> module;
  std::unique_ptr<platform::encoder::FunctionTable> table;
};

Result<NvencLibrary, std::string> load(platform::encoder::EncodeRuntime& runtime);

// Nothing for success; with an encoder (not null) the table's last-error
// string is added when it has one.
std::optional<std::string> status_error(platform::encoder::Status status,
                                        const platform::encoder::FunctionTable& table,
                                        platform::encoder::EncoderHandle encoder);

// "<call>: <status text>".
std::string call_error(std::string_view call, platform::encoder::Status status,
                       const platform::encoder::FunctionTable& table, platform::encoder::EncoderHandle encoder);

}  // namespace kestrune::capture::encode::nvenc
