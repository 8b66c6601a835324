#pragma once
// A decoded video picture in system memory, as the decoder hands it to
// presentation: its size, its pixel format and up to three planes.
//
// A picture shares its pixels by reference count: copies are cheap and every
// copy keeps the planes alive, also after the decoder that made it is gone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrune::platform {

// The layouts a picture can have. Decoders that produce anything else
// convert to the nearest of these (8-bit or 10-bit 4:2:0).
enum class PixelFormat : std::uint8_t {
  Yuv420p,    // Y, U, V planes; chroma halved both ways; 8-bit samples
  Nv12,       // Y plane, then one plane of interleaved U and V pairs; 8-bit
  Yuv420p10,  // as Yuv420p with 16-bit little-endian samples holding 10 bits in the low bits
  P010,       // as Nv12 with 16-bit little-endian samples holding 10 bits in the high bits
};

struct PicturePlane {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;  // bytes from the start of one row to the next
  int width = 0;           // elements per row: samples, or U/V pairs for an interleaved plane
  int height = 0;          // rows
};

struct DecodedPicture {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::Yuv420p;
  bool full_range = false;  // samples span 0..max instead of the limited video range
  int plane_count = 0;
  std::array<PicturePlane, 3> planes{};
  std::shared_ptr<const void> storage;  // owns what the planes point into
};

// Planes of a format: 3 for the planar ones, 2 for the interleaved ones.
int plane_count(PixelFormat format);
// Components per element of a plane: 2 for an interleaved chroma plane, else 1.
int plane_components(PixelFormat format, int plane);
// Bytes per sample: 1 for 8-bit formats, 2 for 10-bit ones.
int bytes_per_sample(PixelFormat format);
// Elements per row and rows of a plane for a picture of this size.
PicturePlane plane_shape(PixelFormat format, int plane, int width, int height);
const char* pixel_format_name(PixelFormat format);

}  // namespace kestrune::platform
