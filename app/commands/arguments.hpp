#pragma once
// Page arguments: the members of the call's argument object, each value
// converted to its parameter's type, and the failure texts of decoding.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::app::commands {

inline constexpr std::string_view kNotWindowText = "current webview is not a WebviewWindow";
// A row whose body has not been built yet.
inline constexpr std::string_view kNotAvailableText = "not available in this build";

std::string no_name_text(std::string_view command);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
std::string state_not_managed_text(std::string_view command);
// What an unanswered call is answered with when its body ended without an answer.
std::string no_answer_text(std::string_view command);

// The members of one argument object as their value texts. A value that is
// not an object (or not JSON) has no members; a repeated key keeps the later value.
class ArgumentMembers {
 public:
  explicit ArgumentMembers(std::string_view json);
  std::optional<std::string_view> find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// One value text as T; the error is the JSON reader's description of the mismatch.
template <class T>
kestrune::Result<T, std::string> decode_value(std::string_view raw) {
  auto r = core::json::from_text<T>(raw);
  if (!r.ok()) return kestrune::err(std::move(r).error().message);
  return std::move(r).value();
}
}  // namespace kestrune::app::commands
