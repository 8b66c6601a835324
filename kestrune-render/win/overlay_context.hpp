#pragma once
// The overlay's toolkit context as a renderer holds it: shared, rebuilt with
// every renderer, at a fixed 1.25 physical pixels per logical point whatever
// the monitor's scale. It runs the immediate-mode toolkit's passes and turns
// each pass's output into the painter's input: a texture delta (the font
// atlas whole on the first pass and after every rebuild, textures set by
// name, replaced ones freed one delta later) and clipped meshes with 32-bit
// indices and premultiplied vertex colours, clip rectangles in points.
//
// The toolkit gets no input events: the overlay never reacts to the
// pointer or the keyboard, and its clock moves by the predicted frame time
// of 1/60 s per pass. Content is drawn with the toolkit's own calls between
// `begin_pass` and `end_pass`, in .cpp files only. Main thread only.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestrune-render/win/overlay_mesh.hpp"

struct ImFont;

namespace kestrune::render::win {

inline constexpr float kOverlayPixelsPerPoint = 1.25f;
inline constexpr float kOverlayFrameSeconds = 1.0f / 60.0f;
// Has the em dash of the stopped panel's text, which the toolkit's built-in
// font lacks.
inline constexpr std::string_view kOverlayFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr TextureId kFontAtlasTexture = 1;

// The sizes the overlay's texts are set in, in points.
enum class OverlayFont : std::uint8_t {
  Message,  // 13: the message panel
  Label,    // 13.5: the stopped panel's label
  Sign,     // 15: the "!" of the warning sign
};
inline constexpr float kOverlayFontSizes[] = {13.0f, 13.5f, 15.0f};

// The toolkit's own form of a texture identifier (an opaque pointer).
inline void* toolkit_texture(TextureId id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

// A rectangle in logical points, origin top left.
struct PointRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

struct OverlayOutput {
  TexturesDelta textures;
  std::span<const ClippedPrimitive> primitives;
};

class OverlayContext {
 public:
  // The font file is read at once; when it cannot be used, the toolkit's
  // built-in font stands in at the same sizes.
  explicit OverlayContext(std::string_view font_path = kOverlayFontPath);
  ~OverlayContext();
  OverlayContext(const OverlayContext&) = delete;
  OverlayContext& operator=(const OverlayContext&) = delete;

  const float pixels_per_point = kOverlayPixelsPerPoint;

  // Starts a pass over a window of this many physical pixels: the screen
  // rectangle is (0, 0) to the size divided by pixels_per_point. A pass
  // left open is ended first.
  void begin_pass(std::uint32_t width_px, std::uint32_t height_px);
  // Ends the pass. What it answers stays valid until the next pass begins.
  const OverlayOutput& end_pass();

  // Registers a texture under a name for the next delta and answers its
  // identifier; a texture the name had before is freed in a later delta
  // (or never sent, when no delta carried it yet).
  TextureId set_texture(std::string_view name, ColorImage image, TextureFilter filter);

  ImFont* font(OverlayFont which) const;
  // False when the built-in font stands in.
  bool font_file_loaded() const;
  std::uint64_t passes() const;

 private:
  struct Toolkit;
  std::unique_ptr<Toolkit> t_;
};

std::shared_ptr<OverlayContext> make_overlay_context();

}  // namespace kestrune::render::win
