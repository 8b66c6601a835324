#pragma once
// Text helpers for UTF-8 strings: validation, counting and cutting by Unicode
// scalar, White_Space trimming, full lower-case mapping, and the quoted form
// used when a text is shown inside a message.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core::text {

bool is_valid_utf8(std::string_view s);

// The text with each invalid UTF-8 sequence (each maximal ill-formed part)
// replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// Number of Unicode scalar values; `s` must be valid UTF-8.
std::size_t scalar_count(std::string_view s);

// The longest prefix of `s` with at most `max_scalars` scalars; never splits a
// scalar. `s` must be valid UTF-8.
std::string_view cut_scalars(std::string_view s, std::size_t max_scalars);

// Unicode White_Space removed at both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_white_space(char32_t c);
// Only the six ASCII blanks (space, tab, LF, VT, FF, CR) removed at both
// ends: for what programs print, where other bytes are never blanks.
std::string_view trim_ascii(std::string_view s);

// The pieces of `s` between runs of Unicode White_Space, none empty.
// Bytes that are not UTF-8 belong to the pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// Full Unicode lower-case mapping, independent of locale: one character may
// become several ("İ" becomes "i̇"), and a final sigma becomes "ς".
// Invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view s);

// Equal when only the case of ASCII letters differs; other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text in double quotes with \" \\ \n \r \t \0 escaped and other control or
// unprintable characters as \u{hex}; invalid UTF-8 bytes show as U+FFFD.
std::string debug_quote(std::string_view s);

// The template with each "{name}" field replaced, in order, by the next
// value; a field may stand more than once under one name. Fields past the
// last value stay as written.
std::string fill_fields(std::string_view tmpl, std::initializer_list<std::string_view> values);

}  // namespace kestrune::core::text
