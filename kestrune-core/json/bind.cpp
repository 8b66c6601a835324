/*
 * Words the error messages that the record, enumeration and variant codecs share, and reads and
 * writes single characters. Each fail helper builds its text, hands it to the reader and returns
 * the reader's result, so a codec can return the call directly. The character codec works on the
 * decoded string and accepts it when one UTF-8 sequence fills it.
 */
#include "kestrune-core/json/bind.hpp"

#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::core::json {
namespace detail {

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  out.append(name);
  out.push_back('`');
  return out;
}

// With the description "struct Pair" and 2 fields the text is "struct Pair with 2 elements".
std::string length_expectation(std::string_view description, std::size_t fields) {
  std::string out(description);
  out += " with ";
  out += std::to_string(fields);
  out += fields == 1 ? " element" : " elements";
  return out;
}

bool fail_duplicate(Reader& r, std::string_view key) {
  return r.fail(std::string(msg::kDuplicateField) + quoted_name(key));
}

bool fail_missing(Reader& r, std::string_view key) {
  // Reported where the object closed.
  return r.fail_at(r.offset() == 0 ? 0 : r.offset() - 1, std::string(msg::kMissingField) + quoted_name(key));
}

bool fail_length(Reader& r, std::size_t got, std::string_view description, std::size_t fields) {
  // The closing bracket has been read by now, so the position steps back by one to point at it; at
  // offset 0 the subtraction would wrap round.
  return r.fail_at(r.offset() == 0 ? 0 : r.offset() - 1, std::string(msg::kInvalidLength) + std::to_string(got) +
                                                             ", expected " + length_expectation(description, fields));
}

bool fail_unknown_variant(Reader& r, std::string_view got, const std::string_view* names, std::size_t count) {
  std::string m(msg::kUnknownVariant);
  m += quoted_name(got);
  if (count == 0) {
    m += ", there are no variants";
  } else if (count == 1) {
    m += ", expected " + quoted_name(names[0]);
  } else if (count == 2) {
    m += ", expected " + quoted_name(names[0]) + " or " + quoted_name(names[1]);
  } else {
    m += ", expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) m += ", ";
      m += quoted_name(names[i]);
    }
  }
  return r.fail(m);
}

bool fail_char(Reader& r, std::string_view got) {
  return r.invalid_value("string " + text::debug_quote(got), "a character");
}

}  // namespace detail

bool Codec<char32_t>::read(Reader& r, char32_t& out) {
  Kind k;
  if (!r.peek(k)) return false;
  if (k != Kind::String) return r.invalid_type("a character");
  std::string_view s;
  if (!r.read_string(s)) return false;
  // An empty string has no first byte from which to tell a sequence length.
  if (s.empty()) return detail::fail_char(r, s);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = text::utf8_sequence_length(p, p + s.size());
  // The first sequence has to fill the string: "é" is 2 bytes with a sequence of 2 and passes,
  // while "ab" has a sequence of 1 in 2 bytes and fails.
  if (n != s.size()) return detail::fail_char(r, s);
  out = text::utf8_decode_valid(p, n);
  return true;
}

void Codec<char32_t>::write(Writer& w, char32_t v) {
  std::string s;
  // Surrogates and values above 0x10FFFF are not Unicode scalar values, so U+FFFD is written in
  // their place.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  text::utf8_append(s, v);
  w.string(s);
}

}  // namespace kestrune::core::json
