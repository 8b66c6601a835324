#pragma once
// The page's settings: read the record, or replace it whole, keeping the
// cell, config.json, the account's device record and the port mapping in step.

#include <functional>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::commands {

inline constexpr std::string_view kGetConfigLog = "get_config invoked (frontend JS is running)";

// Run after every stored save, once the account update has started: brings
// the router's port mapping in line with the new record. None does nothing.
using PortMappingSync = std::function<core::runtime::Task<>(shell::AppHandle)>;

void register_settings_commands(Registry& registry, const shell::AppHandle& app, PortMappingSync sync = {});

}  // namespace kestrune::app::commands
