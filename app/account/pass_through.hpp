#pragma once
// Which account-server resources the organisation and scripts pages may
// reach through their pass-through commands. Pure: no I/O, no state, any
// thread. Every comparison is exact and case-sensitive.

#include <optional>
#include <string_view>

namespace kestrune::app::account {

// 36 characters, '-' at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
bool is_uuid_text(std::string_view text);

namespace orgs {

inline constexpr std::size_t kInviteCodeChars = 47;
inline constexpr std::string_view kInviteCodePrefix = "kri_";
inline constexpr std::size_t kMaxDomainChars = 253;
inline constexpr std::size_t kMaxQueryChars = 512;

// "kri_" and 43 letters, digits, '-' or '_'.
bool invite_code_valid(std::string_view segment);
// 1 to 253 of a-z, 0-9, '-', '.'; no "..", no leading or trailing '.'.
bool domain_allowed(std::string_view segment);
// The text after '?': pairs of a known key and a value without '='.
bool query_allowed(std::string_view query);
// The whole request path, query included. The method is the command's to check.
bool path_allowed(std::string_view path);

}  // namespace orgs

namespace scripts {

// The method to send (GET, POST, PATCH or DELETE), or none when the pair is refused.
std::optional<std::string_view> call_allowed(std::string_view method, std::string_view path);

}  // namespace scripts

}  // namespace kestrune::app::account
