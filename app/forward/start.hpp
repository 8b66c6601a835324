#pragma once
// Starting a forward: the device from the account's list, the local port
// (the remembered one when it is free), the first host link, the session
// task and the table entry.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::forward {

inline constexpr std::size_t kLabelScalars = 80;
inline constexpr std::string_view kNoDeviceKey = "forward.noDevice";
inline constexpr std::string_view kNoPortPrefix = "No local port: ";
inline constexpr std::string_view kStartedLog = "forward: started";

// Answers the forward list on success.
core::runtime::Task<Result<core::json::Value, commands::AccountError>> forward_start(shell::AppHandle app,
                                                                                      std::string device_id,
                                                                                      std::string service,
                                                                                      std::string label);

void register_start_command(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::forward
