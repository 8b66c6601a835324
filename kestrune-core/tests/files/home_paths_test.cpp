/*
 * Turns relative paths into real paths below a root folder and checks when that is refused.
 * resolve_under covers joining, links and odd names; resolve_under_allowed adds exclusions and
 * tells through PathRefusal whether one of them was the cause; path_filter judges full paths
 * instead. The HomeTree tests each get a fresh temporary tree, while prefix matching is tested on
 * names alone. The last test changes the process environment and relies on a guard object to put
 * the old values back.
 */
#include "kestrune-core/files/home_paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

namespace kestrune::core::files {
namespace {

namespace fs = std::filesystem;

// A scratch tree: <base>/home with a few folders, <base>/outside beside it.
class HomeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-home-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Results are compared with resolved paths, so the base must be canonical too; a temporary
    // directory reached through a link would otherwise break the comparisons.
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    fs::create_directories(home_ / "Documents" / "deep");
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(base_ / "outside");
    touch(home_ / ".ssh" / "id_ed25519");
    touch(home_ / "Documents" / "a.txt");
    touch(base_ / "outside" / "secret");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void touch(const fs::path& p, const std::string& body = "x") { std::ofstream(p) << body; }

  fs::path base_, home_;
};

TEST_F(HomeTree, ResolvesInsideTheRoot) {
  struct Case {
    const char* rel;
    // nullopt stands for a refusal, while an empty path is a success that yields the root itself.
    std::optional<fs::path> want;  // relative to home
  };
  // Backslashes act as separators, and drive prefixes such as "z:" are refused on any host. In
  // "Documents/../../outside" the first ".." returns to the root and the second would leave it, so
  // the path is refused. "Documents/missing/.." passes because "missing" is taken away by name
  // before the disk is asked about it.
  const Case cases[] = {
      {"", fs::path()},
      {".", fs::path()},
      {"Documents", "Documents"},
      {"Documents/", "Documents"},
      {"Documents/./deep/..", "Documents"},
      {"Documents/a.txt", "Documents/a.txt"},
      {"Documents/../Documents/deep", "Documents/deep"},
      {"Documents\\deep", "Documents/deep"},
      {"Documents/../../outside", std::nullopt},
      {"..", std::nullopt},
      {"../home", std::nullopt},  // a leading ".." never comes back
      {"/etc", std::nullopt},
      {"//etc", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"C:\\", std::nullopt},
      {"C:Users", std::nullopt},
      {"z:", std::nullopt},
      {"missing", std::nullopt},
      {"Documents/missing/..", "Documents"},  // dot components apply while joining
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = resolve_under(home_, c.rel);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << got->string();
    } else {
      ASSERT_TRUE(got.has_value());
      // For an empty want, home_ / "" ends in a separator; canonical drops it, so the comparison
      // is with plain home_.
      EXPECT_EQ(*got, fs::canonical(home_ / *c.want));
    }
  }
}

TEST_F(HomeTree, LinksOutOfTheRootAreRefused) {
  fs::create_directory_symlink(base_ / "outside", home_ / "escape");
  fs::create_directory_symlink(home_ / "Documents", home_ / "docs");
  EXPECT_FALSE(resolve_under(home_, "escape"));
  // A link leading out is refused both as the last component and as a step on the way to something
  // else.
  EXPECT_FALSE(resolve_under(home_, "escape/secret"));
  // ".." after a link takes the link's own name away, not its target's.
  fs::create_directory_symlink(home_ / "Documents" / "deep", home_ / "deeplink");
  // The result is the resolved target under Documents, not the path through docs.
  EXPECT_EQ(resolve_under(home_, "docs/a.txt"), home_ / "Documents" / "a.txt");
  // "deeplink/.." cancels out to home, which has no a.txt. Following the link first would have led
  // to Documents/a.txt, which exists.
  EXPECT_FALSE(resolve_under(home_, "deeplink/../a.txt"));
  EXPECT_EQ(resolve_under(home_, "deeplink/../Documents/a.txt"), home_ / "Documents" / "a.txt");
}

