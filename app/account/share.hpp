#pragma once
// The account server calls of the session links: made with the session
// token, or with the guest key on a guest device, and answered with plain
// texts for the page. Only the link paths are reachable this way, so a
// link id can never steer the bearer credential to another endpoint.

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::share {

inline constexpr std::string_view kLinksPath = "/v1/links";
inline constexpr std::string_view kUsedSuffix = "/used";
inline constexpr std::string_view kBadLinkIdText = "the link id is not valid";

// "/v1/links", "/v1/links/<id>" or "/v1/links/<id>/used" with a link id.
bool is_link_path(std::string_view path);

// One exchange, never retried: the answer's JSON value, or the "err.signIn"
// text without a credential, the "Cannot reach" text, or the server's message.
core::runtime::Task<Result<core::json::Value, std::string>> call(shell::AppHandle app, std::string method,
                                                                std::string path,
                                                                std::optional<core::json::Value> body = {});

}  // namespace kestrune::app::account::share
