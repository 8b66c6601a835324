#pragma once
// One clipboard content: a text, an image or a set of files and folders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::app::clipboard {

struct Text {
  std::string text;  // UTF-8
};

struct Image {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct Files {
  // Local names keep any bytes they have.
  std::vector<std::filesystem::path> paths;
};

using ClipItem = std::variant<Text, Image, Files>;

// "text", "image" or "files": the kind's name on the wire, in events and logs.
std::string_view kind_name(const ClipItem& item);

// 64-bit fingerprints that both sides compute alike, so an item that came
// from the peer is recognised and not sent back. A text keeps its
// fingerprint through a CR LF to LF conversion on the way.
std::uint64_t text_fingerprint(std::string_view text);
std::uint64_t item_fingerprint(const ClipItem& item);

}  // namespace kestrune::app::clipboard
