/*
 * Encodes a picture given as a colour function into a PNG in memory, and can give the same
 * function's pixels as plain RGBA rows. A finished file can have a further chunk spliced in behind
 * its header, and bytes can be turned into Base64 text. No file on disk is involved.
 */
#pragma once
// PNG files written with libpng for the side cursor's tests, in any colour
// type, depth and interlacing, plus the Base64 text the command channel
// carries them in.

#include <png.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::testing {

using Rgba = std::array<std::uint8_t, 4>;

struct PngSpec {
  std::uint32_t width = 32;
  std::uint32_t height = 32;
  int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  bool interlaced = false;
};

// Samples per pixel in a row handed to libpng; a type not listed counts as four, as RGBA has.
inline int png_channels(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

// Pixels from `colour`; grey types take its red, 16-bit samples repeat the byte.
inline std::vector<std::uint8_t> write_png(const PngSpec& spec, const std::function<Rgba(int x, int y)>& colour) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a fatal error by jumping back here, so this has to stand before the writing
  // calls; the caller then gets an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // libpng hands over the encoded bytes in pieces, and the callback finds the output vector
  // through the io pointer. There is nothing to flush in memory, hence the null at the end.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = png_channels(spec.colour_type);
  const int bytes = spec.depth / 8;
  std::vector<std::vector<std::uint8_t>> rows(spec.height);
  std::vector<png_bytep> pointers;
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    for (std::uint32_t x = 0; x < spec.width; ++x) {
      const Rgba c = colour(static_cast<int>(x), static_cast<int>(y));
      // Grey with alpha takes its second sample from the colour's alpha, not from its green.
      const std::uint8_t grey[2] = {c[0], c[3]};
      for (int ch = 0; ch < channels; ++ch) {
        const std::uint8_t v = channels <= 2 ? grey[ch] : c[static_cast<std::size_t>(ch)];
        // Repeating the byte keeps the brightness: 0xAB becomes 0xABAB, which is 0xAB × 257 of
        // 65535, and both byte orders read the same.
        for (int b = 0; b < bytes; ++b) rows[y].push_back(v);
      }
    }
    // Taken only once the row is full, because push_back may move its storage; rows has its final
    // size already.
    pointers.push_back(rows[y].data());
  }
  // Takes the whole picture at once, so libpng makes the Adam7 passes itself when interlacing is
  // on.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Row after row without padding, four bytes a pixel.
inline std::vector<std::uint8_t> rgba_rows(std::uint32_t w, std::uint32_t h, const std::function<Rgba(int, int)>& c) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba p = c(static_cast<int>(x), static_cast<int>(y));
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

// One chunk, length and CRC included.
inline std::vector<std::uint8_t> png_chunk(const char type[4], const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  const auto n = static_cast<std::uint32_t>(data.size());
  // PNG integers are big-endian: a length of 13 is written 0, 0, 0, 13.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
  return out;
}

// The PNG with `chunk` placed right after its header chunk.
inline std::vector<std::uint8_t> with_chunk_after_header(std::vector<std::uint8_t> png,
                                                         const std::vector<std::uint8_t>& chunk) {
  // Signature, then the header chunk's length, type, 13 data bytes and CRC: 33 bytes, which the
  // PNG must at least have.
  constexpr std::size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;
  png.insert(png.begin() + kHeaderEnd, chunk.begin(), chunk.end());
  return png;
}

inline std::string base64(const std::vector<std::uint8_t>& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    // Three bytes make four characters, missing bytes counting as zero: the single byte 0x4D
    // splits into 19 and 16 and gives "TQ==".
    const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0) |
                            (i + 2 < b.size() ? b[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace kestrune::testing
