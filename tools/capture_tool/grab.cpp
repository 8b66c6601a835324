// grab: one duplicated image of an output, the pointer composed on request,
// written as a binary PPM.

#include <charconv>
#include <optional>

#include "kestrune-capture/capture/build_error.hpp"
#include "kestrune-capture/dxgi/cursor_overlay.hpp"
#include "kestrune-capture/dxgi/cursor_state.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "kestrune-core/fs/atomic_write.hpp"
#include "tools/capture_tool/commands.hpp"
#include "tools/capture_tool/ppm.hpp"

namespace kestrune::tools::capture_tool {
namespace {

namespace pc = platform::capture;
using capture::dxgi::CursorOverlay;
using capture::dxgi::CursorState;
using capture::dxgi::DxgiCapture;

// The first acquisition after a duplication is always a frame; this only bounds a stuck server.
constexpr auto kFirstFrameLimit = std::chrono::milliseconds(5000);

// Accepts plain decimal digits only: "-1", "1a" and an empty text all give nullopt, as does a
// number beyond 32 bits.
std::optional<std::uint32_t> parse_index(const std::string& text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Takes one frame from the output and writes it. Each step that can fail returns before the file
// is written, so a failed capture does not touch the target.
int run_grab(Args args, ToolContext& context) {
  std::optional<std::uint32_t> output;
  std::optional<std::string> file;
  bool mouse = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--mouse") {
      mouse = true;
    } else if (a == "--output" || a == "--out") {
      // Checked only for the two options that take a value, so --mouse may stand last.
      if (i + 1 >= args.size()) return fail(context, a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--out") {
        file = v;
      } else if (!(output = parse_index(v))) {
        return fail(context, "--output takes an output index, not \"" + v + "\"");
      }
    } else {
      return fail(context, "unknown grab argument \"" + a + "\"; " + usage_line());
    }
  }
  if (!output || !file) return fail(context, "grab needs --output N and --out FILE; " + usage_line());

  capture::dxgi::CaptureDeps deps;
  deps.displays = &context.displays;
  // An index past the end of the list is not refused: with two outputs, 5 grabs output 0. The size
  // written below therefore comes from s.mode and not from the request.
  auto source = DxgiCapture::create(*output, capture::make_cell(false), false, deps);
  // Wrapping the error as a Capture build error gives it the "dxgi init: " prefix, the same text a
  // stream run reports.
  if (!source) return fail(context, capture::BuildError{capture::BuildError::Capture{source.error()}}.init_text());
  // Only a reference: source owns the object and has to live until the image has been converted.
  DxgiCapture& s = **source;
  const pc::Acquired got = s.duplication->acquire_next_frame(kFirstFrameLimit);
  if (got.status != pc::AcquireStatus::Frame) {
    // A wait that ends without a frame may carry no error, hence the fixed text.
    return fail(context, got.error ? got.error->to_string() : "no desktop image arrived");
  }
  // A view and not a copy, so it can be pointed at the composed picture below without moving
  // pixels.
  std::span<const std::uint8_t> image = s.desktop_image();
  if (mouse) {
    // A pointer that cannot be read or drawn leaves the image without it.
    (void)CursorState::update_shape(s, got.info, capture::dxgi::rotation_degrees(s.mode.rotation));
    CursorState::update_position(s);
    // The view changes only when compose reports success; otherwise the plain desktop image is
    // written and the command still succeeds.
    if (CursorOverlay::compose(s, s.mode.rotation)) image = s.composition;
  }
  const Bytes ppm = ppm_from_bgra(image, s.mode.width, s.mode.height);
  // The PPM is complete in memory before the write begins.
  auto written = core::fs::write_file_atomic(*file, ppm);
  if (!written) return fail(context, "cannot write " + *file + ": " + written.error().message());
  return 0;
}

}  // namespace kestrune::tools::capture_tool
