#pragma once
// URLs as browsers read them: the basic parser for absolute addresses of the
// special schemes (http, https, ws, wss, ftp), with dot segments resolved and
// percent escapes left as written, and the application/x-www-form-urlencoded
// pairs of a query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::core::text {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::string host;                   // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;                   // starts with "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // The whole address (the "href").
  std::string serialize() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// None when the text is no absolute URL of a special scheme.
std::optional<Url> parse_url(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "a=b&c=d": "*-._" and ASCII letters and digits kept, space as "+", every
// other byte as %XX.
std::string form_encode(const FormPairs& pairs);
// Pairs split at "&" (empty pieces skipped) and the first "="; "+" is a
// space, escapes are decoded and invalid UTF-8 is replaced.
FormPairs form_decode(std::string_view query);
// Adds the pairs to the URL's query (a "&" between the old and the new).
void append_query_pairs(Url& url, const FormPairs& pairs);

// Decodes %XX escapes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kestrune::core::text
