// A peer's list of files, read by the strict reader and checked: whatever the
// bytes, every planned path stays relative, made of at most 32 pieces, none
// of them empty, "." or "..", and none holding a separator.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/clipboard/list_check.hpp"
#include "kestrune-core/config/manifest.hpp"

namespace {

void must(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024 * 1024) return 0;  // the fetch refuses a longer list
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = kestrune::core::config::manifest::read(bytes);
  if (!parsed) return 0;
  auto planned = kestrune::app::clipboard::pull::check_entries(parsed.value().entries);
  if (!planned) return 0;
  for (const auto& e : planned.value()) {
    must(e.path.is_relative() && !e.path.has_root_name() && !e.path.has_root_directory());
    std::size_t pieces = 0;
    for (const auto& piece : e.path) {
      const auto s = piece.native();
      must(!s.empty() && s != "." && s != "..");
      must(s.find('/') == std::string::npos && s.find('\\') == std::string::npos);
      ++pieces;
    }
    must(pieces >= 1 && pieces <= kestrune::app::clipboard::kMaxSetDepth);
  }
  return 0;
}
