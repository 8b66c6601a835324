#pragma once
// Standard base64 (RFC 4648, "+/", padded).

#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace kestrune {

std::string to_base64(ByteView bytes);
// Only the canonical padded form is accepted; false for anything else.
bool from_base64(std::string_view text, Bytes& out);

}  // namespace kestrune
