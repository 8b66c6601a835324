// The checks against real processes, real images and a real installation
// folder. Accounts are switched for real, which needs root.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kestrune-desktop-helper/security/checks.hpp"
#include "support/installation.hpp"

namespace kestrune::desktop_helper::security {
namespace {

using testing::Child;
using testing::Installation;
using testing::run;

// Small probe programs are started as children, under chosen accounts, displays and paths, and the
// security checks are put to them. The first fixture calls the checks inside the test process,
// which has no installation of its own, so a client that passes the earlier steps ends at the
// not-installed error. The second fixture places the probe as both service and app in an
// installation folder and lets those copies run the checks, comparing what they print. Children
// that are inspected must report "ready" first, so that the probe itself is running before its
// process is examined.
constexpr uid_t kNobody = 65534;
const std::string kProbe = KESTRUNE_HELPER_PROBE;

// A macro rather than a function, because GTEST_SKIP returns from the function it is written in;
// used in SetUp it also keeps the test body from running.
#define REQUIRE_ROOT()                                                                                \
  if (!testing::running_as_root()) {                                                                 \
    GTEST_SKIP() << "needs root: children switch accounts and the installation must be root's own"; \
  }

// Whether another account can run `file`: every folder above it must let
// others through (a checkout below a private temporary folder does not).
bool others_can_run(const std::filesystem::path& file) {
  // The execute bit for others is tested at each level: on the file it means run, on a folder it
  // means pass through. The walk checks the root folder too before it returns true, and a failed
  // stat counts as out of reach.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  for (auto dir = std::filesystem::absolute(file).parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) return true;
  }
}

// Expected refusals are built as whole errors, so a comparison covers the kind as well as the
// text.
Error denied(std::string_view text) { return Error{ErrorKind::PermissionDenied, std::string(text)}; }

// The probe ends its answer with a newline, and the comparisons are exact: error_line("x") is
// "error: x\n".
std::string line(std::string_view text) { return std::string(text) + "\n"; }
std::string error_line(std::string_view text) { return "error: " + line(text); }

class RealProcesses : public ::testing::Test {
 protected:
  // Skipping here happens after the fixture's members are built but before the test body starts.
  void SetUp() override { REQUIRE_ROOT(); }
  // The checks as this test process runs them: it is no installed service.
  System system_{platform::os_processes(), std::nullopt};
};

TEST_F(RealProcesses, AChildThatDroppedToNobodyIsNotElevated) {
  // Without this the child could fail to start for reasons of folder permissions, which would look
  // like a failure of the check.
  if (!others_can_run(kProbe)) GTEST_SKIP() << "another account cannot reach the probe program " << kProbe;
  Child child({kProbe, "wait"}, {"DISPLAY=:3"}, kNobody);
  // The line is written by the probe, so once it has arrived the child is past its start and has
  // its final image, account and environment.
  ASSERT_EQ(child.read_line(), "ready");
  auto process = open_process(system_, child.pid());
  ASSERT_TRUE(process.ok()) << process.error().to_string();
  EXPECT_FALSE(is_local_system(**process).value());
  // The session is the display number plus one, which keeps 0 for processes without a local
  // display: ":3" gives 4.
  EXPECT_EQ(process_session(**process).value(), 4u);
  // The child does have a session, so elevation alone decides here. It is also refused before the
  // installation is looked at, or this test process would get kNotInstalled instead.
  EXPECT_EQ(verify_client(system_, child.pid(), std::nullopt, std::nullopt).error(), denied(kNotElevated));
}

TEST_F(RealProcesses, AClientWithoutALocalDisplayIsInSessionZero) {
  // Three ways to read a display: none at all, one on a named host, and a local one with a screen
  // suffix. Only the last gives a session, and its ".0" is ignored: ":5.0" is display 5, session
  // 6.
  Child bare({kProbe, "wait"}, {"XAUTHORITY=/x"});
  Child remote({kProbe, "wait"}, {"DISPLAY=elsewhere:0"});
  Child local({kProbe, "wait"}, {"DISPLAY=:5.0"});
  for (Child* c : {&bare, &remote, &local}) ASSERT_EQ(c->read_line(), "ready");
  EXPECT_EQ(process_session(*open_process(system_, bare.pid()).value()).value(), 0u);
  EXPECT_EQ(process_session(*open_process(system_, remote.pid()).value()).value(), 0u);
  EXPECT_EQ(process_session(*open_process(system_, local.pid()).value()).value(), 6u);
  // Session zero says nothing about the account: this child was started without a uid and still
  // runs as root.
  EXPECT_TRUE(is_local_system(*open_process(system_, bare.pid()).value()).value());
  // Elevated, but in no user session.
  EXPECT_EQ(verify_client(system_, bare.pid(), std::nullopt, std::nullopt).error(), denied(kUnexpectedApp));
  // In a session: the next step is the installation, which this test process is not.
  EXPECT_EQ(verify_client(system_, local.pid(), std::nullopt, std::nullopt).error(), denied(kNotInstalled));
}

TEST_F(RealProcesses, ADeletedImageIsNotTheSameFile) {
  testing::TempDir dir;
  const auto image = dir.path() / "app";
  // The child runs from a copy, because the test deletes the image and the probe is needed again.
  Installation::place(kProbe, image);
  Child child({image.string(), "wait"}, {});
  ASSERT_EQ(child.read_line(), "ready");
  auto process = open_process(system_, child.pid());
  ASSERT_TRUE(process.ok());
  const std::string before = process_image(**process).value();
  EXPECT_EQ(before, image.string());
  EXPECT_TRUE(same_path(system_, before, image));

  // Linux lets a running program's file be unlinked: the process keeps the file, only the name
  // goes.
  std::filesystem::remove(image);
  // Asking for the image must still succeed after the deletion; what changes is that the answer no
  // longer matches the old path.
  const std::string after = process_image(**process).value();
  EXPECT_FALSE(same_path(system_, after, image));
  // Not even once a new file takes the old name.
  Installation::place(kProbe, image);
  // The new file has the same name and the same bytes as the one the process runs, so a match on
  // either would wrongly accept it.
  EXPECT_FALSE(same_path(system_, process_image(**process).value(), image));
}

TEST_F(RealProcesses, AnotherPathToTheSameFileIsTheSame) {
  testing::TempDir dir;
  const auto image = dir.path() / "app";
  Installation::place(kProbe, image);
  // Same content but a file of its own, which must count as different.
  Installation::place(kProbe, dir.path() / "copy");
  // The folder has to exist, since the system resolves "sub/.." by really entering "sub".
  std::filesystem::create_directory(dir.path() / "sub");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  // A hard link is a second name for one file, so no path clean-up could show the two are equal;
  // the files themselves have to be compared.
  std::filesystem::create_hard_link(image, dir.path() / "hard");
  EXPECT_TRUE(same_path(system_, image, dir.path() / "sub" / ".." / "app"));
  EXPECT_TRUE(same_path(system_, image, dir.path() / "link" / "app"));
  EXPECT_TRUE(same_path(system_, image, dir.path() / "hard"));
  EXPECT_FALSE(same_path(system_, image, dir.path() / "copy"));
  // A path that leads nowhere is simply not the same, not an error.
  EXPECT_FALSE(same_path(system_, image, dir.path() / "missing"));
}

TEST_F(RealProcesses, AProcessThatEndedIsNotOpened) {
  Child child({kProbe, "wait"}, {});
  ASSERT_EQ(child.read_line(), "ready");
  // Opened while the child lives, so the later checks show what an already open process reports
  // once its target has gone.
  auto process = open_process(system_, child.pid());
  ASSERT_TRUE(process.ok());
  EXPECT_TRUE((*process)->confirm_alive().ok());
  const std::uint32_t pid = child.pid();
  // Waiting also reaps the child; until then a finished process would still hold its pid as a
  // zombie.
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ((*process)->confirm_alive().error(), platform::OsError::from_code(platform::os_code::kNoSuchProcess));
  EXPECT_FALSE(process_image(**process).ok()) << "its /proc folder went with it";
  // Opening by number afterwards gives the same system code as the handle that was opened earlier.
  EXPECT_EQ(open_process(system_, pid).error(), Error::os(platform::OsError::from_code(platform::os_code::kNoSuchProcess)));
}

// ---------------------------------------------------------------- an installation

class RealInstallation : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_ROOT(); }
  // One program fills both places, so the checks can tell service from app only by where the file
  // lies, not by its content.
  Installation inst_{kProbe, kProbe};
};

