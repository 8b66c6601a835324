#pragma once
// Chunks of one source for one chunk size. A file is read a block of about
// 1 MiB at a time and cut into chunks from that block; an earlier chunk
// asked again is read on its own, keeping the block.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/file_send/routes.hpp"

namespace kestrune::app::file_send {

inline constexpr std::uint64_t kBlockBytes = 1048576;

class ChunkReader {
 public:
  // Nothing when the file cannot be opened.
  static std::optional<ChunkReader> open(const FileSource& source, std::uint64_t chunk_size);

  ChunkReader(ChunkReader&& other) noexcept;
  ChunkReader& operator=(ChunkReader&&) = delete;
  ChunkReader(const ChunkReader&) = delete;
  ~ChunkReader();

  // The chunk's bytes, fewer at the end of the file, none past it; valid
  // until the next call. Nothing on a read error.
  std::optional<std::span<const std::uint8_t>> read_chunk(std::uint32_t index);

  std::uint64_t chunks_per_block() const { return per_block_; }

 private:
  ChunkReader(FileSource source, int fd, std::uint64_t chunk_size);
  bool read_at(std::uint64_t offset, std::uint64_t n, std::vector<std::uint8_t>& out);
  std::span<const std::uint8_t> cut(std::span<const std::uint8_t> all, std::uint64_t from) const;

  FileSource source_;
  int fd_ = -1;
  std::uint64_t chunk_ = 0;
  std::uint64_t per_block_ = 1;
  std::vector<std::uint8_t> cache_;
  bool cache_valid_ = false;
  std::uint32_t cached_block_ = 0;
  std::vector<std::uint8_t> single_;  // an earlier chunk read on its own
};

}  // namespace kestrune::app::file_send
