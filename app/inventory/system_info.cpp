/*
 * Builds a JSON description of a Linux machine from files under proc, sys and etc plus three
 * replaceable system calls. system_info fills it section by section; a source that is absent or
 * unparsable leaves its key out, while arch and os fall back to defaults and disks may be an empty
 * array. read_disks does the longest part, filtering the mount table before it asks for sizes.
 * File paths go through root, so another tree can stand in for the real one, but mount points
 * reach calls.space without it.
 */
#include "app/inventory/system_info.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account_agent {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// Streams to the end of the file instead of asking for its size first, since files in proc report
// a size of zero. nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// Accepts plain decimal digits with blanks around them; a sign, a unit or an empty text gives
// nullopt. system_info also uses it to test whether a name ends in a number.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  s = core::text::trim(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A value of os-release: KEY=value with optional quotes.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  for (const auto& line : lines_of(text)) {
    // The length test makes line[key.size()] a valid index, and the '=' test stops a key from
    // matching a longer one that begins the same way. The first matching line wins.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// "\040" and the like, as mountinfo writes spaces, tabs, newlines and backslashes.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs three digits after the backslash; otherwise the backslash is copied as it
    // is. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compared with the lower-cased type from the mount table. A root on overlay, as in many
// containers, is therefore left out of the disk list.
constexpr std::array<std::string_view, 15> kSkippedFileSystems = {
    "proc",     "tmpfs",   "devfs",    "sysfs",  "ramfs",    "overlay",   "iso9660",       "devtmpfs",
    "squashfs", "autofs", "nullfs",   "efivarfs", "fuse.lxcfs", "fuse.portal", "fuse.snapfuse"};
constexpr std::array<std::string_view, 10> kSkippedPrefixes = {
    "/System/Volumes/", "/private/var/vm", "/boot", "/snap/", "/var/lib/docker",
    "/var/lib/snapd",   "/run/",           "/dev/", "/sys/",  "/proc/"};

// An entry ending in a slash covers the directory itself and what lies below it, but not its
// neighbours: "/run/" skips "/run" and "/run/user", not "/running".
bool skipped_mount(std::string_view mount) {
  for (std::string_view p : kSkippedPrefixes) {
    if (mount.starts_with(p)) return true;
    std::string_view bare = p;
    if (bare.ends_with('/')) bare.remove_suffix(1);
    if (mount == bare) return true;
  }
  return false;
}

struct Disk {
  std::string mount;
  std::string device;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool removable = false;
};

// Looks up the kernel's removable flag for the whole disk, first under the device's own name and
// then with the partition suffix removed. "sda1" becomes "sda", and "nvme0n1p2" becomes "nvme0n1p"
// and then "nvme0n1". A device found under neither name counts as fixed.
bool is_removable(const fs::path& root, const std::string& device) {
  if (device.empty()) return false;
  std::string name = fs::path(device).filename().string();
  for (int pass = 0; pass < 2 && !name.empty(); ++pass) {
    if (auto v = read_file(root / "sys" / "block" / name / "removable")) return trimmed(*v) == "1";
    // A partition: its disk's name without the partition number (and nvme's "p").
    while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.pop_back();
    if (name.size() > 1 && name.back() == 'p' && name[name.size() - 2] >= '0' && name[name.size() - 2] <= '9') name.pop_back();
  }
  return false;
}

// Turns the mount table into at most kMaxDisks entries. The cheap filters on type, path and device
// come before the space call, and an unreadable table gives an empty list.
std::vector<Disk> read_disks(const fs::path& root, const SystemCalls& calls) {
  std::vector<Disk> kept;
  const auto text = read_file(root / "proc" / "self" / "mountinfo");
  if (!text) return kept;
  for (const auto& line : lines_of(*text)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // The number of optional fields before the "-" varies, so type and device are found relative
    // to it, while the mount point has the fixed index 4. The checks below guarantee that index
    // and two fields after the dash. Splitting on blanks works because blanks inside a path are
    // escaped.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || std::distance(dash, f.end()) < 3) continue;
    Disk d;
    d.mount = unescape_mount(f[4]);
    const std::string fs_name = ascii_lower(*(dash + 1));
    d.device = unescape_mount(*(dash + 2));
    if (std::find(kSkippedFileSystems.begin(), kSkippedFileSystems.end(), fs_name) != kSkippedFileSystems.end()) continue;
    if (skipped_mount(d.mount)) continue;
    // A device mounted in several places, for instance by bind mounts, is listed once, under its
    // first accepted mount. A mount that was rejected is not in kept and so does not block a later
    // one.
    if (!d.device.empty() &&
        std::any_of(kept.begin(), kept.end(), [&](const Disk& k) { return k.device == d.device; }))
      continue;
    const auto space = calls.space ? calls.space(d.mount) : std::nullopt;
    if (!space) continue;
    d.total = space->total_bytes;
    d.available = space->available_bytes;
    // Drops volumes under 1 GiB and figures that contradict themselves.
    if (d.total < kGiB || d.available > d.total) continue;
    d.removable = is_removable(root, d.device);
    kept.push_back(std::move(d));
  }
  // Puts "/" first, then fixed disks before removable ones, then orders by path. Sorting has to
  // precede the cut below, so that the root disk survives it and removable disks go first.
  std::stable_sort(kept.begin(), kept.end(), [](const Disk& a, const Disk& b) {
    const bool sa = a.mount == "/", sb = b.mount == "/";
    if (sa != sb) return sa;
    if (a.removable != b.removable) return !a.removable;
    return a.mount < b.mount;
  });
  if (kept.size() > kMaxDisks) kept.resize(kMaxDisks);
  return kept;
}

}  // namespace