TEST_F(RealInstallation, FoldersAndOwnersTheServiceTrusts) {
  const auto pf = inst_.program_files();
  const auto folder = inst_.folder();
  const auto good = line(folder.string());
  const auto writable = error_line(kWritableInstallation);
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void()> undo;
    std::string out;
  };
  // Returns the change as a function to call later, with the path held by value; ASSERT_EQ needs
  // the lambda to return nothing.
  auto mode = [](std::filesystem::path p, unsigned m) {
    return [p, m] { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  };
  // User and group are both set to the same number, and undo passes 0 to give both back to root.
  auto owner = [](std::filesystem::path p, uid_t u) {
    return [p, u] { ASSERT_EQ(::chown(p.c_str(), u, u), 0); };
  };
  // A write bit for group or others on the folder or the image is refused, as is a foreign owner.
  // Program Files may be open to all only with the sticky bit: at 01777 other users can't rename
  // or remove root's entries, at 0777 they could swap the whole folder.
  const std::vector<Case> cases = {
      {"as installed", [] {}, [] {}, good},
      {"the folder writable by all", mode(folder, 0777), mode(folder, 0755), writable},
      {"the folder writable by its group", mode(folder, 0775), mode(folder, 0755), writable},
      {"the folder of another user", owner(folder, kNobody), owner(folder, 0), writable},
      {"the image writable by others", mode(inst_.service(), 0757), mode(inst_.service(), 0755), writable},
      {"Program Files sticky and writable by all", mode(pf, 01777), mode(pf, 0755), good},
      {"Program Files writable by all, not sticky", mode(pf, 0777), mode(pf, 0755), writable},
  };
  for (const auto& c : cases) {
    c.change();
    const auto r = run({inst_.service().string(), "install-dir"}, inst_.env());
    // EXPECT rather than ASSERT, so that a mismatch still reaches the undo and the next case
    // starts from the installed state.
    EXPECT_EQ(r.out, c.out) << c.name;
    c.undo();
  }
}

