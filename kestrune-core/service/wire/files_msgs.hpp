#pragma once
// Data messages of file transfer, folder browsing, the share box and
// screenshots, with the two records they carry. `FileChunk` and `FileBin`
// travel with the binary frames and live beside the catalogue.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// ---------------------------------------------------------------- records

// One entry of a folder listing. `sentinel` marks the note that stands for the
// entries a bounded listing left out; it is written only when true.
struct FsEntry {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;  // 0 for folders
  bool sentinel = false;
  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};
KR_JSON_RECORD(FsEntry, "struct FsEntry", json::field("name", &FsEntry::name), json::field("dir", &FsEntry::dir),
               json::field("size", &FsEntry::size),
               json::field("sentinel", &FsEntry::sentinel, json::kDefault | json::kOmitDefault))

// One item of a share box.
struct BoxItem {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const BoxItem&, const BoxItem&) = default;
};
KR_JSON_RECORD(BoxItem, "struct BoxItem", json::field("id", &BoxItem::id), json::field("name", &BoxItem::name),
               json::field("size", &BoxItem::size))

// ---------------------------------------------------------------- file transfer

struct FileBegin {
  std::uint32_t id = 0;  // the transfer; a message read without it belongs to transfer 0
  std::string name;      // as the peer sent it; receivers make it safe
  std::uint64_t size = 0;
  std::uint32_t chunks = 0;
  friend bool operator==(const FileBegin&, const FileBegin&) = default;
};
KR_JSON_RECORD(FileBegin, "struct variant DataMsgWire::FileBegin",
               json::field("id", &FileBegin::id, json::kDefault), json::field("name", &FileBegin::name),
               json::field("size", &FileBegin::size), json::field("chunks", &FileBegin::chunks))

struct FileEnd {
  std::uint32_t id = 0;
  friend bool operator==(const FileEnd&, const FileEnd&) = default;
};
KR_JSON_RECORD(FileEnd, "struct variant DataMsgWire::FileEnd", json::field("id", &FileEnd::id, json::kDefault))

struct FileAck {
  std::uint32_t id = 0;
  std::uint32_t got = 0;
  std::uint32_t high = 0;
  std::vector<std::uint32_t> missing;
  friend bool operator==(const FileAck&, const FileAck&) = default;
};
KR_JSON_RECORD(FileAck, "struct variant DataMsgWire::FileAck", json::field("id", &FileAck::id),
               json::field("got", &FileAck::got), json::field("high", &FileAck::high),
               json::field("missing", &FileAck::missing))

struct FileResend {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> missing;
  friend bool operator==(const FileResend&, const FileResend&) = default;
};
KR_JSON_RECORD(FileResend, "struct variant DataMsgWire::FileResend", json::field("id", &FileResend::id),
               json::field("missing", &FileResend::missing))

// ---------------------------------------------------------------- folder browsing

struct FsList {
  std::string path;
  friend bool operator==(const FsList&, const FsList&) = default;
};
KR_JSON_RECORD(FsList, "struct variant DataMsgWire::FsList", json::field("path", &FsList::path))

struct FsEntries {
  std::string path;
  std::vector<FsEntry> entries;
  friend bool operator==(const FsEntries&, const FsEntries&) = default;
};
KR_JSON_RECORD(FsEntries, "struct variant DataMsgWire::FsEntries", json::field("path", &FsEntries::path),
               json::field("entries", &FsEntries::entries))

struct FsGet {
  std::string path;
  friend bool operator==(const FsGet&, const FsGet&) = default;
};
KR_JSON_RECORD(FsGet, "struct variant DataMsgWire::FsGet", json::field("path", &FsGet::path))

// ---------------------------------------------------------------- share box

struct BoxList {
  std::vector<BoxItem> items;
  friend bool operator==(const BoxList&, const BoxList&) = default;
};
KR_JSON_RECORD(BoxList, "struct variant DataMsgWire::BoxList", json::field("items", &BoxList::items))

struct BoxGet {
  std::uint32_t id = 0;
  friend bool operator==(const BoxGet&, const BoxGet&) = default;
};
KR_JSON_RECORD(BoxGet, "struct variant DataMsgWire::BoxGet", json::field("id", &BoxGet::id))

// ---------------------------------------------------------------- screenshots

struct ScreenshotReq {
  std::uint32_t id = 0;
  std::uint32_t max_width = 0;
  std::vector<std::uint32_t> missing;
  friend bool operator==(const ScreenshotReq&, const ScreenshotReq&) = default;
};
KR_JSON_RECORD(ScreenshotReq, "struct variant DataMsgWire::ScreenshotReq", json::field("id", &ScreenshotReq::id),
               json::field("max_width", &ScreenshotReq::max_width),
               json::field("missing", &ScreenshotReq::missing, json::kDefault))

struct ScreenshotBegin {
  std::uint32_t id = 0;
  std::uint32_t size = 0;
  std::uint32_t chunks = 0;
  std::string error;  // empty when the picture follows
  friend bool operator==(const ScreenshotBegin&, const ScreenshotBegin&) = default;
};
KR_JSON_RECORD(ScreenshotBegin, "struct variant DataMsgWire::ScreenshotBegin",
               json::field("id", &ScreenshotBegin::id), json::field("size", &ScreenshotBegin::size),
               json::field("chunks", &ScreenshotBegin::chunks),
               json::field("error", &ScreenshotBegin::error, json::kDefault))

struct ScreenshotChunk {
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  Bytes data;
  friend bool operator==(const ScreenshotChunk&, const ScreenshotChunk&) = default;
};
KR_JSON_RECORD(ScreenshotChunk, "struct variant DataMsgWire::ScreenshotChunk",
               json::field("id", &ScreenshotChunk::id), json::field("index", &ScreenshotChunk::index),
               json::field("data", &ScreenshotChunk::data))

// ---------------------------------------------------------------- helpers of the features

// The two piece sizes a file sender may choose.
inline constexpr std::uint32_t kFilePieceSmall = 1191;
inline constexpr std::uint32_t kFilePieceLarge = 2048;
// A progress report lists at most this many missing pieces.
inline constexpr std::size_t kFileAckMaxMissing = 128;

// Pieces of a file of `size` bytes cut at `piece_size`; none when the count
// does not fit in 32 bits (such a transfer is not started) or the piece size is 0.
std::optional<std::uint32_t> file_chunk_count(std::uint64_t size, std::uint32_t piece_size);

// The receiving end's progress report over the distinct piece indices it holds
// (any order, repeats allowed).
FileAck file_ack(std::uint32_t id, std::vector<std::uint32_t> received);

// Bounds of a listing before it is sent.
inline constexpr std::size_t kListingMaxEntries = 500;
inline constexpr std::size_t kListingMaxBytes = 49152;
inline constexpr std::size_t kListingEntryOverhead = 48;
// Words of the note that stands for the entries left out: "… N daha".
inline constexpr std::string_view kListingEllipsis = "\xE2\x80\xA6";
inline constexpr std::string_view kListingMoreWord = "daha";

// Keeps the leading entries within the bounds and, when any are left out,
// appends the sentinel note with their count.
void bound_listing(std::vector<FsEntry>& entries);

}  // namespace kestrune::core::service::wire
