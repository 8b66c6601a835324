#pragma once
// Serving the embedded page files to the application's windows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/asset_table.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kAssetsTarget = "kestrune_app::assets";
inline constexpr std::string_view kAssetMiss = "asset not found, trying the next path";

// The file's bytes, or nothing when the table has no such path.
std::optional<std::vector<std::uint8_t>> asset_bytes(const AssetTable& table, std::string_view path);

// The request path as a table key: without query and fragment, one trailing
// "/" dropped, percent escapes decoded, "index.html" when empty; a leading
// "/" always.
std::string request_key(std::string_view path);

// The paths tried for a key, in order.
std::vector<std::string> lookup_order(std::string_view key);

std::string content_type_for(std::string_view path);

// The policy of an HTML response: `csp` with every script hash of the table
// and the document's own hashes added to script-src, and nonce placeholders
// of `document` replaced by fresh nonces (added to script-src or style-src).
std::string html_policy(const AssetTable& table, std::string_view csp, std::string_view document_path,
                        std::string* document);

// The whole answer to one request.
platform::webview::AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view path);

}  // namespace kestrune::app::shell
