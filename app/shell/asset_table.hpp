#pragma once
// The page files built into the program: each one Brotli stream under its
// path, with the script hashes the page's security policy needs. The table
// is generated when the program is built (tools/ui_embed); a program links
// exactly one table.

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrune::app::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  const unsigned char* data = nullptr;
  std::size_t size = 0;      // compressed
  std::size_t raw_size = 0;  // decompressed
};

struct DocumentHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // of the document's inline scripts
};

struct AssetTable {
  std::span<const EmbeddedFile> files;  // sorted by path
  std::span<const std::string_view> script_hashes;
  std::span<const DocumentHashes> documents;
};

// Defined by the generated table the program links.
const AssetTable& embedded_asset_table();

}  // namespace kestrune::app::shell
