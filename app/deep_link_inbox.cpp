/*
 * Passes links between two launches through files in a folder. The writer names each file by time
 * and process, writes it under a temporary suffix and then renames it. The drain lists the folder,
 * sorts by name so that links come back in the order of their timestamps, and clears entries as it
 * goes. A file's age decides whether a link is read and whether a temporary file may be removed.
 */
#include "app/deep_link_inbox.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/os_error.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/files.hpp"

namespace kestrune::app {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kNameDigits = 32;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file's age is known and at most `max_age`; a time in the future is not fresh.
bool is_fresh(const stdfs::path& p, std::chrono::seconds max_age, platform::WallTime now) {
  std::error_code ec;
  const auto written = stdfs::last_write_time(p, ec);
  if (ec) return false;
  const auto written_wall = std::chrono::file_clock::to_sys(written);
  // Without this test a future time would give a negative age, which passes the comparison below.
  if (written_wall > now) return false;
  return now - written_wall <= max_age;
}

}  // namespace

std::optional<std::string> deep_link_arg(std::span<const std::string> args) {
  // The link must be the sole argument after the program path; one that stands among other options
  // is not picked up.
  if (args.size() != 2) return std::nullopt;
  const std::string& a = args[1];
  // The prefix is ASCII, so a match also ends a character at its ninth byte.
  if (a.size() < kLaunchLinkPrefix.size()) return std::nullopt;
  if (!core::text::ascii_iequals(std::string_view(a).substr(0, kLaunchLinkPrefix.size()), kLaunchLinkPrefix)) {
    return std::nullopt;
  }
  return a;
}

std::optional<stdfs::path> deep_link_inbox_dir(const core::fs::EnvLookup& env) {
  auto data = core::fs::local_data_dir(env);
  if (!data) return std::nullopt;
  return *data / kInboxFolderName;
}

std::string inbox_entry_name(platform::WallTime now, long pid) {
  const auto since = now.time_since_epoch();
  std::uint64_t ns = 0;
  if (since.count() > 0) ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  std::string digits = std::to_string(ns);
  // Zero padding makes name order equal time order: unpadded, 10 would sort before 9. A 64-bit
  // count has at most 20 digits, so it fits in the 32.
  std::string name(kNameDigits - std::min(kNameDigits, digits.size()), '0');
  name += digits;
  name += '-';
  name += std::to_string(pid);
  return name;
}

Result<void, std::string> deep_link_inbox_write(const stdfs::path& dir, std::string_view link, platform::WallTime now) {
  if (link.size() > kMaxLinkBytes) return err(std::string(kLinkTooLong));
  if (auto made = platform::create_dirs(dir, 0700); !made) return err(os_error_text(made.error()));
  const std::string name = inbox_entry_name(now, platform::current_pid());
  // The drain never reads a .tmp name, so it cannot pick up a half-written link; the rename below
  // publishes the finished file.
  const std::string temp = name + std::string(kInboxTempSuffix);
  platform::NewFileOptions opts;
  opts.mode = 0600;
  opts.exact_mode = true;
  if (auto w = platform::write_new_file(dir, temp, as_bytes(link), opts); !w) return err(os_error_text(w.error()));
  if (auto r = platform::rename_replace(dir / temp, dir / (name + std::string(kInboxLinkSuffix))); !r) {
    return err(os_error_text(r.error()));
  }
  return {};
}

Result<void, std::string> deep_link_inbox_write(const stdfs::path& dir, std::string_view link) {
  return deep_link_inbox_write(dir, link, std::chrono::system_clock::now());
}

std::vector<std::string> drain_deep_link_inbox(const stdfs::path& dir, std::chrono::seconds max_age,
                                               platform::WallTime now) {
  std::vector<std::string> links;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return links;
  std::vector<stdfs::path> entries;
  // The paths are collected first because the loop below deletes entries from the same folder.
  for (const auto& e : it) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.filename().native() < b.filename().native(); });

  for (const auto& p : entries) {
    const bool fresh = is_fresh(p, max_age, now);
    if (ends_with(p.filename().native(), kInboxTempSuffix)) {
      // Still being written by a later launch, or left by a failed rename.
      if (!fresh) platform::remove_quietly(p);
      continue;
    }
    std::error_code sec;
    // This looks at the entry itself, so a symbolic link is recognised as one and dropped unread,
    // whatever it points to.
    const auto st = stdfs::symlink_status(p, sec);
    const bool readable = fresh && !sec && st.type() != stdfs::file_type::directory &&
                          st.type() != stdfs::file_type::symlink;
    if (readable) {
      auto text = platform::read_small_regular_file(p, kMaxLinkBytes);
      // Text that cannot be read or is not valid UTF-8 gives no link, and its file is still
      // removed below.
      if (text && core::text::is_valid_utf8(*text)) links.push_back(std::move(*text));
    }
    if (st.type() == stdfs::file_type::directory) {
      std::error_code rec;
      // remove() deletes a directory only when it is empty; otherwise it sets the error code,
      // which is ignored, and the directory stays.
      stdfs::remove(p, rec);
    } else {
      platform::remove_quietly(p);
    }
  }
  return links;
}

}  // namespace kestrune::app
