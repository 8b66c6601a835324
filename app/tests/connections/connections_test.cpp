// Who is connected, the received-files folder and saving into it, the file
// manager and the file dialog, the chat's call for attention, and the pages'
// log lines: through the command layer the pages use, with a private home,
// a recording xdg-open first on PATH and the simulated shell.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/commands/ui_log.hpp"
#include "app/connections/commands.hpp"
#include "app/connections/connections.hpp"
#include "app/files/zone_mark.hpp"
#include "app/host/session_messages.hpp"
#include "app/play/play_session.hpp"
#include "app/served/served_shell.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using connections::kOlderReceivedFolderName;
using connections::kReceivedFolderName;

using ConnAnswer = app::testing::CommandReply;

// Follows links, as stat does, and keeps the permission bits without the file type. A path that
// cannot be read gives 0, so comparing it with 0600 or 0700 fails and nothing is thrown.
unsigned connlist_mode(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A directory iterator has no fixed order, hence the sort. With the error_code form a missing
// folder yields an empty list, so empty means either nothing inside or no folder at all.
std::vector<std::string> connlist_names(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> connlist_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The connection commands over one state, the simulated shell and a private home.
class ConnectionCommands : public ::testing::Test {
 protected:
  // The order matters: the environment goes into app first, because both the state and the
  // registered commands are made from it. KESTRUNE_HOME lies inside the private home, so nothing
  // of the real user's is touched.
  void SetUp() override {
    home = testing::test_dir() / "home";
    stdfs::create_directories(home);
    app = sim.handle();
    app.env = testing::env_of({{"HOME", home.string()}, {"KESTRUNE_HOME", (home / ".kestrune").string()}});
    st = state::AppState::create(app.env);
    auto registry = std::make_shared<commands::Registry>();
    connections::register_connection_commands(*registry, app);
    dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  }
  // Members are destroyed after TearDown, so the runtime is shut down while the state, the shell
  // and the dispatcher still exist.
  void TearDown() override { runtime.shutdown(); }

  // Runs the shell's queued closures on this thread (the sim's main thread)
  // while the command waits for them.
  ConnAnswer call(const std::string& command, const std::string& args = "{}") {
    auto reply = app::testing::dispatch_command(*dispatcher, command, args, st, std::make_shared<commands::Application>());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waiting in slices of 1 ms leaves room to drain the shell's queue in between. A plain get()
    // would hang on a command that needs the main thread, since this thread plays that part.
    while (reply.wait_for(1ms) != std::future_status::ready) {
      sim.sim.drain();
      // After ten seconds the wait ends with a failed reply, so a command that hangs shows up as a
      // wrong answer and not as a stuck test run.
      if (std::chrono::steady_clock::now() > deadline) return {false, "unanswered"};
    }
    return reply.get();
  }

  // Puts a session straight into the registry, with no connection behind it. The time is passed
  // in, so a test can expect the same number back in the list.
  void enter(std::uint64_t sid, std::string peer, std::uint64_t since_ms, bool view_only = false) {
    st->session_registry->insert(sid, host::new_registry_entry(std::move(peer), since_ms, view_only, false));
  }

  // Declared first and so destroyed last: the handle in app comes from it.
  testing::SimApp sim{{"connlist-unheard"}};
  stdfs::path home;
  shell::AppHandle app;
  std::shared_ptr<state::AppState> st;
  core::runtime::Runtime runtime{2, 2};
  // Optional because it can be built only once the registry is filled; one test also replaces it
  // with a dispatcher over a different home.
  std::optional<commands::Dispatcher> dispatcher;
};

TEST_F(ConnectionCommands, TheListShowsEachSessionWithWhatItsPeerSent) {
  // No session at all gives an empty array and not null, so a page can loop over the answer
  // unchecked.
  EXPECT_EQ(call("list_connections").json, "[]");

  // A fresh session whose peer sent nothing: every profile part is null, the mode remote.
  enter(7, "Desk \"A\"", 1'700'000'000'123);
  // The whole text is compared, so the order of the keys, the escaped quotes in the peer label and
  // the explicit nulls are all part of what the test holds fixed.
  EXPECT_EQ(call("list_connections").json,
            R"([{"sid":7,"peer":"Desk \"A\"","since_ms":1700000000123,"mode":"remote","view_only":false,)"
            R"("name":null,"avatar":null,"client_id":null}])");

  // Game mode and view-only; a name sent empty is "" and a profile is found
  // by the exact label only.
  st->session_registry->set_game_mode(7, true);
  // Both flags are changed on the entry already inserted under sid 7, and the next list has to
  // show them, so the list reads the registry afresh on each call.
  st->session_registry->set_view_only(7, true);
  // Profiles are keyed by the peer's label. The second key differs from the first in letter case
  // alone, and its name must not turn up in the answer.
  st->peer_profiles->with([](auto& m) {
    m["Desk \"A\""].name = "";
    m["Desk \"A\""].picture = "data:image/png;base64,/w==";
    m["desk \"a\""].name = "wrong case";
  });
  // The client id lives in a table apart from the profiles, keyed by the same label; the list
  // joins the two with the registry.
  st->peer_ids->insert("Desk \"A\"", "123456789");
  EXPECT_EQ(call("list_connections").json,
            R"([{"sid":7,"peer":"Desk \"A\"","since_ms":1700000000123,"mode":"game","view_only":true,)"
            R"("name":"","avatar":"data:image/png;base64,/w==","client_id":"123456789"}])");

  // Two sessions of one peer share its profile; each keeps its own flags.
  enter(8, "Desk \"A\"", 5);
  // Parsed and not compared as text, so that the test does not depend on which of the two sessions
  // is listed first.
  auto parsed = core::json::Value::parse(call("list_connections").json);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed.value().if_array()->size(), 2u);
  for (const auto& e : *parsed.value().if_array()) {
    // to_text gives JSON text: the number 7 reads 7, while strings keep their quotes, which is why
    // the expected values below carry escaped quotes.
    const bool first = e.find("sid")->to_text() == "7";
    // Game mode was set for sid 7 alone, so sid 8 must still say remote although both sessions
    // have the same peer label.
    EXPECT_EQ(e.find("mode")->to_text(), first ? "\"game\"" : "\"remote\"");
    EXPECT_EQ(e.find("client_id")->to_text(), "\"123456789\"");
  }
}

