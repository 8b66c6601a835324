/*
 * Answers how each pixel format splits into planes; a plane's row takes its width times components
 * times bytes per sample.
 */
#include "platform/picture.hpp"

namespace kestrune::platform {

int plane_count(PixelFormat format) {
  switch (format) {
    case PixelFormat::Yuv420p:
    case PixelFormat::Yuv420p10: return 3;
    case PixelFormat::Nv12:
    case PixelFormat::P010: return 2;
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return 0;
}

int plane_components(PixelFormat format, int plane) {
  const bool interleaved = format == PixelFormat::Nv12 || format == PixelFormat::P010;
  return interleaved && plane == 1 ? 2 : 1;
}

int bytes_per_sample(PixelFormat format) {
  return format == PixelFormat::Yuv420p10 || format == PixelFormat::P010 ? 2 : 1;
}

// Leaves data and stride at their null and zero defaults; a 5x3 picture gives 3x2 elements for a
// chroma plane, interleaved or not.
PicturePlane plane_shape(PixelFormat, int plane, int width, int height) {
  // Every format is 4:2:0.
  PicturePlane p;
  if (plane == 0) {
    p.width = width;
    p.height = height;
  } else {
    // 4:2:0 chroma rounds up, so an odd-sized picture keeps its last column and row.
    p.width = (width + 1) / 2;
    p.height = (height + 1) / 2;
  }
  return p;
}

const char* pixel_format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::Yuv420p: return "yuv420p";
    case PixelFormat::Nv12: return "nv12";
    case PixelFormat::Yuv420p10: return "yuv420p10";
    case PixelFormat::P010: return "p010";
  }
  return "?";
}

}  // namespace kestrune::platform
