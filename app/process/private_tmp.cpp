#include "app/process/private_tmp.hpp"

#include <string>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace kestrune::app::private_tmp {

Result<std::filesystem::path, std::error_code> dir(const core::fs::EnvLookup& env) {
  auto runtime = core::fs::runtime_dir(env);
  if (!runtime) return Err(runtime.error());
  auto tmp = *runtime / "tmp";
  if (auto ok = core::fs::ensure_private_dir(tmp); !ok) return Err(ok.error());
  return tmp;
}

}  // namespace kestrune::app::private_tmp

namespace kestrune::app::files {

Result<std::filesystem::path, std::error_code> create_temp_file(std::string_view prefix, std::string_view extension,
                                                                const core::fs::EnvLookup& env) {
  auto folder = private_tmp::dir(env);
  if (!folder) return Err(folder.error());
  platform::NewFileOptions options;
  options.mode = 0600;
  options.exact_mode = true;
  options.no_follow_dir = true;
  while (true) {
    const auto name = std::string(prefix) + "-" + std::to_string(platform::os_random().next_u64()) + "." +
                      std::string(extension);
    auto made = platform::write_new_file(*folder, name, {}, options);
    if (made) return *folder / name;
    if (made.error() != std::errc::file_exists) return Err(made.error());
  }
}

}  // namespace kestrune::app::files
