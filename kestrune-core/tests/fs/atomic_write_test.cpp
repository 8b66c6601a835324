/*
 * Checks atomic file writing and the choice of data folders against the real file system. A write
 * test works in a throwaway folder of its own: it calls the writer, reads the target back and
 * usually lists the folder, where a leftover temporary would show up as an extra name. When a test
 * must know the temporary's name, it loads a scripted random source before the call, because the
 * name is built from the target's name, the process id and one random number. The folder tests
 * mostly pass a map in place of the process environment, then compare paths and permission bits.
 * Child processes, file size limits and mode checks tie the code to POSIX.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrune-core/fs/atomic_write.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/files.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::core::fs {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two random draws go into the name so that test processes running side by side do not share a
    // folder.
    path_ = stdfs::temp_directory_path() / ("kestrune-fs-test-" + std::to_string(rd()) + std::to_string(rd()));
    stdfs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing, which inside a destructor
    // would end the whole test program.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_plain(const stdfs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Dotfiles are listed too, which is what exposes a leftover temporary. Sorting is needed because
// directory iteration has no defined order.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The u64 that ScriptedRandom hands out for these little-endian bytes.
void push_u64(platform::sim::ScriptedRandom& r, std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  r.push(b);
}

class AtomicWrite : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees another's files.
  TempDir tmp;
};

// The random part is padded to a fixed width: (1 << 60) - 1 fills 15 hex digits and gets one
// leading zero, while 0 becomes sixteen zeros.
TEST(AtomicWriteName, SixteenHexDigitsWithLeadingZeros) {
  struct Case {
    std::string_view name;
    long pid;
    std::uint64_t random;
    std::string_view want;
  } cases[] = {
      {"config.json", 4242, 0x1234, ".config.json.4242.0000000000001234.tmp"},
      {"config.json", 4242, 0, ".config.json.4242.0000000000000000.tmp"},
      {"identity.key", 7, 0xfedcba9876543210ULL, ".identity.key.7.fedcba9876543210.tmp"},
      {"x", 1, (1ULL << 60) - 1, ".x.1.0fffffffffffffff.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_file_name(c.name, c.pid, c.random), c.want);
}

TEST_F(AtomicWrite, ReplacesContentAndLeavesOnlyTheTarget) {
  auto target = tmp.path() / "config.json";
  // The old text has 28 characters and the new one 7, so overwriting in place without truncation
  // would leave a visible tail.
  write_plain(target, "old contents that are longer");
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{\"a\":1}")).ok());
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicWrite, EmptyContentsGiveAnEmptyFile) {
  auto target = tmp.path() / "empty.bin";
  ASSERT_TRUE(write_file_atomic(target, {}).ok());
  // Existence and size are checked directly, since read_file would return the same empty string
  // for a missing file.
  EXPECT_TRUE(stdfs::exists(target));
  EXPECT_EQ(stdfs::file_size(target), 0u);
}

TEST_F(AtomicWrite, MissingAncestorsAreCreated) {
  auto target = tmp.path() / "a" / "b" / "c" / "known_peers.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{}")).ok());
  EXPECT_EQ(read_file(target), "{}");
}

TEST_F(AtomicWrite, TempLiesBesideTargetWithScriptedName) {
  platform::sim::ScriptedRandom random;
  push_u64(random, 0xabc);
  auto target = tmp.path() / "config.json";
  // This call stops before the rename, so the temporary can be inspected while the target still
  // does not exist.
  auto temp = write_temp_beside(target, as_bytes("new"), {.random = &random});
  ASSERT_TRUE(temp.ok());
  EXPECT_EQ(temp->parent_path(), tmp.path());
  EXPECT_EQ(temp->filename().string(), temp_file_name("config.json", platform::current_pid(), 0xabc));
  EXPECT_EQ(read_file(*temp), "new");
  EXPECT_FALSE(stdfs::exists(target));
}

TEST_F(AtomicWrite, TargetWithoutANameUsesTheStandInWord) {
  platform::sim::ScriptedRandom random;
  push_u64(random, 1);
  stdfs::create_directories(tmp.path() / "sub");
  // The last component here is "..", which cannot serve as a file name. The parent is taken from
  // the text of the path without resolving it, so the temporary lands in "sub" and not in the
  // folder above.
  auto temp = write_temp_beside(tmp.path() / "sub" / "..", as_bytes("x"), {.random = &random});
  ASSERT_TRUE(temp.ok());
  EXPECT_EQ(temp->filename().string(), temp_file_name(kNamelessTarget, platform::current_pid(), 1));
  EXPECT_EQ(temp->parent_path(), tmp.path() / "sub");
}

// The failure comes at the last step, when the temporary is already fully written, so this covers
// the cleanup after a failed rename.
TEST_F(AtomicWrite, RenameFailureLeavesNoTemporaryAndTargetUntouched) {
  // A non-empty folder of the target's name cannot be replaced by a file.
  auto target = tmp.path() / "config.json";
  stdfs::create_directories(target / "inside");
  auto r = write_file_atomic(target, as_bytes("data"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(stdfs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

// The disk fills up halfway through the contents: a file size limit in a
// child makes the second write fail with EFBIG (SIGXFSZ ignored, so the
// child lives to say what it got).
TEST_F(AtomicWrite, WriteFailingMidwayLeavesTheOldTargetAndNoTemporary) {
  constexpr rlim_t kLimitBytes = 4096;
  auto target = tmp.path() / "config.json";
  write_plain(target, "old contents");
  // 65536 bytes against a limit of 4096: the file can take the first 4096 bytes, and the write
  // after that fails.
  const std::string big(16 * kLimitBytes, 'n');
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the test runner keeps its own settings.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit. Returning from the test body would run the destructor of
  // tmp and delete the folder that the parent still has to examine.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {kLimitBytes, kLimitBytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto r = write_file_atomic(target, as_bytes(big));
    if (r.ok()) ::_exit(1);
    ::_exit(r.error() == std::errc::file_too_large ? 0 : 2);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  // waitpid with WNOHANG returns 0 while the child is still running, so polling every 5 ms lets
  // the 20 second deadline end the wait even if the child hangs.
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The second, blocking waitpid reaps the killed child so that no zombie stays behind.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the writing child did not end";
  }
  // The exit status means something only after a normal exit; a child killed by a signal fails
  // here first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write succeeded, 2: another error, 3: no limit";
  EXPECT_EQ(read_file(target), "old contents");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

// Writers racing on one target each use their own temporary; the last
// rename wins whole, and nothing is left beside it.
TEST_F(AtomicWrite, ConcurrentWritersLeaveOneWholeVersion) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  auto target = tmp.path() / "known.json";
  std::vector<std::string> versions;
  // Versions differ in both letter and length (8192 to 8199 bytes), so a mixed or cut-off file
  // equals none of them.
  for (int w = 0; w < kWriters; ++w) versions.push_back(std::string(8192 + w, static_cast<char>('a' + w)));
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so the counter and the file are read only after
    // every writer has finished.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The index w is captured by value because the loop changes it while the threads run; what
      // is captured by reference outlives them.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          if (!write_file_atomic(target, as_bytes(versions[static_cast<std::size_t>(w)]))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const std::string last = read_file(target);
  EXPECT_NE(std::find(versions.begin(), versions.end(), last), versions.end()) << last.size() << " bytes";
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"known.json"});
}

TEST_F(AtomicWrite, CreateFailureOnExistingTemporaryNameTouchesNothing) {
  platform::sim::ScriptedRandom random;
  push_u64(random, 42);
  auto target = tmp.path() / "config.json";
  write_plain(target, "old");
  // This is exactly the name the writer will pick from the random number 42. Creation therefore
  // has to be exclusive, and the cleanup must not remove a file that the call did not create.
  auto squatter = tmp.path() / temp_file_name("config.json", platform::current_pid(), 42);
  write_plain(squatter, "someone else's");
  auto r = write_file_atomic(target, as_bytes("new"), {.random = &random});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(squatter), "someone else's");
  EXPECT_EQ(names_in(tmp.path()).size(), 2u);
}

TEST_F(AtomicWrite, ParentThatIsAFileFailsWithoutLeftovers) {
  write_plain(tmp.path() / "blocker", "x");
  auto r = write_file_atomic(tmp.path() / "blocker" / "config.json", as_bytes("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::not_a_directory);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"blocker"});
  EXPECT_EQ(read_file(tmp.path() / "blocker"), "x");
}

TEST_F(AtomicWrite, BareNameWritesIntoTheWorkingFolder) {
  auto old_cwd = stdfs::current_path();
  stdfs::current_path(tmp.path());
  auto r = write_file_atomic("config.json", as_bytes("here"));
  // The working folder belongs to the whole process. It is restored before the first assertion,
  // because a failing ASSERT returns at once and would leave later tests in a deleted folder.
  stdfs::current_path(old_cwd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(read_file(tmp.path() / "config.json"), "here");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicWrite, SecretFilesAre0600InsideA0700Folder) {
  auto folder = tmp.path() / "com.kestrune.app";
  stdfs::create_directories(folder);
  // Opening the folder to 0777 first shows that a secret write tightens a folder that already
  // exists. The mode is set explicitly because the umask would filter it at creation.
  stdfs::permissions(folder, stdfs::perms::all);
  auto target = folder / "account.json";
  ASSERT_TRUE(write_secret_file_atomic(target, as_bytes("{\"token\":\"t\"}")).ok());
  EXPECT_EQ(*platform::mode_of(target), 0600u);
  EXPECT_EQ(*platform::mode_of(folder), 0700u);

  // Both missing folders must come out as 0700, not just the one that holds the file.
  auto nested = tmp.path() / "new" / "deeper" / "identity.key";
  ASSERT_TRUE(write_secret_file_atomic(nested, as_bytes("k")).ok());
  EXPECT_EQ(*platform::mode_of(nested), 0600u);
  EXPECT_EQ(*platform::mode_of(nested.parent_path()), 0700u);
  EXPECT_EQ(*platform::mode_of(nested.parent_path().parent_path()), 0700u);
}

TEST_F(AtomicWrite, SecretWritesFollowNoSymbolicLink) {
  // A folder that is a link is refused.
  auto real = tmp.path() / "real";
  stdfs::create_directories(real);
  auto link_dir = tmp.path() / "link";
  stdfs::create_directory_symlink(real, link_dir);
  EXPECT_FALSE(write_secret_file_atomic(link_dir / "account.json", as_bytes("s")).ok());
  // The folder behind the link stays empty, so the refusal comes before anything is written
  // through it.
  EXPECT_TRUE(names_in(real).empty());

  // A target that is a link is replaced by the file; what it pointed at stays.
  auto victim = tmp.path() / "victim";
  write_plain(victim, "keep");
  auto target = real / "account.json";
  stdfs::create_symlink(victim, target);
  ASSERT_TRUE(write_secret_file_atomic(target, as_bytes("secret")).ok());
  EXPECT_FALSE(stdfs::is_symlink(target));
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(read_file(victim), "keep");
}

// ---- folders ----

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after env_of returns. An unset variable
  // gives nullopt, while one set to "" gives an empty string, and the cases below use both.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// KESTRUNE_HOME wins over the XDG variables: with /c and /k both set, the config folder lies under
// /k/config. Downloads ignores it and still follows HOME. With no variables at all, each lookup
// gives nullopt.
TEST(DataPaths, FolderResolution) {
  const std::string app(kAppIdentifier);
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> config, data, downloads;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config/" + app, "/home/u/.local/share/" + app, "/home/u/Downloads"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_DOWNLOAD_DIR", "/dl"}},
       "/c/" + app, "/d/" + app, "/dl"},
      // Relative or empty base folders are ignored.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}},
       "/home/u/.config/" + app, "/home/u/.local/share/" + app, "/home/u/Downloads"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"KESTRUNE_HOME", "/k"}},
       "/k/config/" + app, "/k/data/" + app, "/home/u/Downloads"},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = env_of(c.env);
    // Comparing strings checks the exact spelling, whereas path equality would overlook a doubled
    // separator.
    auto str = [](const std::optional<stdfs::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->string();
    };
    EXPECT_EQ(str(config_dir(env)), c.config);
    EXPECT_EQ(str(local_data_dir(env)), c.data);
    EXPECT_EQ(str(downloads_dir(env)), c.downloads);
    // Logs live inside the data folder, so with XDG_DATA_HOME at /d the result is /d, the app
    // identifier, then logs; without a data folder there is no log folder either.
    EXPECT_EQ(str(log_dir(env)), c.data ? std::optional(*c.data + "/logs") : std::nullopt);
  }
}

TEST(DataPaths, DataFilePathFallsBackToWorkingFolder) {
  EXPECT_EQ(data_file_path(std::nullopt, "config.json"), stdfs::path("./config.json"));
  // The machine running the test may offer no config folder, so this check runs only when there is
  // one.
  if (auto c = config_dir()) {
    EXPECT_EQ(data_file_path("account.json"), *c / "account.json");
  }
  EXPECT_EQ(data_file_path(stdfs::path("/c/app"), "known_peers.json"), stdfs::path("/c/app/known_peers.json"));
}

TEST(DataPaths, RuntimeFolderIsPrivateAndFallsBack) {
  TempDir tmp;
  auto root = tmp.path() / "root";
  auto r = runtime_dir(env_of({{"KESTRUNE_HOME", root.string()}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, root / "runtime" / "kestrune");
  EXPECT_EQ(*platform::mode_of(*r), 0700u);

  // An unusable XDG_RUNTIME_DIR (a file) falls back under the local data folder.
  write_plain(tmp.path() / "notadir", "x");
  auto fb = runtime_dir(env_of({{"XDG_RUNTIME_DIR", (tmp.path() / "notadir").string()},
                                {"XDG_DATA_HOME", (tmp.path() / "share").string()}}));
  ASSERT_TRUE(fb.ok());
  EXPECT_EQ(*fb, tmp.path() / "share" / kAppIdentifier / kRuntimeFallbackName);
  EXPECT_EQ(*platform::mode_of(*fb), 0700u);

  // An existing folder that is too open is tightened.
  stdfs::permissions(*fb, stdfs::perms::all);
  // XDG_RUNTIME_DIR is left out this time, yet the same fallback folder must be chosen, since the
  // mode is read from the earlier path.
  ASSERT_TRUE(runtime_dir(env_of({{"XDG_DATA_HOME", (tmp.path() / "share").string()}})).ok());
  EXPECT_EQ(*platform::mode_of(*fb), 0700u);

  // With no variables there is nothing to derive a folder from, and the result is an error.
  EXPECT_FALSE(runtime_dir(env_of({})).ok());
}

TEST(DataPaths, PrivateFolderRefusesLinksAndTightens) {
  TempDir tmp;
  auto open = tmp.path() / "open";
  stdfs::create_directories(open);
  stdfs::permissions(open, stdfs::perms::all);
  ASSERT_TRUE(ensure_private_dir(open).ok());
  EXPECT_EQ(*platform::mode_of(open), 0700u);
  auto link = tmp.path() / "link";
  stdfs::create_directory_symlink(open, link);
  // The link's destination is already 0700 at this point, so it is the link itself that gets
  // refused, not the permissions behind it.
  EXPECT_FALSE(ensure_private_dir(link).ok());
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // next check.
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_EQ(ensure_private_dir(tmp.path() / "file").error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace kestrune::core::fs
