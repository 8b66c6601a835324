#pragma once
// The viewer program's entry: mode switch, argument and stream description
// checks, exit codes.

#include <span>
#include <string>
#include <string_view>

#include "kestrune-render/decode/decode_device.hpp"
#include "kestrune-render/stream/diagnostics.hpp"

namespace kestrune::render::win {

inline constexpr std::string_view kWidRequired = "--wid <parent-hwnd> required";
inline constexpr std::string_view kSdpRequired = "<stream.sdp> required";
inline constexpr std::string_view kSdpParseFailed = "SDP parse failed: ";
// Said once, before any window or socket, for a stream nothing here can
// decode: the SDP's encoding name, or the codec when no decoder opens.
inline constexpr std::string_view kCannotDecode = "cannot decode the stream's codec: ";

constexpr int kExitUsage = 2;
constexpr int kExitFatal = 1;

constexpr int kExitProbe = 0;

// argv as given, the program's name first. Answers the exit code. With
// "--probe" anywhere it writes the probe report line to standard output;
// in the viewer mode it ends the process itself, only on a fatal error.
int program_main(std::span<const std::string> argv, const stream::DiagnosticSink& diag = stream::stderr_sink(),
                 decode::DecodeDevice& decoders = decode::process_device());

}  // namespace kestrune::render::win
