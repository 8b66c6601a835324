#pragma once
// The application's one capability and the command table that results from
// it. The table is worked out by the compiler from the declaration in
// capability.cpp: every set expanded into its permissions, one grant per
// command an allow permission names, kept sorted by command name.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::app::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::size_t kCapabilityWindowCount = 7;

enum class Origin : unsigned char { Local, Remote };

struct CommandGrant {
  std::string_view command;  // "plugin:window|show"
  Origin origin = Origin::Local;
  // Sorted, without duplicates.
  std::span<const std::string_view> windows;
};

// One permission of a plug-in's manifest: "allow-" + the command in kebab case.
struct Permission {
  std::string_view id;       // "core:window:allow-set-focus"
  std::string_view command;  // "plugin:window|set_focus"
};

struct PermissionSet {
  std::string_view id;  // "core:window:default"
  std::span<const std::string_view> members;
};

struct PermissionManifest {
  std::string_view plugin;  // "core:window"
  std::span<const Permission> permissions;
  std::optional<PermissionSet> default_set;
};

struct CommandAuthority {
  std::span<const PermissionManifest> manifests;
  // By command name; a command two permissions name has two grants.
  std::span<const CommandGrant> allowed;
};

const CommandAuthority& command_authority();

// Whole-label glob: "*" is any run of characters (none included), every other
// character stands for itself, case counts.
bool glob_match(std::string_view pattern, std::string_view label);

// The check of one call. Nothing: let through (to the plug-in, or for a
// name without "plugin:", to the application's dispatcher).
std::optional<std::string> check_command(const CommandAuthority& authority, std::string_view command,
                                         std::string_view window_label, Origin origin);

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

}  // namespace kestrune::app::shell
