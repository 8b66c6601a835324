/*
 * Validates, repairs, measures, trims, splits, lower-cases and quotes UTF-8 text, with ICU
 * supplying the character properties and case mapping. The cutting, trimming and splitting
 * functions return views into the caller's bytes, which must outlive the results; the repairing,
 * mapping and quoting ones build new strings. A sequence length of 0 marks ill-formed bytes, and
 * each loop that decodes chooses whether to refuse them, replace them or keep them as ordinary
 * text. Decoding happens only after a non-zero length, because the decoder does no checks of its
 * own.
 */
#include "kestrune-core/text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "common/fatal.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::core::text {

namespace {

// Unsigned bytes are needed for comparisons such as `< 0x80`: where plain char is signed, bytes
// from 0x80 up would be negative.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Decodes the scalar at p, or U+FFFD for a bad sequence (its ill-formed part consumed).
char32_t next_scalar(const unsigned char*& p, const unsigned char* end) {
  // The caller must ensure p < end, since the first byte is read at once. Both branches move p by
  // at least one byte, so a loop over this function ends.
  const std::size_t n = utf8_sequence_length(p, end);
  if (n == 0) {
    p += utf8_invalid_length(p, end);
    return 0xFFFD;
  }
  const char32_t c = utf8_decode_valid(p, n);
  p += n;
  return c;
}

// Lets unique_ptr release the ICU handle when the owning thread ends.
struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const unsigned char* p = bytes(s);
  const unsigned char* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const unsigned char* p = bytes(s);
  const unsigned char* end = p + s.size();
  while (p < end) {
    // ASCII skips the helper call. A 0 here sends the bytes to the replacement branch: "a", 0xE2,
    // 0x82, "b" becomes "a", one U+FFFD, "b", because the two bytes form a single ill-formed part.
    const std::size_t n = *p < 0x80 ? 1 : utf8_sequence_length(p, end);
    if (n != 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out.append(kReplacementCharacter);
      p += utf8_invalid_length(p, end);
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes have the form 10xxxxxx; counting the other bytes counts one per scalar.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view cut_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where the next scalar starts, so the last kept scalar has all its bytes. For
      // "aéb" and a maximum of 2, the third scalar starts at index 3 and the prefix is three bytes
      // long.
      if (count == max_scalars) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_start(std::string_view s) {
  const unsigned char* p = bytes(s);
  const unsigned char* end = p + s.size();
  while (p < end) {
    const unsigned char* at = p;
    const std::size_t n = utf8_sequence_length(p, end);
    // An ill-formed byte is not white space, so trimming stops there and leaves it in place.
    if (n == 0 || !is_white_space(utf8_decode_valid(p, n))) return s.substr(static_cast<std::size_t>(at - bytes(s)));
    p += n;
  }
  // All of it was white space: the result is an empty view that still points at the end of s.
  return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
  std::size_t stop = s.size();
  while (stop > 0) {
    // Find the start of the last scalar.
    std::size_t start = stop - 1;
    while (start > 0 && stop - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The candidate is one to four bytes and must be exactly one whole sequence. For "a" followed
    // by U+3000 (E3 80 80), start moves from 3 back to 1, the length is 3 and equals stop - start,
    // so stop becomes 1. Stray continuation bytes fail the length test and end the trimming.
    const unsigned char* p = bytes(s) + start;
    const std::size_t n = utf8_sequence_length(p, bytes(s) + stop);
    if (n != stop - start || !is_white_space(utf8_decode_valid(p, n))) break;
    stop = start;
  }
  return s.substr(0, stop);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  const unsigned char* begin = bytes(s);
  const unsigned char* end = begin + s.size();
  const unsigned char* p = begin;
  std::size_t piece = s.size();  // start of the open piece; none while it equals the size
  while (p < end) {
    const std::size_t at = static_cast<std::size_t>(p - begin);
    const std::size_t n = utf8_sequence_length(p, end);
    const bool blank = n != 0 && is_white_space(utf8_decode_valid(p, n));
    if (blank && piece != s.size()) {
      out.push_back(s.substr(piece, at - piece));
      piece = s.size();
    } else if (!blank && piece == s.size()) {
      piece = at;
    }
    // An ill-formed byte advances by one only; it was counted as non-blank above and so stays
    // inside a piece.
    p += n == 0 ? 1 : n;
  }
  // The last piece has no white space after it to close it.
  if (piece != s.size()) out.push_back(s.substr(piece));
  return out;
}

std::string to_lower(std::string_view s) {
  // ASCII has no context-dependent or multi-character lower cases.
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Plain ASCII needs neither repair nor ICU.
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string input = to_valid_utf8(s);
  // The case map below is opened once per thread and reused, so this status matters only on a
  // thread's first non-ASCII call.
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian special casing.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (!map) fatal("ICU case map unavailable");
  // Lower case can need more bytes than the input, so there is some slack; the loop below handles
  // larger growth.
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when the status passed in is already a failure, so the overflow of
    // the first attempt must be cleared before the second.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                                           static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt fits; the extra byte is
      // for the terminating NUL.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) fatal("ICU lower-case mapping failed");
    // Drops the unused padding, which would otherwise remain as NUL characters.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  fatal("ICU lower-case mapping failed");
}

namespace {

// The plain space is accepted first because its category, space separator, is rejected below; a
// no-break space is therefore escaped. A combining mark at the very start is refused since it
// would attach to the opening quote.
bool printable(char32_t c, bool first) {
  if (c == ' ') return true;
  if (first && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const unsigned char* p = bytes(s);
  const unsigned char* end = p + s.size();
  bool first = true;
  while (p < end) {
    const char32_t c = next_scalar(p, end);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(c, first)) {
          utf8_append(out, c);
        } else {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned d = (static_cast<unsigned>(c) >> shift) & 0xF;
            if (d != 0 || started || shift == 0) {
              out.push_back(kHex[d]);
              started = true;
            }
          }
          out.push_back('}');
        }
    }
    first = false;
  }
  out.push_back('"');
  return out;
}

std::string fill_fields(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = values.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Field names are never compared; order alone decides. "{a} of {b}" with the single value "3"
    // gives "3 of {b}". A "{" without a later "}" is copied as it is.
    if (tmpl[i] == '{' && next != values.end()) {
      const auto close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        // The value goes straight to the output and is not scanned, so braces inside it are not
        // taken for fields.
        out += *next++;
        i = close + 1;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace kestrune::core::text
