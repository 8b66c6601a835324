/*
 * Answers page requests from the files embedded in the program. serve_asset turns the request path
 * into a table key, tries a short list of names for it and unpacks the first one found. An HTML
 * page also gets nonces written into its text and a security policy that lists those same nonces
 * and the script hashes, so body and policy must come from the same pass. Nothing is kept between
 * requests.
 */
#include "app/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "common/fatal.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/random.hpp"

namespace kestrune::app::shell {

namespace log = core::log;

namespace {

constexpr std::string_view kIndex = "/index.html";
// What the page build may leave where a nonce belongs.
constexpr std::string_view kScriptNoncePlaceholder = "%kestrune.script_nonce%";
constexpr std::string_view kStyleNoncePlaceholder = "%kestrune.style_nonce%";
constexpr std::size_t kNonceBytes = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A binary search, so the table must stay sorted by path in plain byte order; a wrong order would
// hide files that are there.
const EmbeddedFile* find_file(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.files.begin(), table.files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == table.files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string fresh_nonce() {
  std::array<std::uint8_t, kNonceBytes> bytes{};
  platform::os_random().fill(bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Appends `sources` to the directive named `name` of `policy`.
void add_sources(std::string& policy, std::string_view name, const std::string& sources) {
  // The text starts with a space: policy "script-src 'self'" and sources " 'nonce-ab'" give
  // "script-src 'self' 'nonce-ab'".
  if (sources.empty()) return;
  std::string head = std::string(name) + " ";
  // The trailing space in head keeps "style-src" from matching "style-src-elem". A directive that
  // is absent is added at the end.
  std::size_t at = policy.rfind(head, 0) == 0 ? 0 : policy.find("; " + head);
  if (at == std::string::npos) {
    policy += "; " + head + sources.substr(1);
    return;
  }
  // Steps over "; " to the directive's name, or the search for its end would stop at the semicolon
  // before it.
  if (at != 0) at += 2;
  std::size_t end = policy.find(';', at);
  if (end == std::string::npos) end = policy.size();
  policy.insert(end, sources);
}

std::string replace_nonces(std::string& document, std::string_view placeholder) {
  std::string sources;
  for (std::size_t at = document.find(placeholder); at != std::string::npos; at = document.find(placeholder, at)) {
    std::string nonce = fresh_nonce();
    document.replace(at, placeholder.size(), nonce);
    // Goes on behind the new nonce; every placeholder gets a nonce of its own, and all of them are
    // returned as sources.
    at += nonce.size();
    sources += " 'nonce-" + nonce + "'";
  }
  return sources;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> asset_bytes(const AssetTable& table, std::string_view path) {
  const EmbeddedFile* f = find_file(table, path);
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> out(f->raw_size);
  // Goes in as the room in out and comes back as the bytes written, which must equal raw_size.
  std::size_t n = out.size();
  auto r = BrotliDecoderDecompress(f->size, f->data, &n, out.data());
  // The table is built with the program; a stream that does not decode is a build fault.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != f->raw_size) fatal("an embedded page file does not decompress");
  return out;
}

// Cuts the query, takes off one trailing slash and then decodes: "/my%20page/?x=1" becomes "/my
// page". Decoding comes after the cut, so an encoded "?" stays part of the name.
std::string request_key(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Decoded text is not read again, so "%2541" gives "%41"; a "%" without two hex digits behind
    // it stays as it is.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  while (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return "/" + decoded;
}

std::vector<std::string> lookup_order(std::string_view key) {
  std::string k(key);
  // For "/about" this is "/about", "/about.html", "/about/index.html" and "/index.html"; the last
  // makes an unknown path show the start page.
  return {k, k + ".html", k + "/index.html", std::string(kIndex)};
}

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},       {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"svg", "image/svg+xml"},    {"json", "application/json"},
      {"png", "image/png"},        {"ico", "image/vnd.microsoft.icon"}, {"woff2", "font/woff2"},
      {"woff", "font/woff"},       {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"webp", "image/webp"},      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
  };
  for (const auto& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::string html_policy(const AssetTable& table, std::string_view csp, std::string_view document_path,
                        std::string* document) {
  std::string policy(csp);
  std::string scripts;
  for (auto h : table.script_hashes) scripts += " " + std::string(h);
  for (const auto& d : table.documents) {
    if (d.path != document_path) continue;
    for (auto h : d.hashes) scripts += " " + std::string(h);
  }
  std::string styles;
  if (document) {
    scripts += replace_nonces(*document, kScriptNoncePlaceholder);
    styles = replace_nonces(*document, kStyleNoncePlaceholder);
  }
  add_sources(policy, "script-src", scripts);
  add_sources(policy, "style-src", styles);
  return policy;
}

platform::webview::AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view path) {
  auto order = lookup_order(request_key(path));
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto bytes = asset_bytes(table, order[i]);
    if (!bytes) {
      if (i + 1 < order.size()) log::debug(kAssetsTarget, kAssetMiss, {{"path", order[i]}, {"next", order[i + 1]}});
      continue;
    }
    platform::webview::AssetResponse r;
    // Type and hashes go by the name that was found, not the one asked for: "/about" served from
    // "/about.html" is HTML and gets a policy.
    r.content_type = content_type_for(order[i]);
    if (r.content_type == "text/html") {
      std::string doc(bytes->begin(), bytes->end());
      r.csp = html_policy(table, csp, order[i], &doc);
      r.body.assign(doc.begin(), doc.end());
    } else {
      r.body = std::move(*bytes);
    }
    return r;
  }
  // Only a table without /index.html gets here.
  return platform::webview::AssetResponse{{}, "text/plain", {}};
}

}  // namespace kestrune::app::shell
