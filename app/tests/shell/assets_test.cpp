// The embedded page table against the built page files it came from, and
// how a request is answered.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/shell/assets.hpp"
#include "app/shell/context.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::shell {
namespace {

namespace fs = std::filesystem;
namespace log = core::log;

// The pages this build embedded (the page build's output folder).
const fs::path kPages = fs::path(KESTRUNE_BINARY_DIR) / "ui" / "build";

// Binary mode keeps the bytes as they are on disk, with no line end translation, so the results
// can be compared and hashed. A file that cannot be opened gives an empty string and no error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a hash source as a Content-Security-Policy writes it: the SHA-256 digest in base64,
// inside single quotes.
std::string hash_of(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // The 32 digest bytes become 44 base64 characters and EVP_EncodeBlock adds a terminating NUL, so
  // 45 of the 64 bytes are used. The returned length leaves the NUL out.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The start module, as the document names it: its first module preload (the
// built names carry content hashes).
std::string start_module(const std::string& document) {
  // Goes from the rel attribute back to the tag's '<' and only then forward to href, so the two
  // attributes may stand in either order. A document without a preload gives an empty string.
  auto at = document.find("rel=\"modulepreload\"");
  if (at == std::string::npos) return {};
  auto tag = document.rfind('<', at);
  auto href = document.find("href=\"", tag);
  if (href == std::string::npos) return {};
  href += 6;
  return document.substr(href, document.find('"', href) - href);
}

// The directive of a policy by name, without its name.
std::string directive(const std::string& policy, const std::string& name) {
  // The first directive has no "; " before it, so it is tested at position 0 and the others are
  // searched with the separator. The space after the name makes it match whole: "script-src" does
  // not match "script-src-elem".
  std::size_t at = policy.rfind(name + " ", 0) == 0 ? 0 : policy.find("; " + name + " ");
  if (at == std::string::npos) return {};
  // Steps over the "; " so that the position is that of the name in both cases.
  if (at != 0) at += 2;
  auto end = policy.find(';', at);
  // For "style-src 'self'; img-src x" and the name "style-src", the end is 16 and the length 16 -
  // 0 - 9 - 1 = 6, which is 'self' with its quotes. The last directive has no ';' after it and
  // runs to the end of the policy.
  return policy.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

// Checks both directions: each built file must be found with equal bytes, and the count at the end
// fails if the table holds entries that no file accounts for.
TEST(EmbeddedAssets, EveryBuiltFileIsInTheTableWithItsExactBytes) {
  const AssetTable& t = embedded_asset_table();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kPages)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table keys start with a slash and use forward slashes, which generic_string gives on Windows
    // too.
    std::string key = "/" + fs::relative(e.path(), kPages).generic_string();
    auto bytes = asset_bytes(t, key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(text(*bytes), slurp(e.path())) << key;
  }
  // The version stamp: the page build's own, else the embedding step's.
  auto version = asset_bytes(t, "/_app/version.json");
  ASSERT_TRUE(version);
  EXPECT_EQ(text(*version).rfind("{\"version\":\"", 0), 0u);
  // When the page build wrote no version.json, the table has one entry more than the folder: 10
  // files then mean 11 entries.
  EXPECT_EQ(t.files.size(), files + (fs::exists(kPages / "_app" / "version.json") ? 0 : 1));
  // Stored compressed.
  for (const auto& f : t.files) EXPECT_GT(f.size, 0u) << f.path;
}

// Covers the two steps of a request apart: request_key cleans the path without asking the table,
// then serve_asset tries the keys of lookup_order until one is found.
TEST(EmbeddedAssets, LookupFallsBackInItsOrderToTheDocument) {
  const AssetTable& t = embedded_asset_table();
  const std::string index = text(*asset_bytes(t, "/index.html"));
  const std::string csp = content_security_policy();
  struct Case {
    std::string path;
    std::string key;
  };
  // The query, the fragment and a trailing slash go, and percent escapes are decoded (%69 is "i").
  // A path with no file behind it keeps its own key, as the fallback comes later.
  for (const Case& c : std::vector<Case>{{"/", "/index.html"},
                                         {"", "/index.html"},
                                         {"/index.html?session=7#x", "/index.html"},
                                         {"/favicon.svg/", "/favicon.svg"},
                                         {"/fav%69con.svg", "/favicon.svg"},
                                         {"/no/such/file.js", "/no/such/file.js"}}) {
    EXPECT_EQ(request_key(c.path), c.key) << c.path;
  }
  EXPECT_EQ(text(serve_asset(t, csp, "/").body), index);
  // No candidate for this path exists except the last one, /index.html, so the answer is the
  // document and not an error.
  EXPECT_EQ(text(serve_asset(t, csp, "/nothing-here").body), index);
  EXPECT_EQ(text(serve_asset(t, csp, "/fav%69con.svg").body), slurp(kPages / "favicon.svg"));

  EXPECT_EQ(lookup_order("/x"), (std::vector<std::string>{"/x", "/x.html", "/x/index.html", "/index.html"}));
  // The sink has to exist before the request, since it is what collects the misses.
  log::CaptureSink cap;
  (void)serve_asset(t, csp, "/x");
  auto misses = cap.of_target(kAssetsTarget);
  // Four candidates give three misses, because the fourth is found. Each record names the key that
  // failed and the one tried next.
  ASSERT_EQ(misses.size(), 3u) << cap.dump();
  EXPECT_EQ(misses[0].level, log::Level::Debug);
  EXPECT_EQ(misses[0].field("path"), "/x");
  EXPECT_EQ(misses[0].field("next"), "/x.html");
  EXPECT_EQ(misses[2].field("path"), "/x/index.html");
  EXPECT_EQ(misses[2].field("next"), "/index.html");
}

TEST(EmbeddedAssets, TheDocumentCarriesThePolicyWithEveryScriptHashAndNothingElseDoes) {
  const AssetTable& t = embedded_asset_table();
  auto r = serve_asset(t, content_security_policy(), "/index.html");
  EXPECT_EQ(r.content_type, "text/html");

  const std::vector<std::string> names{"default-src", "script-src", "style-src",   "img-src",         "font-src",
                                       "connect-src", "media-src",  "object-src", "frame-ancestors", "form-action"};
  std::vector<std::string> order;
  std::string rest = r.csp;
  // Splits the policy at "; ". For "a x; b y" the first round takes "a x" and moves to 5, the
  // second finds no separator, takes "b y" and stops.
  for (std::size_t at = 0; at <= rest.size();) {
    auto end = rest.find("; ", at);
    std::string d = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    order.push_back(d.substr(0, d.find(' ')));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  // Compared as a list, so a directive that is added, dropped or moved fails here.
  EXPECT_EQ(order, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                             "connect-src", "media-src", "object-src", "base-uri", "frame-ancestors",
                                             "form-action"}));
  EXPECT_EQ(directive(r.csp, "connect-src"), "'self' kestrune-app: http://ipc.localhost ws://127.0.0.1:*");
  // Browsers ignore 'unsafe-inline' when the same directive holds a nonce or a hash, so the exact
  // text matters: one more source of that kind would turn inline styles off.
  EXPECT_EQ(directive(r.csp, "style-src"), "'self' 'unsafe-inline'");

  // The hashes, recomputed from the built files: every .js file and the
  // document's one inline script, over the exact text between its tags.
  std::set<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(kPages)) {
    // A set, because two files with the same content have the same hash.
    if (e.is_regular_file() && e.path().extension() == ".js") expected.insert(hash_of(slurp(e.path())));
  }
  std::string doc = slurp(kPages / "index.html");
  auto open = doc.find("<script>");
  auto close = doc.find("</script>");
  ASSERT_NE(open, std::string::npos);
  // The 8 is the length of "<script>". Browsers hash the text between the tags as it stands, so
  // one space more or less gives another hash.
  expected.insert(hash_of(doc.substr(open + 8, close - open - 8)));
  std::set<std::string> got;
  std::string script = directive(r.csp, "script-src");
  for (std::size_t at = 0; at < script.size();) {
    auto sp = script.find(' ', at);
    std::string s = script.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
    // 'self' is the one source that is not a hash. Anything else unexpected stays in the set and
    // makes the comparison fail.
    if (s != "'self'") got.insert(s);
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(script.rfind("'self' ", 0), 0u);

  const std::string start = start_module(doc);
  ASSERT_TRUE(start.starts_with("/_app/immutable/entry/start.")) << doc;
  ASSERT_TRUE(asset_bytes(t, start)) << start;
  for (const std::string& other : {std::string("/favicon.svg"), std::string("/_app/version.json"), start}) {
    auto o = serve_asset(t, content_security_policy(), other);
    // The policy is handed in for these files too, yet the answer must leave it out.
    EXPECT_TRUE(o.csp.empty()) << other;
  }
  EXPECT_EQ(serve_asset(t, "", "/favicon.svg").content_type, "image/svg+xml");
  EXPECT_EQ(serve_asset(t, "", start).content_type, "text/javascript");
  EXPECT_EQ(serve_asset(t, "", "/_app/version.json").content_type, "application/json");
}

TEST(EmbeddedAssets, NoncePlaceholdersBecomeFreshNoncesInThePolicy) {
  const AssetTable& t = embedded_asset_table();
  std::string doc = "<script nonce=\"%kestrune.script_nonce%\"></script><style nonce=\"%kestrune.style_nonce%\">";
  // The copy is made before the first call because html_policy rewrites the text it is given; both
  // calls must start from the placeholders.
  std::string doc2 = doc;
  std::string p1 = html_policy(t, content_security_policy(), "/other.html", &doc);
  std::string p2 = html_policy(t, content_security_policy(), "/other.html", &doc2);
  EXPECT_EQ(doc.find('%'), std::string::npos);
  EXPECT_NE(doc, doc2);
  // Reads the 32 characters after nonce=" (7 characters long) in the rewritten document. The same
  // value has to be in the policy, or the browser would refuse the script.
  auto nonce = doc.substr(doc.find("nonce=\"") + 7, 32);
  EXPECT_NE(directive(p1, "script-src").find("'nonce-" + nonce + "'"), std::string::npos) << p1;
  EXPECT_NE(directive(p1, "style-src").find("'nonce-"), std::string::npos) << p1;
  EXPECT_NE(p1, p2);
}

TEST(AppContext, HoldsTheWindowPolicyPluginsAndPackage) {
  AppContext c = generate_context(embedded_asset_table());
  EXPECT_EQ(c.config.product_name, "Kestrune");
  EXPECT_EQ(c.config.version, "0.1.72");
  EXPECT_EQ(c.config.identifier, core::fs::kAppIdentifier);
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowSpec& m = c.config.windows[0];
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(m.title, "Kestrune");
  // One comparison for the four sizes: width, height, then the two minimums.
  EXPECT_EQ(std::tie(m.width, m.height, m.min_width, m.min_height), std::make_tuple(1200, 780, 1000, 640));
  EXPECT_TRUE(m.center);
  EXPECT_FALSE(m.visible);
  EXPECT_FALSE(m.decorations);
  EXPECT_TRUE(m.shadow);
  EXPECT_TRUE(m.resizable);
  EXPECT_TRUE(m.drag_drop_enabled);
  EXPECT_FALSE(m.zoom_hotkeys_enabled);

  EXPECT_EQ(c.config.security.csp, content_security_policy());
  // Compares the whole JSON text, so the order of the keys counts as well as their values.
  EXPECT_EQ(c.config.plugins.to_text(),
            "{\"deep-link\":{\"desktop\":{\"schemes\":[\"kestrune\"]}},\"updater\":{\"endpoints\":[\"" +
                std::string(kUpdateEndpoint) + "\"],\"pubkey\":\"" + std::string(kUpdatePublicKey) +
                "\",\"windows\":{\"installMode\":\"quiet\"}}}");
  EXPECT_TRUE(std::string_view(kUpdateEndpoint).ends_with("/updates/latest.json"));
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  EXPECT_EQ(c.package.version, (SemVer{0, 1, 72, "", ""}));
  EXPECT_EQ(c.package.package_name, "kestrune-app");
  ASSERT_NE(c.default_icon, nullptr);
  // 32 by 32 pixels with four bytes each, 4096 bytes.
  EXPECT_EQ(c.default_icon->size(), 32u * 32u * 4u);
  // Compares addresses: the context refers to the one embedded table and holds no copy of it.
  EXPECT_EQ(c.assets, &embedded_asset_table());
}

TEST(AppContext, SemanticVersions) {
  EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
  // In order: too few numbers, too many, a leading zero, a letter for a number, an empty
  // pre-release, a numeric pre-release with a leading zero, empty text and an empty middle number.
  for (const char* bad : {"0.1", "0.1.72.1", "01.1.1", "1.2.x", "1.2.3-", "1.2.3-01", "", "1..2"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrune::app::shell
