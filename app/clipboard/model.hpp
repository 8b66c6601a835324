#pragma once
// One clipboard content: a text, an image or a set of files and folders.

#include <cstdint>
#include <filesystem>
#include <string>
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

}  // namespace kestrune::app::clipboard
