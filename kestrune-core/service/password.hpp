#pragma once
// Passwords as typed and as compared, and the host's one-time passwords.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::platform {
class RandomSource;
}

namespace kestrune::core::service {

// The host's one-time passwords: 8 characters without the look-alikes i, l, o, 0, 1.
inline constexpr std::string_view kOneTimeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kOneTimeLength = 8;

// "xxxx-xxxx" over the alphabet, every character drawn uniformly from the
// operating system's generator.
std::string generate_password();
// The same from the given source (tests script the bytes).
std::string generate_password(platform::RandomSource& random);

// White space (Unicode White_Space) and '-' removed, every other character
// lower-cased by its full Unicode mapping (one may become several).
std::string normalize_password(std::string_view text);

}  // namespace kestrune::core::service
