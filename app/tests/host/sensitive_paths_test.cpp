/*
 * Checks which paths count as secret: names relative to the home folder are split into lower-cased
 * components, and a path is compared with them after its links are resolved. The fixture builds a
 * throw-away home on disk and a map that stands for the environment. A test changes that map first
 * and then asks for the home, the paths or the list, since env() copies the map when called. The
 * later tests cover the guard of a session, which must carry the same list, and the splitting into
 * components, which needs no disk.
 */
#include "app/host/sensitive_paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>

namespace kestrune::app::host {
namespace {

namespace fs = std::filesystem;

// A temporary <base>/home/bob with a few secrets, harmless files beside
// them, and the application's folders under KESTRUNE_HOME=~/kh.
class SensitiveHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a string it can change.
    std::string tmpl = (fs::temp_directory_path() / "kestrune-sensitive-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may itself lie behind a link. The tests compare results with home_
    // directly, so it has to be canonical from the start.
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home" / "bob";
    for (const char* f : {".ssh/id_ed25519", ".SSH/config", ".docker/config.json", ".docker/daemon.json",
                          "projects/.ssh/key", ".aws/credentials", "Documents/a.txt",
                          "kh/config/com.kestrune.app/config.json", "kh/data/com.kestrune.app/logs/app.log",
                          "kh/other.txt"}) {
      touch(home_ / f);
    }
    touch(base_ / "backup" / ".ssh" / "key");
    // KESTRUNE_HOME lies inside the home folder, which is what brings the application's folders
    // into the list.
    env_ = {{"HOME", home_.string()}, {"KESTRUNE_HOME", (home_ / "kh").string()}};
  }
  void TearDown() override { fs::remove_all(base_); }

  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  core::fs::EnvLookup env() const {
    // The lookup owns a copy of the map: a later change to env_ does not show in a lookup made
    // before it.
    return [vars = env_](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  SensitiveList list() const {
    const auto paths = sensitive_paths(env());
    return SensitiveList::from_paths(paths);
  }

  fs::path base_, home_;
  std::map<std::string, std::string> env_;
};

TEST_F(SensitiveHome, ListsTheFixedEntriesThenTheApplicationFolders) {
  // Eleven fixed entries, then four for the application. A folder that serves two purposes is
  // listed twice, as duplicates are kept. The order matters to the tests that read index 11 as the
  // first application entry.
  const std::vector<std::string> want = {".ssh",
                                         ".gnupg",
                                         ".aws",
                                         ".azure",
                                         ".kube",
                                         ".docker/config.json",
                                         ".netrc",
                                         ".password-store",
                                         ".config/gcloud",
                                         "Library/Keychains",
                                         "Library/Logs/com.kestrune.app",
                                         "kh/config/com.kestrune.app",
                                         "kh/config/com.kestrune.app",
                                         "kh/data/com.kestrune.app",
                                         "kh/data/com.kestrune.app/logs"};
  EXPECT_EQ(sensitive_paths(env()), want);

  // Folders outside the home folder add nothing.
  env_["KESTRUNE_HOME"] = (base_ / "elsewhere").string();
  // The four application entries drop out: 15 - 4 = 11.
  EXPECT_EQ(sensitive_paths(env()).size(), 11u);

  // Under the raw HOME though not under its canonical form (HOME through a
  // link, the folder not made yet): kept relative to the raw HOME.
  fs::create_directory_symlink(home_, base_ / "bob-link");
  env_["HOME"] = (base_ / "bob-link").string();
  env_["KESTRUNE_HOME"] = (base_ / "bob-link" / "not-yet").string();
  const auto paths = sensitive_paths(env());
  ASSERT_EQ(paths.size(), 15u);
  EXPECT_EQ(paths[11], "not-yet/config/com.kestrune.app");
}

TEST_F(SensitiveHome, TestsPathsAgainstTheList) {
  // Four links: keys leads to a secret folder, innocent to a secret file, docs to a harmless
  // folder, and to-home from outside into the home folder. The name of a link must not decide the
  // result, only its target.
  fs::create_directory_symlink(home_ / ".ssh", home_ / "keys");
  fs::create_symlink(home_ / ".ssh" / "id_ed25519", home_ / "Documents" / "innocent");
  fs::create_directory_symlink(home_ / "Documents", home_ / "docs");
  fs::create_directory_symlink(home_, base_ / "to-home");
  const SensitiveList sensitive = list();
  const auto home = sensitive_home(env());
  ASSERT_EQ(home, home_);

  struct Case {
    fs::path path;
    bool sensitive;
  };
  // An entry covers itself and what lies below it, not its parent: .docker/config.json is secret,
  // while .docker and .docker/daemon.json are not. A path under home that does not resolve counts
  // as secret, whereas one outside does not.
  const Case cases[] = {
      {home_ / ".ssh", true},
      {home_ / ".ssh/id_ed25519", true},
      {home_ / ".SSH/config", true},  // compared lower-cased
      {home_ / ".docker/config.json", true},
      {home_ / ".docker/daemon.json", false},
      {home_ / ".docker", false},
      {home_ / "projects/.ssh/key", false},  // anchored at the home folder
      {base_ / "backup/.ssh/key", false},    // outside the home folder
      {home_ / "./.aws/credentials", true},
      {home_ / "x/../.ssh/id", true},  // x does not exist: resolved lexically, not dropped
      {home_ / "Documents/../.ssh/id_ed25519", true},
      {home_ / "keys", true},  // a link to a secret folder is the secret folder
      {home_ / "keys/id_ed25519", true},
      {home_ / "Documents/innocent", true},
      {home_ / "docs/a.txt", false},
      {home_ / "Documents/a.txt", false},
      {home_, false},
      {home_ / "kh/config/com.kestrune.app/config.json", true},
      {home_ / "kh/data/com.kestrune.app/logs/app.log", true},
      {home_ / "kh/other.txt", false},
      {home_ / "Documents/missing.txt", true},  // under home and not resolvable: closed
      {base_ / "backup/missing", false},
      {home_ / ".SSH\\config", true},  // a backslash separates as well
      // Named from outside through a link to the home folder.
      {base_ / "to-home/.ssh/id_ed25519", true},
      {base_ / "to-home/Documents/a.txt", false},
      {base_ / "to-home/Documents/new.txt", true},  // would land under home, does not resolve
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_sensitive_path(sensitive, home, c.path), c.sensitive);
    // path_allowed() has to be the exact opposite for every row, including those that do not
    // resolve.
    EXPECT_EQ(path_allowed(sensitive, home, c.path), !c.sensitive);
  }
}

TEST_F(SensitiveHome, RelativePathsAreTestedFromTheWorkingFolder) {
  // The working folder belongs to the whole process. The destructor restores it even when an
  // assertion ends the test early, and does so before TearDown() removes the folder it was set to.
  struct BackTo {
    fs::path before = fs::current_path();
    ~BackTo() { fs::current_path(before); }
  } back;
  fs::current_path(home_);
  const SensitiveList sensitive = list();
  const auto home = sensitive_home(env());
  EXPECT_TRUE(is_sensitive_path(sensitive, home, "./.aws/credentials"));
  EXPECT_FALSE(is_sensitive_path(sensitive, home, "Documents/a.txt"));
}

TEST_F(SensitiveHome, AnAllowedPathComesBackCanonical) {
  fs::create_directory_symlink(home_ / "Documents", home_ / "docs");
  const SensitiveList sensitive = list();
  const auto home = sensitive_home(env());
  // Both the link and the "./" are gone from the result, so a caller that goes on with it uses the
  // path that was tested.
  EXPECT_EQ(allowed_canonical_path(sensitive, home, home_ / "docs/./a.txt"), home_ / "Documents/a.txt");
  EXPECT_EQ(allowed_canonical_path(sensitive, home, home_ / ".ssh/id_ed25519"), std::nullopt);
  // A missing file gives nullopt just as a secret one does, so the result does not tell the two
  // apart.
  EXPECT_EQ(allowed_canonical_path(sensitive, home, home_ / "Documents/missing.txt"), std::nullopt);
}

TEST_F(SensitiveHome, WithoutAHomeFolderNothingIsSensitive) {
  env_.erase("HOME");
  EXPECT_EQ(sensitive_home(env()), std::nullopt);
  // USERPROFILE stands in for HOME.
  env_["USERPROFILE"] = home_.string();
  EXPECT_EQ(sensitive_home(env()), home_);
  env_.erase("USERPROFILE");
  const auto paths = sensitive_paths(env());
  // KESTRUNE_HOME is still set, but without a home folder its folders cannot be made relative,
  // which leaves the 11 fixed entries.
  EXPECT_EQ(paths.size(), 11u);
  const SensitiveList sensitive = SensitiveList::from_paths(paths);
  EXPECT_FALSE(is_sensitive_path(sensitive, sensitive_home(env()), home_ / ".ssh/id_ed25519"));
  // This path does not resolve, yet it is not sensitive: the rule that closes such paths applies
  // only below a known home folder.
  EXPECT_FALSE(is_sensitive_path(sensitive, sensitive_home(env()), home_ / "x/../.ssh/id"));
}

TEST_F(SensitiveHome, FolderNamesCompareWithTheFullLowerCaseMapping) {
  // "İ" lower-cases to "i" and a combining dot above, not to "i".
  env_["KESTRUNE_HOME"] = (home_ / "\xC4\xB0nst").string();
  // Three separate folders: the capital with its dot, its lower-case form in two code points, and
  // a plain "inst". The first two must match the entry and the third must not, which a mapping to
  // a bare "i" would get wrong.
  touch(home_ / "\xC4\xB0nst/config/com.kestrune.app/config.json");
  touch(home_ / "i\xCC\x87nst/config/com.kestrune.app/config.json");
  touch(home_ / "inst/config/com.kestrune.app/config.json");
  const SensitiveList sensitive = list();
  const auto home = sensitive_home(env());
  ASSERT_EQ(sensitive.entries.size(), 15u);
  // The entry itself is stored lower-cased: the two bytes C4 B0 have become "i" followed by CC 87.
  EXPECT_EQ(sensitive.entries[11], (std::vector<std::string>{"i\xCC\x87nst", "config", "com.kestrune.app"}));
  EXPECT_TRUE(is_sensitive_path(sensitive, home, home_ / "\xC4\xB0nst/config/com.kestrune.app/config.json"));
  EXPECT_TRUE(is_sensitive_path(sensitive, home, home_ / "i\xCC\x87nst/config/com.kestrune.app/config.json"));
  EXPECT_FALSE(is_sensitive_path(sensitive, home, home_ / "inst/config/com.kestrune.app/config.json"));
}

TEST_F(SensitiveHome, TheSessionGuardHoldsTheListOfTheApplicationsFolders) {
  auto [tx, rx] = core::runtime::make_channel<core::service::wire::DataMsg>(1);
  shell::AppHandle app;
  app.env = env();
  const FileGuard guard = session_file_guard(app, "peer-1", tx, 42);
  // Asserted, not just expected, because the next line reads through the pointer; the same holds
  // for the session below.
  ASSERT_NE(guard.sensitive, nullptr);
  // Compared by content: the guard must build its list from app.env, which holds the same
  // variables as the fixture.
  EXPECT_EQ(guard.sensitive->entries, list().entries);
  ASSERT_NE(guard.session, nullptr);
  EXPECT_EQ(guard.session->peer, "peer-1");
  EXPECT_EQ(guard.session->sid, 42u);
  const auto home = sensitive_home(app.env);
  EXPECT_TRUE(is_sensitive_path(*guard.sensitive, home, home_ / "kh/config/com.kestrune.app/config.json"));
  EXPECT_FALSE(is_sensitive_path(*guard.sensitive, home, home_ / "Documents/a.txt"));
}

TEST(SensitiveList, KeepsOrdinaryLowerCasedComponents) {
  // Eight paths give five entries, as the empty one, "." and ".." leave no component and are
  // dropped. A leading slash is ignored, a backslash separates, and ".." removes the component
  // before it, so "a/../c" becomes {"c"}. The byte FF is not valid UTF-8 and turns into the
  // replacement character EF BF BD.
  const std::vector<std::string> paths = {".SSH", "/.docker\\Config.JSON", "./a/./b/", "a/../c", "", ".", "..",
                                          "bad\xFFname"};
  const auto list = SensitiveList::from_paths(paths);
  const std::vector<std::vector<std::string>> want = {
      {".ssh"}, {".docker", "config.json"}, {"a", "b"}, {"c"}, {"bad\xEF\xBF\xBDname"}};
  EXPECT_EQ(list.entries, want);
}

}  // namespace
}  // namespace kestrune::app::host
