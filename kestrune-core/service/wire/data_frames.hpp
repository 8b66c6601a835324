#pragma once
// The data messages that carry bulk bytes: file pieces, terminal and forward
// segments. They leave as binary frames (tag, two big-endian numbers, bytes);
// the three that have a JSON form are read from it too.

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

enum class FrameTag : std::uint8_t { FileChunk = 6, TermData = 12, FwdData = 13 };
// Tag byte and the two numbers.
inline constexpr std::size_t kFrameHeaderLen = 9;

// One piece of a file as it arrives.
struct FileChunk {
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  Bytes data;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};
KR_JSON_RECORD(FileChunk, "struct variant DataMsgWire::FileChunk",
               json::field("id", &FileChunk::id, json::kDefault), json::field("index", &FileChunk::index),
               json::field("data", &FileChunk::data))

// A piece of a file as it is sent: only ever a binary frame, arriving as FileChunk.
struct FileBin {
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  Bytes data;
  friend bool operator==(const FileBin&, const FileBin&) = default;
};

// One segment of a terminal stream.
struct TermData {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  Bytes data;
  friend bool operator==(const TermData&, const TermData&) = default;
};
KR_JSON_RECORD(TermData, "struct variant DataMsgWire::TermData", json::field("id", &TermData::id),
               json::field("seq", &TermData::seq), json::field("data", &TermData::data))

// One segment of a forwarded connection.
struct FwdData {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  Bytes data;
  friend bool operator==(const FwdData&, const FwdData&) = default;
};
KR_JSON_RECORD(FwdData, "struct variant DataMsgWire::FwdData", json::field("id", &FwdData::id),
               json::field("seq", &FwdData::seq), json::field("data", &FwdData::data))

// A whole frame of 9 + data.size() bytes.
Bytes encode_data_frame(FrameTag tag, std::uint32_t first, std::uint32_t second, ByteView data);

}  // namespace kestrune::core::service::wire
