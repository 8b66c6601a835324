#pragma once
// One exchange with the account server's JSON interface: one answer or one
// failure, the failure either the transport's or the server's status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/api/client.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::account::api {

inline constexpr std::string_view kUnreachablePrefix = "Cannot reach the account server (";
inline constexpr std::string_view kUnreachableSuffix = ").";
inline constexpr std::string_view kAnsweredPrefix = "The account server answered ";
inline constexpr std::string_view kJsonContentType = "application/json";

struct Transport {
  std::string text;
  friend bool operator==(const Transport&, const Transport&) = default;
};
struct Status {
  std::string message;
  std::uint16_t status = 0;
  core::json::Value body;
  friend bool operator==(const Status&, const Status&) = default;
};
using ApiError = std::variant<Transport, Status>;

// "Cannot reach the account server (text)." or the status's message.
std::string error_text(const ApiError& error);

// The answer's value: trimmed empty is null, a JSON text is its value, any
// other text a JSON string of it; 200 to 299 succeed.
Result<core::json::Value, ApiError> parse_answer(std::uint16_t status, std::string_view text);

// The base without its trailing "/" and the path as it is.
std::string join_url(std::string_view base, std::string_view path);
// The same, or the "not a valid URL" text when the base is no server base
// (a query, a fragment or user info would swallow the path or carry a
// secret) or the joined text is no URL. Nothing is sent for it.
Result<std::string, std::string> request_url(std::string_view base, std::string_view path);

// The process's client (made on first use).
core::runtime::Task<Result<core::json::Value, ApiError>> call(std::string method, std::string base, std::string path,
                                                             std::optional<std::string> token,
                                                             std::optional<core::json::Value> body);
// The same over a given slot.
core::runtime::Task<Result<core::json::Value, ApiError>> call(ClientSlot& slot, std::string method, std::string base,
                                                             std::string path, std::optional<std::string> token,
                                                             std::optional<core::json::Value> body);

}  // namespace kestrune::app::account::api
