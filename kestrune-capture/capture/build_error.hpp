#pragma once
// The failure of one pipeline build, and the text a failed first build
// reports: the stage name, " init: ", the detail. Starters match on the
// stage names.

#include <string>
#include <string_view>
#include <variant>

#include "platform/capture.hpp"

namespace kestrune::capture {

// The capture stage keeps its name whatever the source (window capture too).
inline constexpr std::string_view kCaptureStage = "dxgi";
inline constexpr std::string_view kEncoderStage = "nvenc";
inline constexpr std::string_view kInitSeparator = " init: ";

struct BuildError {
  // The capture source failed.
  struct Capture {
    platform::capture::Error error;
  };
  // The encoder failed.
  struct Encoder {
    std::string text;
  };

  std::variant<Capture, Encoder> kind;

  // "dxgi init: XShmAttach: BadAccess (...) (0x0000000A)", "nvenc init: ...".
  std::string init_text() const;
};

}  // namespace kestrune::capture
