#include "platform/user_names.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace kestrune::platform {

namespace {

// The password database's entry of this process's user, copied out.
struct Entry {
  std::string name;
  std::string gecos;
};

std::optional<Entry> own_entry() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Entry{pw.pw_name ? pw.pw_name : "", pw.pw_gecos ? pw.pw_gecos : ""};
}

}  // namespace

std::optional<std::string> user_full_name() {
  auto entry = own_entry();
  if (!entry) return std::nullopt;
  // The full name is the part of the comment field before its first comma.
  std::string full = entry->gecos.substr(0, entry->gecos.find(','));
  if (full.empty()) return std::nullopt;
  return full;
}

std::optional<std::string> user_login_name() {
  auto entry = own_entry();
  if (!entry || entry->name.empty()) return std::nullopt;
  return entry->name;
}

}  // namespace kestrune::platform