json::Value system_info(const fs::path& root, const SystemCalls& calls) {
  json::Value v = json::Value::object();
  // An empty std::function would throw when called, so a caller may clear a member of SystemCalls
  // to leave that fact out.
  const auto names = calls.kernel_names ? calls.kernel_names() : std::nullopt;
  const std::string machine = names ? trimmed(names->machine) : std::string();
  v.set("arch", machine.empty() ? std::string("x86_64") : machine);

  const auto os_release = read_file(root / "etc" / "os-release");
  std::string os = os_release ? trimmed(os_release_value(*os_release, "NAME").value_or("")) : std::string();
  v.set("os", os.empty() ? std::string("Linux") : os);
  if (os_release)
    if (auto ver = trimmed(os_release_value(*os_release, "VERSION_ID").value_or("")); !ver.empty()) v.set("os_version", ver);
  if (names)
    if (auto k = trimmed(names->release); !k.empty()) v.set("kernel", k);
  if (auto h = calls.host_name ? calls.host_name() : std::nullopt)
    if (auto t = trimmed(*h); !t.empty()) v.set("hostname", t);

  if (auto stat = read_file(root / "proc" / "stat")) {
    for (const auto& line : lines_of(*stat)) {
      if (!line.starts_with("btime ")) continue;
      // Rounds down to the whole minute, so 1000 becomes 960 and small shifts within a minute
      // report the same value. Zero counts as unknown.
      if (auto t = to_u64(std::string_view(line).substr(6)); t && *t != 0) v.set("booted_at", *t - *t % 60);
      break;
    }
  }

  // Counts physical cores as distinct pairs of package and core id. Hardware threads of one core
  // share a pair, and the package is needed because core ids repeat between sockets: two sockets
  // with cores 0 and 1 give four.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "sys" / "devices" / "system" / "cpu", ec)) {
    const std::string name = e.path().filename().string();
    // Passes over siblings such as "cpufreq" and "cpuidle", whose rest is not a number.
    if (name.size() < 4 || !name.starts_with("cpu") || !to_u64(std::string_view(name).substr(3))) continue;
    auto pkg = read_file(e.path() / "topology" / "physical_package_id");
    auto core = read_file(e.path() / "topology" / "core_id");
    if (pkg && core) cores.emplace(trimmed(*pkg), trimmed(*core));
  }
  if (!cores.empty()) v.set("cores", static_cast<std::uint64_t>(cores.size()));

  if (auto mem = read_file(root / "proc" / "meminfo")) {
    for (const auto& line : lines_of(*mem)) {
      if (!line.starts_with("MemTotal:")) continue;
      std::string rest = trimmed(std::string_view(line).substr(9));
      // The kernel's "kB" here means 1024 bytes: "MemTotal: 16384 kB" is reduced to 16384 and
      // stored as 16,777,216.
      if (rest.ends_with("kB")) rest = trimmed(std::string_view(rest).substr(0, rest.size() - 2));
      if (auto kb = to_u64(rest); kb && *kb != 0) v.set("memory_bytes", *kb * 1024);
      break;
    }
  }

  if (auto info = read_file(root / "proc" / "cpuinfo")) {
    std::uint64_t threads = 0;
    std::optional<std::string> model;
    for (const auto& line : lines_of(*info)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = trimmed(std::string_view(line).substr(0, colon));
      // One "processor" line stands for one logical CPU, and the first model name speaks for the
      // whole machine. A file without such lines sets neither cpu nor threads.
      if (key == "processor") ++threads;
      if (key == "model name" && !model) model = trimmed(std::string_view(line).substr(colon + 1));
    }
    if (threads > 0) {
      if (model && !model->empty()) v.set("cpu", *model);
      v.set("threads", threads);
    }
  }

  json::Value disks = json::Value::array();
  for (const auto& d : read_disks(root, calls)) {
    json::Value o = json::Value::object();
    o.set("mount", d.mount);
    o.set("total_bytes", d.total);
    // Rounded down to whole GiB, so small writes seldom change the report; less than 1 GiB free
    // shows as 0.
    o.set("free_bytes", d.available - d.available % kGiB);
    o.set("removable", d.removable);
    disks.push_back(std::move(o));
  }
  v.set("disks", std::move(disks));
  return v;
}

}  // namespace kestrune::app::account_agent
