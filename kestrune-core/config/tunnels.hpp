#pragma once
// tunnels.json: this device's account tunnels and whether the tunnel service is on.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::core::config::tunnels {

inline constexpr std::string_view kFileName = "tunnels.json";
// Members of a server tunnel object that the list synchronisation reads.
inline constexpr std::string_view kTunnelIdMember = "id";
inline constexpr std::string_view kThisDeviceMember = "this_device";
inline constexpr std::string_view kEnabledMember = "enabled";
inline constexpr std::string_view kDetachedMember = "detached";

struct Target {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Local {
  std::string id;
  Target target;
  bool enabled = true;
  std::string user;  // empty when no account user owns the entry
  friend bool operator==(const Local&, const Local&) = default;
};

// In the file a Local is one flat object: the target's keys stand beside the others.
struct LocalEntry {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool enabled = true;
  std::string user;
};

KR_JSON_RECORD(LocalEntry, "struct Local", json::field("id", &LocalEntry::id),
               json::field("host", &LocalEntry::host), json::field("port", &LocalEntry::port),
               json::field("tls", &LocalEntry::tls, json::kDefault),
               json::field("enabled", &LocalEntry::enabled, json::kDefault),
               json::field("user", &LocalEntry::user, json::kDefault | json::kOmitDefault))

}  // namespace kestrune::core::config::tunnels

namespace kestrune::core::json {
template <>
struct Codec<config::tunnels::LocalEntry> : config::ObjectRecord<config::tunnels::LocalEntry> {};

template <>
struct Codec<config::tunnels::Local> {
  static bool read(Reader& r, config::tunnels::Local& out) {
    config::tunnels::LocalEntry e;
    if (!Codec<config::tunnels::LocalEntry>::read(r, e)) return false;
    out = config::tunnels::Local{std::move(e.id), {std::move(e.host), e.port, e.tls}, e.enabled, std::move(e.user)};
    return true;
  }
  static void write(Writer& w, const config::tunnels::Local& v) {
    Codec<config::tunnels::LocalEntry>::write(
        w, config::tunnels::LocalEntry{v.id, v.target.host, v.target.port, v.target.tls, v.enabled, v.user});
  }
};
}  // namespace kestrune::core::json

namespace kestrune::core::config::tunnels {

struct FileData {
  std::vector<Local> tunnels;
  bool service = false;
  friend bool operator==(const FileData&, const FileData&) = default;
};

KR_JSON_RECORD(FileData, "struct FileData", json::field("tunnels", &FileData::tunnels, json::kDefault),
               json::field("service", &FileData::service, json::kDefault))

}  // namespace kestrune::core::config::tunnels

namespace kestrune::core::json {
template <>
struct Codec<config::tunnels::FileData> : config::ObjectRecord<config::tunnels::FileData> {};
}  // namespace kestrune::core::json

namespace kestrune::core::config::tunnels {

json::Result<FileData> read(std::string_view bytes);
// Pretty, two-space indent; "user" only when not empty.
std::string to_text(const FileData& data);

// A missing, unreadable or bad file is no tunnels with the service off, silently.
FileData load_file(const std::filesystem::path& path);
// Writes the whole list by atomic replacement; the caller logs a failure.
Result<void, std::error_code> save_file(const std::filesystem::path& path, const FileData& data);

// Whether a stored record stays when the list is synchronised with the
// account (`user_id` is the signed-in user, empty when signed out;
// `server_tunnels` the account server's tunnel list). Another user's records,
// and every record while signed out, stay as they are. Otherwise the first
// listed tunnel of the record's id decides: one that runs on this device
// adopts the record (owner and enabled flag taken over), one of another
// device keeps it only when it is marked detached, an unlisted id drops it.
bool keep_record(Local& record, std::string_view user_id, std::span<const json::Value> server_tunnels);

}  // namespace kestrune::core::config::tunnels
