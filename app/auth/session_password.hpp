#pragma once
// The host's one-time password as the admission uses it: proving a candidate
// consumes it, and a replacement is told to the pages ("session-password").

#include <string>
#include <string_view>

namespace kestrune::app::shell {
struct AppHandle;
}

namespace kestrune::app::session_password {

inline constexpr std::string_view kSessionPasswordEvent = "session-password";

// The text without any '-' and in full Unicode lower case; blanks stay.
// Not the key-exchange form, which also drops white space.
std::string normalize_password(std::string_view text);

// When a one-time password is set and `candidate` equals it (both normalized,
// compared by passwords_equal): a new one replaces it, the pages are told,
// true. Otherwise false and nothing changes.
bool consume(const shell::AppHandle& app, std::string_view candidate);

// When a one-time password is set, a new one replaces it and the pages are told.
void refresh(const shell::AppHandle& app);

}  // namespace kestrune::app::session_password

namespace kestrune::app {
// The SHA-256 digests of both texts compared in constant time.
bool passwords_equal(std::string_view a, std::string_view b);
}  // namespace kestrune::app
