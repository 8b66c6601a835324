/*
 * Checks how a ChunkReader cuts a file or a byte vector into numbered chunks, and which reads it
 * answers from the block it keeps. The fixture supplies a temporary directory and writes the
 * source file there. Expected chunks are cut from the test's own copy of the bytes. Rewriting the
 * file under an open reader shows which reads go to the disk.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

#include "app/file_send/chunk_reader.hpp"

namespace kestrune::app::file_send {
namespace {

// Byte 0 is 0 and byte 1191, the first of the next 1191-byte chunk, is (8337 + 1) & 0xff = 146, so
// reading the wrong neighbour shows.
Bytes chunk_reader_pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 1191) & 0xff);
  return b;
}

class FileSendChunkReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/kestrune-chunks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path write(const Bytes& b) {
    auto p = dir_ / "f";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
  }
  // Copies the bytes out, so a later read cannot change them. A missing value fails the test and
  // then counts as empty.
  static Bytes bytes_of(std::optional<std::span<const std::uint8_t>> s) {
    EXPECT_TRUE(s.has_value());
    return s ? Bytes(s->begin(), s->end()) : Bytes{};
  }
  std::filesystem::path dir_;
};

TEST_F(FileSendChunkReader, BlocksHoldWholeChunksOfAboutOneMebibyte) {
  struct Case {
    std::uint64_t chunk;
    std::uint64_t per_block;
  };
  // 1048576 / 1191 is 880.4, cut to 880; 2048 fits exactly 512 times; a chunk larger than the
  // block still gives 1, not 0.
  for (const Case c : {Case{1191, 880}, Case{2048, 512}, Case{2 * 1048576, 1}}) {
    auto r = ChunkReader::open(std::make_shared<const Bytes>(), c.chunk);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->chunks_per_block(), c.per_block) << c.chunk;
  }
}

TEST_F(FileSendChunkReader, AnEarlierChunkIsReadOnItsOwnAndKeepsTheCachedBlock) {
  // Two blocks of 880 chunks and 100 bytes: chunks 0 to 1759 are full, 1760 holds the rest.
  const std::size_t size = 1191 * 880 * 2 + 100;
  Bytes bytes = chunk_reader_pattern(size);
  const auto path = write(bytes);
  auto r = ChunkReader::open(path, 1191);
  ASSERT_TRUE(r.has_value());
  auto expect = [&](const Bytes& from, std::uint32_t index) {
    const std::size_t start = std::min<std::size_t>(from.size(), std::size_t{index} * 1191);
    const std::size_t end = std::min<std::size_t>(from.size(), start + 1191);
    return Bytes(from.begin() + static_cast<std::ptrdiff_t>(start), from.begin() + static_cast<std::ptrdiff_t>(end));
  };
  EXPECT_EQ(bytes_of(r->read_chunk(0)), expect(bytes, 0));
  EXPECT_EQ(bytes_of(r->read_chunk(879)), expect(bytes, 879));
  EXPECT_EQ(bytes_of(r->read_chunk(880)), expect(bytes, 880));  // the second block now

  // Change the file under the reader: what it still serves from its block
  // shows the block was kept; the earlier chunk comes fresh from the disk.
  Bytes changed = bytes;
  // Flipping all bits changes every byte and keeps the length, so old and new content cannot be
  // confused.
  for (auto& b : changed) b = static_cast<std::uint8_t>(b ^ 0xff);
  write(changed);
  EXPECT_EQ(bytes_of(r->read_chunk(5)), expect(changed, 5));
  EXPECT_EQ(bytes_of(r->read_chunk(881)), expect(bytes, 881));
  // The last chunk is short, past it there is nothing.
  EXPECT_EQ(bytes_of(r->read_chunk(1760)).size(), 100u);
  EXPECT_TRUE(bytes_of(r->read_chunk(1761)).empty());
  // The offset, 4000000000 * 1191, does not fit in 32 bits.
  EXPECT_TRUE(bytes_of(r->read_chunk(4000000000u)).empty());
}

TEST_F(FileSendChunkReader, EmptyAndMemorySourcesAndAMissingFile) {
  auto empty = ChunkReader::open(write({}), 2048);
  ASSERT_TRUE(empty.has_value());
  // Chunk 0 of an empty file is a present but empty span.
  EXPECT_TRUE(bytes_of(empty->read_chunk(0)).empty());

  const Bytes bytes = chunk_reader_pattern(5000);
  auto shared = std::make_shared<const Bytes>(bytes);
  auto mem = ChunkReader::open(shared, 2048);
  ASSERT_TRUE(mem.has_value());
  const auto second = mem->read_chunk(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data(), shared->data() + 2048) << "a memory source is served in place";
  // 5000 - 4096 leaves 904 bytes, so chunk 3 is the first past the end.
  EXPECT_EQ(bytes_of(mem->read_chunk(2)).size(), 5000u - 4096u);
  EXPECT_TRUE(bytes_of(mem->read_chunk(3)).empty());

  EXPECT_FALSE(ChunkReader::open(dir_ / "absent", 1191).has_value());
}

}  // namespace
}  // namespace kestrune::app::file_send
