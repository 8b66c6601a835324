/*
 * Makes the "clip-" folders that pulled data is stored in and removes old ones. make_folder_pruned
 * lists the entries under a parent, sorts them newest first, drops the stale ones, then makes a
 * folder and records it in a process-wide in-use table. The caller hands that folder back with
 * release_folder, after which a later prune may remove it. make_private_folder goes straight to
 * make_folder, with neither pruning nor a record in the table.
 */
#include "app/clipboard/pull.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_set>
#include <vector>

#include "app/clipboard/locked.hpp"
#include "app/files/transfer_dir.hpp"
#include "common/keyed_hash.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"
#include "platform/random.hpp"

namespace kestrune::app::clipboard::pull {

namespace fs = std::filesystem;

namespace {

// One generator per thread, seeded from the system's random source on the thread's first call, so
// drawing needs no lock. A repeated value does no harm, as make_folder draws again when the name
// is taken.
std::uint32_t thread_random_u32() {
  thread_local std::mt19937 gen([] {
    std::seed_seq seq{platform::os_random().next_u64(), platform::os_random().next_u64()};
    return std::mt19937(seq);
  }());
  return static_cast<std::uint32_t>(gen());
}

// Equal paths (component by component) hash alike; the words are random so
// the buckets do not depend on the names alone.
struct PathHash {
  KeyedHash keyed = [] {
    KeyedHash h;
    h.k0 = platform::os_random().next_u64();
    h.k1 = platform::os_random().next_u64() | 1;
    return h;
  }();
  std::size_t operator()(const fs::path& p) const noexcept { return keyed(fs::hash_value(p)); }
};

struct InUse {
  std::mutex mu;
  // Guarded by mu. Paths are compared as spelled, piece by piece, so a folder must be released and
  // looked up under the spelling make_folder_pruned returned.
  std::unordered_set<fs::path, PathHash> folders;
};

InUse& in_use() {
  static InUse* table = new InUse;  // outlives every thread that still releases
  return *table;
}

constexpr std::string_view kInUseWhat = "pull folders in use";

struct Candidate {
  fs::path path;
  std::timespec mtime{};
  bool is_dir = false;
  bool is_link = false;
};

bool newer(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::vector<Candidate> list_candidates(const fs::path& parent) {
  std::vector<Candidate> out;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  // A missing or unreadable parent gives an empty list, so there is nothing to prune.
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().native();
    if (name.size() < kFolderPrefix.size() || name.compare(0, kFolderPrefix.size(), kFolderPrefix) != 0) continue;
    struct stat st{};
    // The entry itself: a link is judged and removed as a link, never followed.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out.push_back({it->path(), st.st_mtim, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  return out;
}

void remove_candidate(const Candidate& c) {
  std::error_code ec;
  if (c.is_link) {
    fs::remove(c.path, ec);  // the link only
  } else if (c.is_dir) {
    fs::remove_all(c.path, ec);  // does not follow links inside
  }
  // Anything else is no folder and stays.
}

}  // namespace

Result<fs::path, std::string> make_folder(const fs::path& parent) { return make_folder(parent, thread_random_u32); }

Result<fs::path, std::string> make_folder(const fs::path& parent, const NameDraw& draw) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Err(ec.message());
  for (int i = 0; i < kFolderTries; ++i) {
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", draw());
    // A draw of 0x2a gives "clip-0000002a".
    fs::path folder = parent / (std::string(kFolderPrefix) + hex.data());
    if (fs::create_directory(folder, ec)) return folder;
    // create_directory answers false without an error when the name exists.
    if (ec && ec != std::errc::file_exists) return Err(ec.message());
  }
  return Err(std::string(kNoFreeFolderName));
}

// Listing, removing, making and marking run under one lock, so no other prune can see the new
// folder before it is in the table. make_folder does not take this lock and can be called here;
// release_folder and folder_in_use would lock the same mutex again.
Result<fs::path, std::string> make_folder_pruned(const fs::path& parent, std::size_t keep) {
  auto& table = in_use();
  return with_lock(table.mu, kInUseWhat, [&]() -> Result<fs::path, std::string> {
    auto candidates = list_candidates(parent);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return newer(a.mtime, b.mtime); });
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    for (std::size_t pos = 0; pos < candidates.size(); ++pos) {
      const auto& c = candidates[pos];
      if (table.folders.contains(c.path)) continue;
      const bool recent = c.mtime.tv_sec >= now.tv_sec - kKeepSeconds;  // a time ahead counts as recent
      // With keep 3 and entries aged 1, 2, 30 and 31 hours, the first two stay; the third is
      // within keep but over a day old and goes, as does the fourth.
      if (pos < keep && recent) continue;
      remove_candidate(c);
    }
    auto made = make_folder(parent);
    // Exempt from pruning until release_folder, so a success needs a matching release.
    if (made) table.folders.insert(*made);
    return made;
  });
}

void release_folder(const fs::path& folder) {
  auto& table = in_use();
  with_lock(table.mu, kInUseWhat, [&] { table.folders.erase(folder); });
}

bool folder_in_use(const fs::path& folder) {
  auto& table = in_use();
  return with_lock(table.mu, kInUseWhat, [&] { return table.folders.contains(folder); });
}

Result<fs::path, std::string> make_private_folder() { return make_private_folder(files::transfer_folder()); }

Result<fs::path, std::string> make_private_folder(private_tmp::Folder& transfer) {
  auto dir = transfer.dir();
  if (!dir) return Err(dir.error().message());
  return make_folder(*dir);
}

}  // namespace kestrune::app::clipboard::pull
