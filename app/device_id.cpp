/*
 * Strips Unicode white space from the text one code point at a time and accepts the rest only as
 * nine ASCII digits, so "123 456 789" gives "123456789".
 */
#include "app/device_id.hpp"

#include <algorithm>

#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::app {

std::optional<std::string> is_device_id(std::string_view text) {
  std::string kept;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t len = core::text::utf8_sequence_length(p, end);
    if (len == 0) {
      // Not UTF-8: kept, and never a digit.
      kept.push_back(static_cast<char>(*p++));
      continue;
    }
    if (!core::text::is_white_space(core::text::utf8_decode_valid(p, len))) {
      kept.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  // size() counts bytes, so kept multi-byte characters can also add up to nine; the digit test
  // below turns them away.
  if (kept.size() != kDeviceIdDigits) return std::nullopt;
  if (!std::all_of(kept.begin(), kept.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return kept;
}

}  // namespace kestrune::app
