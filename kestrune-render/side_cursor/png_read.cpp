/*
 * Reads a PNG through libpng's progressive interface into a buffer sized beforehand from the
 * expected dimensions. read_cursor_png owns the buffer and the ReadState; feed pushes the input,
 * and libpng calls on_info, on_row and on_end, which check the header, store rows and note the
 * end. The allocator callbacks keep their count in the same ReadState. An error in any callback
 * jumps back to feed, which returns false.
 */
#include "kestrune-render/side_cursor/png_read.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace kestrune::render::side_cursor {
namespace {

// Ancillary chunks libpng would otherwise read (and, for text and
// profiles, inflate); none of them changes the pixels we take.
constexpr png_byte kSkippedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0tRNS\0zTXt";
// Each entry is four letters and a zero byte, and the literal's own terminator closes the last: 95
// bytes make 19 chunks.
constexpr int kSkippedChunkCount = static_cast<int>(sizeof kSkippedChunks / 5);

// Each block carries its size in front, so the count can be given back.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

// Plain data only: libpng may jump out of any of the callbacks.
struct ReadState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t* rows = nullptr;
  bool header_ok = false;
  bool ended = false;
  std::uint32_t rows_seen = 0;
  bool interlaced = false;
  // Bytes now allocated, block headers included; counted_free takes off exactly what
  // counted_malloc added.
  std::size_t held = 0;
  std::size_t peak = 0;
};

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
  // The allocator must use the memory pointer: libpng allocates while its structure is being
  // created, before feed sets the progressive pointer.
  auto* st = static_cast<ReadState*>(png_get_mem_ptr(png));
  // The first test keeps the sum in the second from wrapping when size is huge.
  if (size > kPngMemoryLimit || st->held + size + kBlockHeader > kPngMemoryLimit) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  st->held += size + kBlockHeader;
  st->peak = std::max(st->peak, st->held);
  // The header is as long as the strictest fundamental alignment, so the address after it is still
  // aligned for libpng's structures.
  return block + kBlockHeader;
}

void counted_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* st = static_cast<ReadState*>(png_get_mem_ptr(png));
  auto* block = static_cast<std::uint8_t*>(ptr) - kBlockHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  st->held -= size + kBlockHeader;
  std::free(block);
}

// libpng requires that an error handler does not return.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void on_info(png_structp png, png_infop info) {
  auto* st = static_cast<ReadState*>(png_get_progressive_ptr(png));
  png_uint_32 w = 0;
  png_uint_32 h = 0;
  int depth = 0;
  int colour = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  // The row buffer was sized from the expected width and height, so any other layout must stop
  // here, before the first row is written.
  if (w != st->width || h != st->height || depth != 8 || colour != PNG_COLOR_TYPE_RGB_ALPHA) {
    png_error(png, "not the cursor's size and layout");
  }
  st->interlaced = interlace != PNG_INTERLACE_NONE;
  if (st->interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row size is valid only after png_read_update_info. It must match the stride on_row uses: a
  // width of 32 gives 128 bytes.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) png_error(png, "unexpected row size");
  st->header_ok = true;
}

void on_row(png_structp png, png_bytep row, png_uint_32 row_num, int) {
  auto* st = static_cast<ReadState*>(png_get_progressive_ptr(png));
  if (row == nullptr) return;  // unchanged in this pass
  if (row_num >= st->height) png_error(png, "row out of range");
  // For an interlaced image this merges the pass's pixels into what earlier passes left in the
  // row; otherwise it copies the whole row.
  png_progressive_combine_row(png, st->rows + static_cast<std::size_t>(row_num) * st->width * 4, row);
  ++st->rows_seen;
}

void on_end(png_structp png, png_infop) { static_cast<ReadState*>(png_get_progressive_ptr(png))->ended = true; }

// The jump target stays in a frame of its own with nothing to destroy.
bool feed(png_structp png, png_infop info, ReadState& st, std::span<const std::uint8_t> bytes) {
  // Must be set before any call below that can raise an error, as png_longjmp returns to this
  // point.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, st.width, st.height);
  png_set_chunk_malloc_max(png, kPngMemoryLimit);
  // The first call sets the default for chunks libpng does not know; the second extends it to the
  // listed ones, which it does know.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedChunkCount);
  png_set_progressive_read_fn(png, &st, on_info, on_row, on_end);
  // Once the end is seen no further piece is sent. An input of 70000 bytes goes in as 32768, 32768
  // and 4464.
  for (std::size_t at = 0; at < bytes.size() && !st.ended; at += kPngInputPiece) {
    const std::size_t n = std::min(kPngInputPiece, bytes.size() - at);
    png_process_data(png, info, const_cast<png_bytep>(bytes.data() + at), n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_cursor_png(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                         std::uint32_t height, PngReadStats* stats) {
  if (width == 0 || height == 0) return std::nullopt;
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * height * 4);
  ReadState st;
  st.width = width;
  st.height = height;
  st.rows = rows.data();
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning, &st,
                                             counted_malloc, counted_free);
  bool fed = false;
  if (png != nullptr) {
    png_infop info = png_create_info_struct(png);
    if (info != nullptr) fed = feed(png, info, st, bytes);
    // Frees through counted_free, so the ReadState must still be alive here. The peak stays valid
    // afterwards because it never falls.
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
  if (stats != nullptr) stats->peak_bytes = st.peak;
  // Every row must have come, and the end of the image with them.
  const bool complete = fed && st.header_ok && st.ended && (st.interlaced || st.rows_seen == height);
  if (!complete) return std::nullopt;
  return rows;
}

}  // namespace kestrune::render::side_cursor
