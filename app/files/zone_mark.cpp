#include "app/files/zone_mark.hpp"

#include <sys/xattr.h>

#include <string>

#include "app/files/file_error.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::files {

void mark_zone_identifier(const std::filesystem::path& path) {
  static_assert(kZoneRecord.size() == 26);
  // Replaces an earlier mark; the attribute of a link's target is never touched.
  if (::lsetxattr(path.c_str(), std::string(kZoneAttribute).c_str(), kZoneRecord.data(), kZoneRecord.size(), 0) != 0) {
    core::log::debug(kLogTarget, kZoneMarkFailed, {{"path", path}});
  }
}

}  // namespace kestrune::app::files
