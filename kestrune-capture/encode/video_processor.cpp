/*
 * Builds the video processor objects and the NV12 target, then uses them to convert one captured
 * surface per call. The creation functions run first, and their results sit in a ProcessorState
 * that convert() fills in further with views as it needs them. Failures are returned as text, with
 * a null object from a successful call treated as a failure too.
 */
#include "kestrune-capture/encode/video_processor.hpp"

#include <fmt/format.h>

namespace kestrune::capture::encode::vp {

namespace pe = platform::encoder;

namespace {

// Gives a null object the same message shape as a failed call, with the graphics pointer error as
// its reason.
std::string pointer_error(std::string_view format) {
  return fmt::format(fmt::runtime(format), pe::graphics_error(pe::kGraphicsPointer).to_string());
}

}  // namespace

// The enumerator is made from the content description and the processor from the enumerator; both
// are returned because convert() needs the enumerator again to create views.
Result<Processor, std::string> create_processor(pe::VideoDevice& device, std::uint32_t sw, std::uint32_t sh,
                                                std::uint32_t ew, std::uint32_t eh) {
  pe::VideoContentDesc d;
  d.progressive = true;
  d.input_rate_num = 60;
  d.input_rate_den = 1;
  d.input_width = sw;
  d.input_height = sh;
  d.output_rate_num = 60;
  d.output_rate_den = 1;
  d.output_width = ew;
  d.output_height = eh;
  d.playback_normal = true;
  auto e = device.create_video_processor_enumerator(d);
  if (!e) return err(fmt::format(fmt::runtime(kEnumeratorError), e.error().to_string()));
  if (!*e) return err(pointer_error(kEnumeratorError));
  auto p = device.create_video_processor(**e, 0);
  if (!p) return err(fmt::format(fmt::runtime(kProcessorError), p.error().to_string()));
  if (!*p) return err(pointer_error(kProcessorError));
  return Processor{std::move(e).value(), std::move(p).value()};
}

Result<std::shared_ptr<pe::Texture>, std::string> create_nv12_texture(pe::Device& device, std::uint32_t ew,
                                                                      std::uint32_t eh) {
  pe::TextureDesc d;
  d.width = ew;
  d.height = eh;
  d.format = pe::TextureFormat::Nv12;
  d.usage = pe::TextureUsage::Default;
  // The processor writes into this texture through an output view, which requires the
  // render-target binding.
  d.bind_flags = pe::kBindRenderTarget;
  auto t = device.create_texture(d);
  if (!t) return err(fmt::format(fmt::runtime(kNv12Error), t.error().to_string()));
  if (!*t) return err(std::string(kNv12Null));
  return std::move(t).value();
}

// Matches exact values only: 90 turns the picture, while 0, 45 or 450 give Identity.
pe::VideoRotation rotation_of(std::uint32_t degrees) {
  switch (degrees) {
    case 90: return pe::VideoRotation::Rotate90;
    case 180: return pe::VideoRotation::Rotate180;
    case 270: return pe::VideoRotation::Rotate270;
    default: return pe::VideoRotation::Identity;
  }
}

// Picks the input surface, makes sure the views and rotation are in place, then runs the blit.
// State is stored after each step succeeds, so a failed view creation is tried again on the next
// frame. nvidia_context is dereferenced only when a bridge is given and may otherwise be null.
Result<void, std::string> convert(ProcessorState& s, HybridBridge* bridge, pe::DeviceContext* nvidia_context,
                                  pe::Texture& captured) {
  pe::Texture* input = &captured;
  if (bridge) {
    KR_TRY(pe::Texture * uploaded, bridge->copy(captured, *nvidia_context));
    // From here on the views refer to the bridge's texture, not the captured one.
    input = uploaded;
  }
  if (!s.output_view) {
    auto v = s.video_device->create_output_view(*s.nv12, *s.objects.enumerator);
    if (!v) return err(fmt::format(fmt::runtime(kOutputViewError), v.error().to_string()));
    if (!*v) return err(std::string(kOutputViewNull));
    s.output_view = std::move(v).value();
  }
  // A view is bound to one texture, so a different surface needs a new one. A source that
  // alternates between two textures rebuilds the view on each change, as only the latest is kept.
  if (!s.input_view || s.input_texture != input) {
    auto v = s.video_device->create_input_view(*input, *s.objects.enumerator);
    if (!v) return err(fmt::format(fmt::runtime(kInputViewError), v.error().to_string()));
    if (!*v) return err(std::string(kInputViewNull));
    s.input_view = std::move(v).value();
    s.input_texture = input;
  }
  // The rotation stays set on the processor, so later changes to s.rotation have no effect while
  // rotation_applied is true.
  if (!s.rotation_applied) {
    s.video_context->set_stream_rotation(*s.objects.processor, 0, true, rotation_of(s.rotation));
    s.rotation_applied = true;
  }
  auto blt = s.video_context->blt(*s.objects.processor, *s.output_view, 0, *s.input_view);
  if (!blt) return err(fmt::format(fmt::runtime(kBltError), blt.error().to_string()));
  return {};
}

}  // namespace kestrune::capture::encode::vp
