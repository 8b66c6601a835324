/*
 * Serialises paths into the byte layout of a Windows file drop list and copies byte blocks into
 * global memory. Integers are written byte by byte, low byte first, so the result does not depend
 * on the host's byte order.
 */
#include "kestrune-core/files/drop_list.hpp"

#include <cstring>

#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::core::files {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void put_utf16(std::vector<std::uint8_t>& out, std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    // Valid by now: each sequence is whole.
    const std::size_t len = text::utf8_sequence_length(p, end);
    const char32_t cp = text::utf8_decode_valid(p, len == 0 ? 1 : len);
    // Advances at least one byte, so the loop ends even on a reported length of 0.
    p += len == 0 ? 1 : len;
    // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving units D83D and DE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_u16(out, 0xD800 | (v >> 10));
      put_u16(out, 0xDC00 | (v & 0x3FF));
    } else {
      put_u16(out, cp);
    }
  }
}

}  // namespace

std::vector<std::uint8_t> drop_files_list(std::span<const std::filesystem::path> paths) {
  std::vector<std::uint8_t> out;
  put_u32(out, kDropFilesHeaderSize);
  put_u32(out, 0);  // pt.x
  put_u32(out, 0);  // pt.y
  put_u32(out, 0);  // fNC
  put_u32(out, 1);  // fWide
  for (const auto& p : paths) {
    put_utf16(out, text::to_valid_utf8(p.native()));
    put_u16(out, 0);
  }
  // Closes the list: the single path "/a" takes 20 + 4 + 2 + 2 = 28 bytes.
  put_u16(out, 0);
  return out;
}

Result<platform::GlobalHandle, std::string> global_copy(platform::GlobalMemory& memory,
                                                        std::span<const std::uint8_t> bytes) {
  const platform::GlobalHandle block = memory.allocate_movable(bytes.size());
  if (block == platform::kNoGlobalHandle) return err(std::string(kGlobalAllocFailed));
  void* dst = memory.lock(block);
  if (dst == nullptr) {
    memory.free(block);
    return err(std::string(kGlobalLockFailed));
  }
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  // Unlocked before the handle goes out; the caller locks it again to read.
  memory.unlock(block);
  return block;
}

}  // namespace kestrune::core::files