TEST_F(HomeTree, AShownNameWithReplacementCharactersFindsItsEntry) {
  // FF cannot occur in UTF-8, so such a name is shown with U+FFFD. The shown form is accepted, and
  // the path returned holds the name as it is on disk.
  fs::create_directories(home_ / "bad\xFF");
  EXPECT_EQ(resolve_under(home_, "bad\xEF\xBF\xBD"), home_ / "bad\xFF");
  // Two names shown alike: neither is meant.
  fs::create_directories(home_ / "two\xFE");
  fs::create_directories(home_ / "two\xFD");
  EXPECT_FALSE(resolve_under(home_, "two\xEF\xBF\xBD"));
  EXPECT_FALSE(resolve_under(home_, "none\xEF\xBF\xBD"));
}

TEST_F(HomeTree, NamesThatCannotBeFilesAreRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and what follows it; a plain literal would end there and ask
  // for Documents alone.
  EXPECT_FALSE(resolve_under(home_, fs::path("Documents\0/../../outside"s)));
  // Cut at the zero byte, this would name a file that exists, so the refusal must come from the
  // byte itself.
  EXPECT_FALSE(resolve_under(home_, fs::path("Documents/a.txt\0"s)));
}

TEST_F(HomeTree, ExcludedFoldersAreRefusedWithTheFlag) {
  const auto excluded = excluded_prefixes(std::vector<std::string>{".ssh", "Documents/deep"});
  EXPECT_EQ(resolve_under_allowed(home_, ".ssh/id_ed25519", excluded).error(), PathRefusal{true});
  EXPECT_EQ(resolve_under_allowed(home_, ".ssh", excluded).error(), PathRefusal{true});
  EXPECT_EQ(resolve_under_allowed(home_, "Documents/../.ssh", excluded).error(), PathRefusal{true});
  EXPECT_EQ(resolve_under_allowed(home_, "Documents/deep", excluded).error(), PathRefusal{true});
  // Named under an excluded folder in any case: refused as such, existing or not.
  EXPECT_EQ(resolve_under_allowed(home_, ".ssh/missing", excluded).error(), PathRefusal{true});
  EXPECT_EQ(resolve_under_allowed(home_, ".SSH", excluded).error(), PathRefusal{true});
  EXPECT_EQ(resolve_under_allowed(home_, "Documents/../.Ssh/id_ed25519", excluded).error(), PathRefusal{true});
  // The flag is false when no exclusion is involved: "missing" does not exist and "../outside"
  // leaves the root.
  EXPECT_EQ(resolve_under_allowed(home_, "missing", excluded).error(), PathRefusal{false});
  EXPECT_EQ(resolve_under_allowed(home_, "../outside", excluded).error(), PathRefusal{false});
  // Excluding Documents/deep does not close its parent folder.
  EXPECT_EQ(resolve_under_allowed(home_, "Documents", excluded).value(), home_ / "Documents");
  EXPECT_EQ(resolve_under_allowed(home_, "", excluded).value(), home_);

  // A link to the excluded folder, and a link inside it pointing out of it.
  fs::create_directory_symlink(home_ / ".ssh", home_ / "keys");
  // "keys" matches no excluded name; the refusal comes from where the link ends.
  EXPECT_EQ(resolve_under_allowed(home_, "keys/id_ed25519", excluded).error(), PathRefusal{true});
  fs::create_directory_symlink(home_ / "Documents", home_ / ".ssh" / "docs");
  // Here the name lies under .ssh but the target does not. The path as asked and the place it
  // resolves to both count, and either one is enough to refuse.
  EXPECT_EQ(resolve_under_allowed(home_, ".ssh/docs/a.txt", excluded).error(), PathRefusal{true});
}