// Separates two answers a page could mix up: a session that has had no policy yet answers false,
// while an id that is not in the table is an error.
TEST_F(ConnectionCommands, ViewOnlyOfEachViewerSessionAndOfOneThatIsNotThere) {
  auto before_any = std::make_shared<play::PlaySession>();  // no policy from the host yet
  auto watching = std::make_shared<play::PlaySession>();
  ASSERT_TRUE(watching->policy.accept(core::service::wire::SessionPolicy{true, 1}));
  auto lifted = std::make_shared<play::PlaySession>();
  ASSERT_TRUE(lifted->policy.accept(core::service::wire::SessionPolicy{true, 1}));
  // The second policy carries the number 2 after 1 and is accepted, so session 3 goes from
  // view-only true back to false.
  ASSERT_TRUE(lifted->policy.accept(core::service::wire::SessionPolicy{false, 2}));
  play::insert_session(*st, 1, before_any);
  play::insert_session(*st, 2, watching);
  play::insert_session(*st, 3, lifted);
  struct Case {
    const char* args;
    bool ok;
    const char* json;
  };
  const std::vector<Case> cases{
      {R"({"id":1})", true, "false"},
      {R"({"id":2})", true, "true"},
      {R"({"id":3})", true, "false"},
      {R"({"id":42})", false, "\"the session is not connected\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto a = call("play_view_only", c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
  // Gone from the table: not connected any more.
  (void)play::remove_session(*st, 2);
  // Session 2 answered true a moment ago. Now it gets the same error as the unknown id 42, which
  // shows that the answer comes from the live table.
  EXPECT_EQ(call("play_view_only", R"({"id":2})").json, "\"the session is not connected\"");
}

// Changes TMPDIR for the whole process and puts it back at the end. An empty HOME counts as unset,
// so the next choice in line is used.
TEST(ReceivedFolder, TheHomeIsHomeThenUserProfileThenTheTemporaryFolder) {
  const auto root = testing::test_dir();
  const auto tmp = root / "tmp";
  stdfs::create_directories(tmp);
  const char* tmp_before = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the text getenv pointed to. The pointer itself
  // is used later just to tell whether TMPDIR was set.
  const std::string saved = tmp_before ? tmp_before : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    stdfs::path base;
  };
  // The last case passes no variables and still expects tmp, so the temporary folder is taken from
  // the process environment and not from the map given here.
  const std::vector<Case> cases{
      {"both set", {{"HOME", (root / "h").string()}, {"USERPROFILE", (root / "u").string()}}, root / "h"},
      {"profile only", {{"USERPROFILE", (root / "u").string()}}, root / "u"},
      {"an empty home names no folder", {{"HOME", ""}, {"USERPROFILE", (root / "u").string()}}, root / "u"},
      {"neither", {}, tmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = connections::received_files_dir(testing::env_of(c.vars));
    EXPECT_EQ(dir, c.base / kReceivedFolderName);
    // Asking for the folder also makes it: none of the bases h and u exists before the call.
    EXPECT_TRUE(stdfs::is_directory(dir));
  }
  // Unset and empty are different states, so a TMPDIR that was not there before is removed again
  // and not set to an empty text.
  if (tmp_before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Goes through the four states a home can be in: nothing there, the older folder alone, both
// folders, and a plain file in the way. Each state has its own home under the test folder, so they
// cannot affect one another.
TEST(ReceivedFolder, MadePrivateTakesOverTheOlderNameAndLeavesExistingFoldersAlone) {
  const auto root = testing::test_dir();
  auto env_at = [](const stdfs::path& h) { return testing::env_of({{"HOME", h.string()}}); };

  // Made with its missing parents; the folder itself for this user alone.
  const auto deep = root / "new" / "a" / "b";
  const auto made = connections::received_files_dir(env_at(deep));
  // None of the parents existed. Just the last folder's mode is checked, since the parents are
  // ordinary folders.
  EXPECT_EQ(connlist_mode(made), 0700u);

  // Only the older folder: it becomes the folder, contents and all.
  const auto old_home = root / "old";
  testing::put(old_home / kOlderReceivedFolderName / "photo.jpg", "jpeg");
  // A mode unlike the 0700 of a new folder: if the folder were made anew and its files moved over,
  // the check below would see 0700.
  stdfs::permissions(old_home / kOlderReceivedFolderName, stdfs::perms(0750));
  const auto taken = connections::received_files_dir(env_at(old_home));
  EXPECT_EQ(testing::slurp(taken / "photo.jpg"), "jpeg");
  // The older path has to be gone, which tells a rename from a copy.
  EXPECT_FALSE(stdfs::exists(old_home / kOlderReceivedFolderName));
  EXPECT_EQ(connlist_mode(taken), 0750u) << "a folder taken over keeps its mode";

  // Both: neither is touched, nor is the mode of the one in use.
  const auto both = root / "both";
  testing::put(both / kOlderReceivedFolderName / "a.txt", "older");
  testing::put(both / kReceivedFolderName / "b.txt", "newer");
  // Wider than the 0700 a new folder gets, so any tightening of a folder that already exists would
  // be noticed.
  stdfs::permissions(both / kReceivedFolderName, stdfs::perms(0755));
  const auto kept = connections::received_files_dir(env_at(both));
  // With both present nothing is merged: a.txt stays in the older folder and does not appear in
  // the one in use.
  EXPECT_EQ(connlist_names(kept), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(testing::slurp(both / kOlderReceivedFolderName / "a.txt"), "older");
  EXPECT_EQ(connlist_mode(kept), 0755u);

  // A file standing where the folder would be: the path comes back all the same.
  const auto blocked = root / "blocked";
  testing::put(blocked / kReceivedFolderName, "not a folder");
  // The failure is not reported at this point. It shows when something is saved:
  // save_received_bytes answers none for a home blocked in the same way.
  EXPECT_EQ(connections::received_files_dir(env_at(blocked)), blocked / kReceivedFolderName);
}

TEST(SaveReceived, FreeNamesAreNumberedBeforeTheLastDotThatIsNotTheFirst) {
  const auto home = testing::test_dir();
  const auto env = testing::env_of({{"HOME", home.string()}});
  const auto folder = home / kReceivedFolderName;
  struct Case {
    std::string name;
    std::vector<std::string> in_turn;
  };
  const std::vector<Case> cases{
      {"Clipboard image.png", {"Clipboard image.png", "Clipboard image (1).png", "Clipboard image (2).png"}},
      {".bashrc", {".bashrc", ".bashrc (1)"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {"README", {"README", "README (1)"}},
      {"trailing.", {"trailing.", "trailing (1)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files of earlier rounds stay in the folder, so round 0 gets the plain name, round 1
    // finds it taken and gets (1), and round 2 gets (2).
    for (std::size_t i = 0; i < c.in_turn.size(); ++i) {
      // The body names the round, so if the answer pointed to a file from an earlier round,
      // reading it back would give the wrong text.
      const std::string body = c.name + " #" + std::to_string(i);
      const auto saved = connections::save_received_bytes(c.name, connlist_bytes(body), env);
      ASSERT_TRUE(saved);
      EXPECT_EQ(*saved, folder / c.in_turn[i]);
      EXPECT_EQ(testing::slurp(*saved), body);
      // Checked for each saved file: readable and writable by this user alone, whatever the mode
      // of the folder.
      EXPECT_EQ(connlist_mode(*saved), 0600u);
    }
  }
  // Marked as coming from another computer, where the file system keeps user attributes.
  char mark[128] = {};
  // Returns the length of the value and adds no terminator, so the text below is built from that
  // length.
  const auto got = ::getxattr((folder / "README").c_str(), files::kZoneAttribute.data(), mark, sizeof mark);
  if (got < 0 && errno == ENOTSUP) {
    std::cout << "[   NOTE   ] no user attributes on this file system: the zone mark is not checked\n";
  } else {
    // An error other than ENOTSUP, such as a missing attribute, turns into an empty text here and
    // fails the comparison.
    EXPECT_EQ(std::string(mark, got > 0 ? static_cast<std::size_t>(got) : 0), files::kZoneRecord);
  }
  // A link planted under the name is never followed: the bytes go to a new file.
  const auto outside = home / "outside.txt";
  testing::put(outside, "mine");
  // The link points to an existing file outside the folder. Opening it by name for writing would
  // replace the user's own text.
  stdfs::create_symlink(outside, folder / "note.txt");
  const auto beside = connections::save_received_bytes("note.txt", connlist_bytes("theirs"), env);
  ASSERT_TRUE(beside);
  // The link counts as a taken name, so the bytes land in note (1).txt and the file behind the
  // link still says mine.
  EXPECT_EQ(beside->filename(), "note (1).txt");
  EXPECT_EQ(testing::slurp(outside), "mine");
  // Nothing to write is still a file.
  const auto empty = connections::save_received_bytes("empty.bin", {}, env);
  ASSERT_TRUE(empty);
  EXPECT_EQ(stdfs::file_size(*empty), 0u);
}

// The name comes from the other computer, so anything that could lead out of the folder is
// refused, not repaired. The backslash is refused too, although Linux allows it in a file name.
TEST(SaveReceived, ANameThatIsNotOnePlainComponentWritesNothing) {
  const auto home = testing::test_dir();
  const auto env = testing::env_of({{"HOME", home.string()}});
  // The last entry gives its length of 3 explicitly. Built from the literal alone it would stop at
  // the zero byte and become the harmless name a.
  const std::vector<std::string> refused{"", ".", "..", "a/b", "/etc/passwd", "../x", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : refused) {
    // The size is in the trace because an empty name or a zero byte would be hard to see in the
    // printed text.
    SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes: " + name);
    EXPECT_EQ(connections::save_received_bytes(name, connlist_bytes("x"), env), std::nullopt);
  }
  // Not even the received-files folder exists, so the name is checked before any folder is made.
  EXPECT_TRUE(connlist_names(home).empty()) << "something was made in the home";
  // A folder that cannot be made: none, and nothing anywhere.
  const auto blocked = testing::test_dir() / "blocked";
  // A file under the folder's name makes creating the folder fail, and a save then has to answer
  // none.
  testing::put(blocked / kReceivedFolderName, "a file");
  EXPECT_EQ(connections::save_received_bytes("a.txt", connlist_bytes("x"), testing::env_of({{"HOME", blocked.string()}})),
            std::nullopt);
}

// Uses a real small file system, because running out of space partway through a write is hard to
// imitate. Without root or a private mount namespace the test is skipped.
TEST(SaveReceived, AFullDiskAnswersNoneAndLeavesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const auto home = testing::test_dir() / "small";
  stdfs::create_directories(home);
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  // Makes every mount private before mounting anything. Where the root mount is shared, the new
  // tmpfs could otherwise spread to the mount namespace this one was copied from.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // 64 KiB in all: the first save of 4,096 bytes fits, while the second of 1,048,576 bytes cannot.
  ASSERT_EQ(::mount("kestrune-small", home.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
  // A local object, so the unmount also happens when a failed ASSERT leaves the test early.
  // MNT_DETACH lets it succeed even while something still has the mount open.
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home};
  const auto env = testing::env_of({{"HOME", home.string()}});
  const auto fits = connections::save_received_bytes("small.bin", std::vector<std::uint8_t>(4096, 7), env);
  ASSERT_TRUE(fits);
  EXPECT_EQ(connections::save_received_bytes("large.bin", std::vector<std::uint8_t>(1 << 20, 9), env), std::nullopt);
  // The large file had a name before its bytes ran out of room, so the half-written file must be
  // removed again and the listing shows the small one alone.
  EXPECT_EQ(connlist_names(home / kReceivedFolderName), std::vector<std::string>{"small.bin"});
  EXPECT_EQ(stdfs::file_size(*fits), 4096u) << "the file saved before was touched";
}

// xdg-open replaced by a script that writes its argument count and each
// argument on a line, then exits.
class RecordingXdgOpen {
 public:
  // The script writes to a .tmp file and then renames it, so a reader finds either no file or the
  // complete one. Its folder goes in front of PATH, and so it is found before a real xdg-open.
  explicit RecordingXdgOpen(const stdfs::path& dir) : bin_(dir / "bin"), seen_(dir / "argv.txt") {
    stdfs::create_directories(bin_);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                                     << seen_.string() << ".tmp' && mv '" << seen_.string() << ".tmp' '"
                                     << seen_.string() << "'\n";
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    const char* p = std::getenv("PATH");
    path_before_ = p ? p : "";
    ::setenv("PATH", (bin_.string() + ":" + path_before_).c_str(), 1);
  }
  // PATH belongs to the whole process, so the recorder has to live until the command under test
  // has started its opener.
  ~RecordingXdgOpen() { ::setenv("PATH", path_before_.c_str(), 1); }
  // Polls up to 400 times at 25 ms, about ten seconds, because the opener runs on its own after
  // the command has answered. None means that it did not run in that time.
  std::optional<std::string> wait_seen() const {
    for (int i = 0; i < 400; ++i) {
      if (stdfs::exists(seen_)) return testing::slurp(seen_);
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

 private:
  stdfs::path bin_, seen_;
  std::string path_before_;
};

// Child processes of this process, running or ended and not reaped.
int connlist_child_processes() {
  // Reads the parent id from each process's stat file. An ended child that was not reaped still
  // has such a file and is counted as well.
  int children = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // Most names in /proc are not processes, and a process can end during the walk; both just have
    // no line to read.
    if (!std::getline(in, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is sought. From "12 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++children;
  }
  return children;
}

TEST_F(ConnectionCommands, TheFolderIsOpenedByArgumentVectorAndNoChildIsLeft) {
  // A home whose name a shell would split or unquote.
  home = testing::test_dir() / "a home with 'single' and \"double\" quotes; $(false)";
  app.env = testing::env_of({{"HOME", home.string()}});
  // SetUp registered the commands for the usual home, so they are registered again with the new
  // environment and the dispatcher is replaced.
  auto registry = std::make_shared<commands::Registry>();
  connections::register_connection_commands(*registry, app);
  dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  RecordingXdgOpen opener(testing::test_dir());

  const auto folder = home / kReceivedFolderName;
  const auto opened = call("open_received_dir");
  EXPECT_TRUE(opened.ok);
  // Both sides go through the JSON writer, so the quotes in the folder's name are escaped alike
  // before the comparison.
  EXPECT_EQ(core::json::Value::parse(opened.json).value().to_text(), core::json::Value(folder.string()).to_text());
  EXPECT_TRUE(stdfs::is_directory(folder));
  // The leading 1 is the number of arguments: the path arrived whole, with its spaces and quotes,
  // and $(false) was passed on as plain text.
  EXPECT_EQ(opener.wait_seen(), "1\n" + folder.string() + "\n");
  // The opener belongs to init from its start: nothing of ours is left to
  // reap, whether it has ended yet or not.
  EXPECT_EQ(connlist_child_processes(), 0);
}

TEST_F(ConnectionCommands, TheFileDialogAnswersInItsOrderOnTheMainThread) {
  struct Case {
    const char* name;
    std::optional<Result<std::vector<std::string>, std::string>> script;  // none: the user cancels
    bool ok;
    std::string json;
  };
  // The paths are deliberately unsorted, so a sorted answer would fail. The byte FF is no valid
  // UTF-8 and comes back as the replacement character, EF BF BD, which keeps the answer valid
  // JSON.
  const std::vector<Case> cases{
      {"cancelled", std::nullopt, true, "[]"},
      {"three", std::vector<std::string>{"/z/last.txt", "/a/first.txt", "/m/with space.pdf"}, true,
       R"(["/z/last.txt","/a/first.txt","/m/with space.pdf"])"},
      {"a name that is not UTF-8", std::vector<std::string>{"/d/\xFF.bin"}, true, "[\"/d/\xEF\xBF\xBD.bin\"]"},
      {"no dialog", kestrune::err(std::string("no display")), false, "\"no display\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cancelled case scripts nothing; the simulated dialog then answers as if the user had
    // closed it, which the page sees as an empty list and not as an error.
    if (c.script) sim.sim.script_pick(*c.script);
    const auto a = call("pick_files");
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
  // One dialog for each of the four cases, cancelled and failed ones included. None ran off the
  // main thread, although the command itself is carried out by the runtime.
  EXPECT_EQ(sim.sim.picks_shown(), 4);
  EXPECT_EQ(sim.sim.picks_off_main(), 0);
}

TEST(FileDialog, ServedModeWithoutADisplaySaysSo) {
  // Made without a display, the shell must answer with an error text and must not look like a user
  // who cancelled.
  served::ServedShell shell(nullptr);
  const auto picked = shell.pick_files();
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(), served::kNoFileDialogText);
}

// The chat entry of a host session over the simulated shell with a window "main".
struct ChatAttention {
  // The window is opened before any chat arrives, because the request for attention looks it up by
  // its label. The handlers get a pointer to the clock, so clock has to outlive their use.
  ChatAttention() {
    platform::webview::WindowConfig main;
    main.label = "main";
    EXPECT_TRUE(sim.sim.open_window(main));
    host::SessionMessageParts p;
    p.app = sim.handle();
    p.peer = "peer 1";
    p.clock = &clock;
    p.attention = gate;
    host::fill_session_messages(h, std::move(p));
  }
  // Drains first, because a request waits in the shell's queue until the main thread runs it. The
  // count covers everything since the window was opened, not just the last message.
  std::size_t requests() {
    sim.sim.drain();
    return sim.sim.sim_window("main")->state().attention_levels.size();
  }

  testing::SimApp sim{{host::kHostChatEvent.data()}};
  platform::sim::ManualClock clock;
  std::shared_ptr<connections::AttentionGate> gate = std::make_shared<connections::AttentionGate>();
  host::HostHandlers h;
};

// Time is counted in whole seconds: 9,999 ms is 9 and still too soon, and one more millisecond
// makes it 10. The first message needs no wait.
TEST(ChatAttention, OneRequestPerTenWholeSecondsAfterTheChatIsKept) {
  ChatAttention f;
  f.h.chat("one");
  EXPECT_EQ(f.requests(), 1u);
  EXPECT_EQ(f.sim.sim.sim_window("main")->state().attention_levels.front(),
            platform::webview::AttentionLevel::Informational);
  f.clock.advance(9999ms);  // nine whole seconds
  f.h.chat("two");
  EXPECT_EQ(f.requests(), 1u);
  f.clock.advance(1ms);  // ten since the first
  f.h.chat("three");
  EXPECT_EQ(f.requests(), 2u);
  // Every message still reaches the pages, asked for attention or not.
  ASSERT_TRUE(f.sim.wait_for(3));
  EXPECT_EQ(f.sim.events().size(), 3u);
}

TEST(ChatAttention, OnlyTheMainWindowIsAskedAndWithoutItNothingFails) {
  testing::SimApp sim{{"connlist-unheard"}};
  platform::webview::WindowConfig other;
  other.label = "session-4";
  ASSERT_TRUE(sim.sim.open_window(other));
  connections::AttentionGate gate;
  platform::sim::ManualClock clock;
  // Asked from a session thread: the request waits for the main thread.
  std::thread([&] { connections::request_attention(sim.handle(), gate, clock); }).join();
  // One queued closure ran although there is no main window, so the missing window is noticed on
  // the main thread and passed over.
  EXPECT_EQ(sim.sim.drain(), 1);
  EXPECT_TRUE(sim.sim.sim_window("session-4")->state().attention_levels.empty());
  // Opens the gate again, so that the next call gets past it and really meets the empty handle.
  // There is nothing to expect but that it returns.
  clock.advance(10s);
  connections::request_attention(shell::AppHandle{}, gate, clock);  // no shell at all
}

// The commands as make_shell_dispatcher registers them, called by label.
class ShellCommandsOfThisArea : public ::testing::Test {
 protected:
  // The state is put under the manager, and the manager into app, before the dispatcher is made
  // from app.
  void SetUp() override {
    home = testing::test_dir();
    app = sim.handle();
    app.env = testing::env_of({{"HOME", home.string()}, {"KESTRUNE_HOME", home.string()}});
    st = state::AppState::create(app.env);
    states.manage(st);
    app.states = &states;
    dispatch = commands::make_shell_dispatcher(app);
  }
  shell::CommandResult call(const std::string& label, const std::string& command, const std::string& args) {
    // Shared with the callback, so an answer that comes after the deadline still has a promise to
    // write to.
    auto done = std::make_shared<std::promise<shell::CommandResult>>();
    auto answer = done->get_future();
    shell::Call c;
    c.label = label;
    c.command = command;
    // The text must be valid JSON, as value() is taken unchecked. The call carries the arguments
    // both parsed and as text.
    c.args = core::json::Value::parse(args).value();
    c.args_text = args;
    dispatch(std::move(c), [done](shell::CommandResult r) { done->set_value(std::move(r)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The queue is drained between short waits for the same reason as in the other fixture: a
    // command may need the main thread, which is this one.
    while (answer.wait_for(1ms) != std::future_status::ready) {
      sim.sim.drain();
      if (std::chrono::steady_clock::now() > deadline) return kestrune::err(core::json::Value(std::string("unanswered")));
    }
    return answer.get();
  }

  testing::SimApp sim{{"connlist-unheard"}};
  stdfs::path home;
  // app holds a plain pointer to this manager, so it has to live as long as the dispatcher is
  // used.
  state::StateManager states;
  shell::AppHandle app;
  std::shared_ptr<state::AppState> st;
  shell::Dispatcher dispatch;
};

TEST_F(ShellCommandsOfThisArea, EachCommandHasItsBody) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"list_connections", "{}", true, "[]"},
      {"play_view_only", R"({"id":1})", false, "\"the session is not connected\""},
      {"pick_files", "{}", true, "[]"},
      {"open_received_dir", "{}", true, core::json::Value((home / kReceivedFolderName).string()).to_text()},
      {"ui_log", R"({"level":"info","msg":"hello"})", true, "null"},
  };
  // Without the recorder, open_received_dir would start a real file manager on the machine that
  // runs the tests.
  RecordingXdgOpen opener(home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = call("main", c.command, c.args);
    EXPECT_EQ(r.ok(), c.ok);
    // Success and failure are compared through the same JSON text, so the table needs one column
    // for both.
    EXPECT_EQ(r.ok() ? r.value().to_text() : r.error().to_text(), c.answer);
  }
}

TEST_F(ShellCommandsOfThisArea, PageLogLinesAreCutByCharactersAndOnlyErrorIsAWarning) {
  const std::string long_ascii(5000, 'a');
  std::string multi;
  // Each round adds two characters in 2 + 4 = 6 bytes, so the text has 2,000 characters but 6,000
  // bytes. A cut by bytes would shorten it and could split a character.
  for (int i = 0; i < 1000; ++i) multi += "\xC3\xA9\xF0\x9F\x98\x80";  // é😀: 2000 characters
  std::string over = multi + "\xE2\x82\xAC";                            // the 2001st
  struct Case {
    const char* name;
    std::string label, level, msg;
    core::log::Level at;
    std::string logged;
  };
  // The limit of 2,000 applies to the page's text, without the "ui: " in front. The level is
  // matched exactly: Error with a capital is logged as Info, like an empty level.
  const std::vector<Case> cases{
      {"long", "main", "info", long_ascii, core::log::Level::Info, "ui: " + std::string(2000, 'a')},
      {"exactly 2000 multi-byte", "main", "info", multi, core::log::Level::Info, "ui: " + multi},
      {"one character over", "main", "info", over, core::log::Level::Info, "ui: " + multi},
      {"error", "session-7", "error", "boom", core::log::Level::Warn, "ui: boom"},
      {"Error is not error", "session-7", "Error", "boom", core::log::Level::Info, "ui: boom"},
      {"empty level", "files-3", "", "", core::log::Level::Info, "ui: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so it holds no lines from the case before.
    core::log::CaptureSink logs;
    const std::string args = core::json::Value(core::json::Value::Object{{"level", core::json::Value(c.level)},
                                                                         {"msg", core::json::Value(c.msg)}})
                                 .to_text();
    const auto r = call(c.label, "ui_log", args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().to_text(), "null");
    const auto lines = logs.of_target(commands::kUiLogTarget);
    std::vector<core::log::Record> ui;
    for (const auto& l : lines) {
      // Other lines may share the target, so just those with the prefix are counted, and there
      // must be exactly one.
      if (l.message.starts_with("ui: ")) ui.push_back(l);
    }
    ASSERT_EQ(ui.size(), 1u) << logs.dump().substr(0, 400);
    EXPECT_EQ(ui[0].level, c.at);
    EXPECT_EQ(ui[0].message, c.logged);
    EXPECT_EQ(ui[0].field("window"), c.label);
  }
}

TEST(UiLog, InvalidTextIsRepairedBeforeTheCut) {
  core::log::CaptureSink logs;
  // 1,999 letters, then a byte that is not UTF-8. Repaired first, it becomes one replacement
  // character, the 2,000th, and the cut then drops the tail.
  commands::write_ui_log("main", "info", std::string(1999, 'b') + "\xFF" + "tail");
  const auto rec = logs.find(core::log::Level::Info, commands::kUiLogTarget, "ui: " + std::string(1999, 'b') + "\xEF\xBF\xBD");
  EXPECT_TRUE(rec) << logs.dump().substr(0, 300);
}

}  // namespace
}  // namespace kestrune::app
