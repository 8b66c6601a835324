/*
 * Decodes Base64 in one pass through a 256-entry table built at compile time. Each character is
 * skipped, refuses the text or adds six bits to a small accumulator.
 */
#include "kestrune-render/side_cursor/base64.hpp"

#include <array>

namespace kestrune::render::side_cursor {
namespace {

constexpr std::int8_t kSkip = -1;
constexpr std::int8_t kRefuse = -2;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = kRefuse;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index in 0 to 255 where char is signed.
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  for (char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[static_cast<unsigned char>(c)] = kSkip;
  return t;
}
constexpr std::array<std::int8_t, 256> kTable = make_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    if (v == kRefuse) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // Before each character 0, 2, 4 or 6 bits are waiting, so the accumulator never holds more
    // than 12. For "TW" the values 19 and 22 give 1238; shifting right by 4 emits 77, and 6 stays
    // in the low four bits.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

}  // namespace kestrune::render::side_cursor