TEST(ExcludedPrefix, MatchesWholeLeadingComponentsInAnyCase) {
  // The last prefix is written with a leading dot component and a trailing slash, and must still
  // match plain ".gnupg".
  const auto ex = excluded_prefixes(std::vector<std::string>{".ssh", ".local/share/keys", "./.gnupg/"});
  struct Case {
    const char* rel;
    bool want;
  };
  // Components are compared whole and from the front: ".sshx" is a different name,
  // "Documents/.ssh" does not start with the prefix, and ".local/share" is shorter than the prefix
  // it resembles.
  const Case cases[] = {
      {".ssh", true},
      {".ssh/id_ed25519", true},
      {"./.ssh/config", true},
      {"Documents/../.ssh", true},
      {".gnupg", true},
      {".sshx", false},
      {".SSH", true},
      {".Local/SHARE/keys", true},
      {"Documents/.ssh", false},
      {".local/share", false},
      {".local/share/keys/a", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_excluded_prefix(ex, c.rel), c.want) << c.rel;

  EXPECT_FALSE(has_excluded_prefix({}, ".ssh"));
  // A prefix without components is a leading part of every path, even the empty one, whereas an
  // empty list of prefixes excludes nothing.
  EXPECT_TRUE(has_excluded_prefix(ExcludedPrefixes{ExcludedPrefix{}}, "anything"));
  EXPECT_TRUE(has_excluded_prefix(ExcludedPrefixes{ExcludedPrefix{}}, ""));
}

TEST_F(HomeTree, PathFilterGuardsOnlyTheExcludedPartOfTheRoot) {
  PathFilter filter{home_, {".ssh"}};
  EXPECT_FALSE(path_filter(filter, home_ / ".ssh" / "id_ed25519"));
  EXPECT_FALSE(path_filter(filter, home_ / "." / ".ssh" / "id_ed25519"));
  EXPECT_FALSE(path_filter(filter, home_ / "Documents" / ".." / ".ssh"));
  EXPECT_TRUE(path_filter(filter, home_ / "Documents" / "a.txt"));
  // The file lies outside the root, so the exclusions do not apply to it.
  EXPECT_TRUE(path_filter(filter, base_ / "outside" / "secret"));

  // Paths that do not resolve are refused rather than waved through.
  EXPECT_FALSE(path_filter(filter, home_ / "." / ".ssh" / "not-yet-there"));
  // Dropping "missing/.." by name would leave an existing file, as resolve_under does. The filter
  // goes by the file system, where the path does not resolve.
  EXPECT_FALSE(path_filter(filter, home_ / "missing" / ".." / ".ssh" / "id_ed25519"));
  EXPECT_FALSE(path_filter(filter, base_ / "outside" / "missing"));
  EXPECT_FALSE(path_filter(filter, ""));

  // Through a link from outside the root.
  fs::create_directory_symlink(home_ / ".ssh", base_ / "outside" / "keys");
  // The path as written never passes through home; only resolving it shows that it ends under
  // .ssh.
  EXPECT_FALSE(path_filter(filter, base_ / "outside" / "keys" / "id_ed25519"));

  // No root: everything passes.
  EXPECT_TRUE(path_filter(PathFilter{std::nullopt, {".ssh"}}, home_ / ".ssh" / "id_ed25519"));
}

// Restores one environment variable when the test ends.
class EnvVar {
 public:
  // The old value is read here, so the guard must be built before the variable is first changed.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  // This also runs when a failed assertion leaves the test early, so later tests in the process
  // see the old environment.
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const std::string& v) { setenv(name_, v.c_str(), 1); }
  void unset() { unsetenv(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the guard, whose destructor still uses it.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HomeTree, HomeDirComesFromHomeThenUserProfile) {
  EnvVar home(kHomeEnv), profile(kUserProfileEnv);
  // The dot component must be gone from the result, which is compared with the canonical home_.
  home.set((base_ / "." / "home").string());
  profile.set((base_ / "outside").string());
  EXPECT_EQ(home_dir(), home_);

  home.unset();
  EXPECT_EQ(home_dir(), base_ / "outside");

  home.set((base_ / "missing").string());  // set but unusable: no fall-back
  EXPECT_EQ(home_dir(), std::nullopt);
  // An empty value counts as set: the profile variable still names a usable folder, yet it is not
  // consulted.
  home.set("");
  EXPECT_EQ(home_dir(), std::nullopt);

  home.unset();
  profile.unset();
  EXPECT_EQ(home_dir(), std::nullopt);
}

}  // namespace
}  // namespace kestrune::core::files
