/*
 * Turns a build failure into its report line by visiting the variant: a capture error is formatted
 * with to_string(), an encoder error is already text.
 */
#include "kestrune-capture/capture/build_error.hpp"

#include "common/overloaded.hpp"

namespace kestrune::capture {

std::string BuildError::init_text() const {
  return std::visit(
      overloaded{[](const Capture& c) {
                   return std::string(kCaptureStage) + std::string(kInitSeparator) + c.error.to_string();
                 },
                 [](const Encoder& e) { return std::string(kEncoderStage) + std::string(kInitSeparator) + e.text; }},
      kind);
}

}  // namespace kestrune::capture