TEST_F(RealInstallation, WhereTheServiceRunsFrom) {
  const auto link = inst_.root() / "pf-link";
  std::filesystem::create_directory_symlink(inst_.program_files(), link);
  const auto elsewhere = inst_.root() / "other" / "kestrune-service";
  Installation::place(kProbe, elsewhere);
  // The link leads to the real folder, yet it is refused as a link instead of being followed.
  EXPECT_EQ(run({inst_.service().string(), "install-dir"}, {"KESTRUNE_PROGRAM_FILES=" + link.string()}).out,
            error_line(kReparsePoint));
  // A variable that is set but empty is treated as having no Program Files at all.
  EXPECT_EQ(run({inst_.service().string(), "install-dir"}, {"KESTRUNE_PROGRAM_FILES="}).out,
            error_line(kNoProgramFiles));
  EXPECT_EQ(run({elsewhere.string(), "install-dir"}, inst_.env()).out, error_line(kNotInstalled));
}

TEST_F(RealInstallation, TheServiceAcceptsOnlyTheElevatedInstalledAppInItsSession) {
  Child app({inst_.app().string(), "wait"}, {"DISPLAY=:7"});
  const auto copy = inst_.root() / "other" / "kestrune";
  Installation::place(kProbe, copy);
  // Root, in the same session and with the same bytes as the app: only its path is wrong.
  Child stray({copy.string(), "wait"}, {"DISPLAY=:7"});
  // The right image in the right session, but the wrong account.
  Child nobody({inst_.app().string(), "wait"}, {"DISPLAY=:7"}, kNobody);
  for (Child* c : {&app, &stray, &nobody}) ASSERT_EQ(c->read_line(), "ready");
  const std::string pid = std::to_string(app.pid());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // After the pid come the wanted session and the wanted client pid, and "-" leaves the session
  // open. Display ":7" is session 8, so "8" passes and "9" is refused as an unexpected app; a
  // wanted pid one higher than the real one has its own error.
  const std::vector<Case> cases = {
      {{pid}, line("ok")},
      {{pid, "8", pid}, line("ok")},
      {{pid, "9"}, error_line(kUnexpectedApp)},
      {{pid, "-", std::to_string(app.pid() + 1)}, error_line(kUnexpectedClientPid)},
      {{std::to_string(stray.pid())}, error_line(kUnexpectedApp)},
      {{std::to_string(nobody.pid())}, error_line(kNotElevated)},
  };
  for (const auto& c : cases) {
    // The installed service itself runs the check, because verifying a client also needs the
    // checker to be in the installation.
    std::vector<std::string> argv = {inst_.service().string(), "verify-client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(argv, inst_.env()).out, c.out) << ::testing::PrintToString(c.args);
  }
}

TEST_F(RealInstallation, TheAppAcceptsOnlyTheRootServiceFromItsFolder) {
  Child service({inst_.service().string(), "wait"}, {});
  Child as_nobody({inst_.service().string(), "wait"}, {}, kNobody);
  const auto copy = inst_.root() / "other" / "kestrune-service";
  Installation::place(kProbe, copy);
  Child stray({copy.string(), "wait"}, {});
  for (Child* c : {&service, &as_nobody, &stray}) ASSERT_EQ(c->read_line(), "ready");
  // The roles are turned round here: the installed app examines the process that claims to be the
  // service.
  auto check = [&](const Child& server) {
    return run({inst_.app().string(), "verify-server", std::to_string(server.pid())}, inst_.env()).out;
  };
  EXPECT_EQ(check(service), line("ok"));
  // A wrong account and a wrong folder give the same error, so the text doesn't tell which of the
  // two failed.
  EXPECT_EQ(check(as_nobody), error_line(kUntrustedService));
  EXPECT_EQ(check(stray), error_line(kUntrustedService));
}

}  // namespace
}  // namespace kestrune::desktop_helper::security
