#pragma once
// Desktop notifications: a title and a body, the look left to the desktop.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrune::platform::notify {

using Backend = std::function<Result<void, std::string>(const std::string& title, const std::string& body)>;

// Through the desktop's notification service; a failure says why.
Result<void, std::string> show(const std::string& title, const std::string& body);

// "&", "<" and ">" as entities, for a server that reads the body as markup.
std::string escape_markup(std::string_view text);

// Replaces the desktop's service (a recording backend in tests); empty restores it.
void set_backend(Backend backend);

}  // namespace kestrune::platform::notify
