#pragma once
// Base64 as the cursor payload writes it: the standard alphabet; tab, line
// feed, form feed, carriage return, space and "=" skipped wherever they
// stand; any other character refuses the text; every completed 8 bits a
// byte, the bits left over at the end dropped.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune::render::side_cursor {

std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);

}  // namespace kestrune::render::side_cursor
