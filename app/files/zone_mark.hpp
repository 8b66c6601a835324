#pragma once
// Marks a received file as coming from another computer: the zone record
// that a Windows volume keeps in a side stream, kept here as a user
// extended attribute.

#include <filesystem>
#include <string_view>

namespace kestrune::app::files {

inline constexpr std::string_view kZoneAttribute = "user.Zone.Identifier";
inline constexpr std::string_view kZoneRecord = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr std::string_view kZoneMarkFailed = "Zone.Identifier mark failed";

// Never fails for the caller: a file system without user attributes only
// gets a debug line.
void mark_zone_identifier(const std::filesystem::path& path);

}  // namespace kestrune::app::files
