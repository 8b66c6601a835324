#pragma once
// Passwords as typed and as compared.

#include <string>
#include <string_view>

namespace kestrune::core::service {

// White space (Unicode White_Space) and '-' removed, every other character
// lower-cased by its full Unicode mapping (one may become several).
std::string normalize_password(std::string_view text);

}  // namespace kestrune::core::service
