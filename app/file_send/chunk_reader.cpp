/*
 * Serves numbered chunks of a source that is either bytes in memory or an open file. Memory is cut
 * directly; a file goes through one cached block, which moves forward as higher chunks are asked
 * for. The returned spans point into the source or the reader's own buffers.
 */
#include "app/file_send/chunk_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kestrune::app::file_send {

std::optional<ChunkReader> ChunkReader::open(const FileSource& source, std::uint64_t chunk_size) {
  // The constructor divides by the chunk size.
  if (chunk_size == 0) return std::nullopt;
  int fd = -1;
  if (const auto* path = std::get_if<std::filesystem::path>(&source)) {
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
  }
  return ChunkReader(source, fd, chunk_size);
}

// Whole chunks per block, at least one when a chunk is larger than a block. With chunks of 1191
// bytes, 1048576 / 1191 gives 880.
ChunkReader::ChunkReader(FileSource source, int fd, std::uint64_t chunk_size)
    : source_(std::move(source)), fd_(fd), chunk_(chunk_size), per_block_(std::max<std::uint64_t>(1, kBlockBytes / chunk_size)) {}

// The source object's descriptor becomes -1, so only the new owner closes it.
ChunkReader::ChunkReader(ChunkReader&& other) noexcept
    : source_(std::move(other.source_)),
      fd_(std::exchange(other.fd_, -1)),
      chunk_(other.chunk_),
      per_block_(other.per_block_),
      cache_(std::move(other.cache_)),
      cache_valid_(other.cache_valid_),
      cached_block_(other.cached_block_),
      single_(std::move(other.single_)) {}

ChunkReader::~ChunkReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because pread may return less than asked. Reaching the end of the file is a success with a
// shorter buffer.
bool ChunkReader::read_at(std::uint64_t offset, std::uint64_t n, std::vector<std::uint8_t>& out) {
  out.resize(n);
  std::uint64_t have = 0;
  while (have < n) {
    const ssize_t r = ::pread(fd_, out.data() + have, n - have, static_cast<off_t>(offset + have));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;  // end of file
    have += static_cast<std::uint64_t>(r);
  }
  out.resize(have);
  return true;
}

// Both ends are clamped, so a start past the data gives an empty span.
std::span<const std::uint8_t> ChunkReader::cut(std::span<const std::uint8_t> all, std::uint64_t from) const {
  const std::uint64_t start = std::min<std::uint64_t>(all.size(), from);
  const std::uint64_t end = std::min<std::uint64_t>(all.size(), start + chunk_);
  return all.subspan(start, end - start);
}

std::optional<std::span<const std::uint8_t>> ChunkReader::read_chunk(std::uint32_t index) {
  if (const auto* bytes = std::get_if<SharedBytes>(&source_)) {
    if (!*bytes) return std::span<const std::uint8_t>{};
    return cut(**bytes, std::uint64_t{index} * chunk_);
  }
  // With 880 chunks of 1191 bytes per block, chunk 900 lies in block 1 and is cut from 20 * 1191 =
  // 23820 bytes into it.
  const auto block = static_cast<std::uint32_t>(index / per_block_);
  // A resend of an earlier chunk must not push out the block that the newer chunks are being cut
  // from.
  if (cache_valid_ && block < cached_block_) {
    if (!read_at(std::uint64_t{index} * chunk_, chunk_, single_)) return std::nullopt;
    return std::span<const std::uint8_t>(single_);
  }
  if (!cache_valid_ || block != cached_block_) {
    // Cleared first, since a failed read leaves the buffer partly overwritten.
    cache_valid_ = false;
    if (!read_at(std::uint64_t{block} * per_block_ * chunk_, per_block_ * chunk_, cache_)) return std::nullopt;
    cache_valid_ = true;
    cached_block_ = block;
  }
  return cut(cache_, chunk_ * (index % per_block_));
}

}  // namespace kestrune::app::file_send
