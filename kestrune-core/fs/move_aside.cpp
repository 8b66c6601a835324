#include "kestrune-core/fs/move_aside.hpp"

#include <cerrno>
#include <string>

#include "platform/files.hpp"

namespace kestrune::core::fs {

Result<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file, std::string_view suffix) {
  const std::error_code taken(EEXIST, std::system_category());
  for (int n = 0; n < kMoveAsideNames; ++n) {
    std::filesystem::path aside = file;
    aside += std::string(suffix);
    if (n > 0) aside += "." + std::to_string(n);
    // Looked at first as well: where the file system cannot refuse to
    // replace, the rename below would.
    auto exists = platform::name_exists(aside);
    if (!exists) return err(exists.error());
    if (exists.value()) continue;
    auto moved = platform::rename_no_replace(file, aside);
    if (moved) return aside;
    if (moved.error() != taken && moved.error() != std::errc::file_exists) return err(moved.error());
  }
  return err(taken);
}

}  // namespace kestrune::core::fs
