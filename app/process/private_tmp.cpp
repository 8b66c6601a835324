/*
 * Chooses one private folder for temporary files and creates uniquely named files in it. write
 * asks Folder::dir for the folder on each call, so the choice is checked again before a new file
 * is made, and then tries random names until one is free. dir holds its lock over the check, the
 * creation and the clean-up, so two threads cannot settle on different folders. Making a folder
 * and accepting it are separate steps: make_dir reports a taken name without judging it, and the
 * privacy check decides afterwards.
 */
#include "app/process/private_tmp.hpp"

#include <cstdio>
#include <string>

#include "kestrune-core/log/log.hpp"
#include "platform/files.hpp"
#include "platform/process_identity.hpp"
#include "platform/random.hpp"

namespace kestrune::app::private_tmp {

namespace stdfs = std::filesystem;
namespace log = core::log;

namespace {

std::string hex16(std::uint64_t v) {
  // Room for 16 digits and the closing zero. The padding keeps the width fixed: 255 becomes
  // 00000000000000ff.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// True when it made the folder; false when a name was already there.
Result<bool, std::error_code> make_dir(const stdfs::path& dir) {
  std::error_code ec;
  const bool made = stdfs::create_directory(dir, ec);
  if (ec) {
    // Something other than a folder under this name can end up here, while an existing folder
    // gives made == false without an error. Both mean that the name is taken.
    if (ec == std::errc::file_exists) return false;
    return err(ec);
  }
  if (!made) return false;
  // The umask may have left group or other bits.
  stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  if (ec) return err(ec);
  return true;
}

// Files (never folders or links) written more than a day ago; every failure skipped.
void remove_old_files(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = stdfs::file_time_type::clock::now();
  for (const auto& entry : it) {
    std::error_code e;
    // Asks about the entry itself, so a link is seen as a link and not judged by its target.
    const auto status = entry.symlink_status(e);
    if (e || stdfs::is_directory(status) || stdfs::is_symlink(status)) continue;
    const auto written = stdfs::last_write_time(entry.path(), e);
    // A time at or after now is sorted out before the subtraction, so a file dated in the future
    // stays. An age of exactly 86400 seconds stays too.
    if (e || written >= now || now - written <= kMaxFileAge) continue;
    stdfs::remove(entry.path(), e);
  }
}

}  // namespace

bool is_private_dir(const stdfs::path& dir) {
  auto& processes = platform::os_processes();
  auto entry = processes.entry_status(dir);
  if (!entry || entry->is_link || !entry->is_dir) return false;
  if (entry->owner_uid != processes.current_account().effective_uid) return false;
  // The mask covers the group and other bits: 0700 leaves 0 and passes, 0750 leaves 0050 and
  // fails.
  return (entry->mode & 0077) == 0;
}

Place runtime_place() {
  return Place{[](const core::fs::EnvLookup& env) { return core::fs::runtime_dir(env); }, std::string(kBaseName)};
}

Folder::Folder(core::fs::EnvLookup env, PrivacyCheck is_private)
    : Folder(runtime_place(), std::move(env), std::move(is_private)) {}

Folder::Folder(Place place, core::fs::EnvLookup env, PrivacyCheck is_private)
    : place_(std::move(place)),
      env_(std::move(env)),
      is_private_(is_private ? std::move(is_private) : PrivacyCheck(is_private_dir)) {}

Result<stdfs::path, TmpError> Folder::dir() {
  std::scoped_lock hold(mu_);
  // Read before chosen_ is set below. A failed call leaves chosen_ empty, so the next one still
  // counts as the first and does the clean-up.
  const bool first = !chosen_;
  if (chosen_ && is_private_(*chosen_)) return *chosen_;

  auto runtime = place_.parent(env_);
  if (!runtime) return Err(TmpError{runtime.error(), {}});
  const auto base = *runtime / place_.base_name;
  if (auto made = make_dir(base); !made) return Err(TmpError{made.error(), {}});

  stdfs::path picked = base;
  if (!is_private_(base)) {
    log::warn(kLogTarget, kNotPrivate, {{"path", base}});
    while (true) {
      picked = *runtime / (std::string(kFreshPrefix) + "-" + hex16(platform::os_random().next_u64()));
      auto made = make_dir(picked);
      if (!made) return Err(TmpError{made.error(), {}});
      // An existing name is not adopted, even if it is private; another number is drawn.
      if (*made) break;
    }
    if (!is_private_(picked)) {
      // The folder's own text goes to the caller; the code says what kind of failure it is.
      TmpError refused{std::make_error_code(std::errc::permission_denied),
                       "new temp dir " + picked.string() + " is not private"};
      log::warn(kLogTarget, refused.text);
      return Err(std::move(refused));
    }
  }
  if (first) remove_old_files(picked);
  chosen_ = picked;
  return picked;
}

Folder& process_folder() {
  // Never destroyed, so code still running during exit can go on using it.
  static auto* folder = new Folder();
  return *folder;
}

Result<stdfs::path, TmpError> write(std::string_view prefix, std::string_view extension, ByteView bytes,
                                    Folder& folder, bool durable) {
  auto dir = folder.dir();
  if (!dir) return Err(dir.error());
  platform::NewFileOptions options;
  options.mode = 0600;
  options.exact_mode = true;
  options.no_follow_dir = true;
  options.sync = durable;
  while (true) {
    const auto name = files::unique_temp_name(prefix, extension);
    auto made = platform::write_new_file(*dir, name, bytes, options);
    if (made) return *dir / name;
    // Only a taken name is worth another try; other errors end the loop.
    if (made.error() != std::errc::file_exists) return Err(TmpError{made.error(), {}});
  }
}

}  // namespace kestrune::app::private_tmp

namespace kestrune::app::files {

std::string unique_temp_name(std::string_view prefix, std::string_view extension) {
  return std::string(prefix) + "-" + private_tmp::hex16(platform::os_random().next_u64()) + "." +
         std::string(extension);
}

}  // namespace kestrune::app::files
