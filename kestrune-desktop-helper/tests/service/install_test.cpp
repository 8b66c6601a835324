// --install and --uninstall as processes against a unit folder and a
// recording systemctl of the test's own, whose answers the test scripts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/testing/child.hpp"
#include "support/installation.hpp"

namespace kestrune::desktop_helper {
namespace {

using testing::Installation;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

constexpr std::string_view kRunning = "ActiveState=active\nStatusErrno=0\n";
constexpr std::string_view kStopped = "ActiveState=inactive\nStatusErrno=0\n";

class InstallRole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) {
      GTEST_SKIP() << "needs root: installation is checked to be root's before anything is registered";
    }
    std::filesystem::create_directories(fake());
    write(systemctl(),
          "#!/bin/sh\n"
          "echo \"$@\" >> \"$FAKE_DIR/calls\"\n"
          "case \"$1\" in\n"
          "  show) cat \"$FAKE_DIR/state\";;\n"
          "  stop) cp \"$FAKE_DIR/after_stop\" \"$FAKE_DIR/state\";;\n"
          "  start) cp \"$FAKE_DIR/after_start\" \"$FAKE_DIR/state\";;\n"
          "esac\n");
    std::filesystem::permissions(systemctl(), std::filesystem::perms(0755));
    script(kStopped, kStopped, kRunning);
  }

  std::filesystem::path fake() const { return inst_.root() / "fake"; }
  std::filesystem::path systemctl() const { return fake() / "systemctl"; }
  std::filesystem::path units() const { return inst_.root() / "units"; }
  std::filesystem::path unit() const { return units() / "KestruneDesktop.service"; }

  void script(std::string_view now, std::string_view after_stop, std::string_view after_start) {
    write(fake() / "state", std::string(now));
    write(fake() / "after_stop", std::string(after_stop));
    write(fake() / "after_start", std::string(after_start));
  }
  std::string calls() {
    const auto text = read(fake() / "calls");
    std::filesystem::remove(fake() / "calls");
    return text;
  }

  testing::Outcome role(std::string_view which) {
    return testing::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", inst_.service().string(), std::string(which)},
                        inst_.env({"KESTRUNE_SYSTEMD_DIR=" + units().string(),
                                   "KESTRUNE_SYSTEMCTL=" + systemctl().string(), "FAKE_DIR=" + fake().string()}));
  }

  std::string unit_for(std::string_view description) {
    return "[Unit]\nDescription=" + std::string(description) +
           "\n\n[Service]\nType=notify\nExecStart=\"" + inst_.service().string() +
           "\" --service\nUser=root\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n";
  }

  Installation inst_{KESTRUNE_SERVICE_PROGRAM, KESTRUNE_HELPER_CLIENT};
};

TEST_F(InstallRole, InstallsThenReinstallsKeepingTheDescription) {
  auto r = role("--install");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read(unit()), unit_for("Kestrune Desktop"));
  EXPECT_EQ(calls(),
            "daemon-reload\nenable KestruneDesktop.service\nstart --no-block KestruneDesktop.service\n"
            "show KestruneDesktop.service --property=ActiveState,StatusErrno\n");

  // Someone renamed it; a second install stops the running service, rewrites and starts it.
  auto text = read(unit());
  text.replace(text.find("Kestrune Desktop"), 16, "Kept Name");
  write(unit(), text);
  script(kRunning, kStopped, kRunning);
  r = role("--install");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read(unit()), unit_for("Kept Name"));
  EXPECT_TRUE(calls().starts_with("stop --no-block KestruneDesktop.service\n"
                                  "show KestruneDesktop.service --property=ActiveState,StatusErrno\n"
                                  "daemon-reload\n"));
}

TEST_F(InstallRole, AServiceThatFailsItsStart) {
  script(kStopped, kStopped, "ActiveState=failed\nStatusErrno=1066\n");
  const auto r = role("--install");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Kestrune desktop service: desktop service startup failed (1066)\n");
}

TEST_F(InstallRole, AServiceThatNeverStops) {
  std::filesystem::create_directories(units());
  write(unit(), unit_for("Kestrune Desktop"));
  script(kRunning, kRunning, kRunning);
  // 200 rounds with a systemctl started for each: longer than run()'s bound.
  const auto log = inst_.root() / "install.log";
  auto child = kestrune::testing::Child::spawn(
      {inst_.service().string(), "--install"},
      {"KESTRUNE_PROGRAM_FILES=" + inst_.program_files().string(), "KESTRUNE_SERVICE_DIR=" + inst_.service_dir().string(),
       "KESTRUNE_SYSTEMD_DIR=" + units().string(), "KESTRUNE_SYSTEMCTL=" + systemctl().string(),
       "FAKE_DIR=" + fake().string()},
      log.string());
  ASSERT_TRUE(child.wait_exit(std::chrono::seconds(90)));
  EXPECT_EQ(child.exit_code(), 1);
  EXPECT_EQ(read(log), "Kestrune desktop service: desktop service did not stop\n");
  EXPECT_EQ(read(unit()), unit_for("Kestrune Desktop")) << "the old configuration stays";
}

TEST_F(InstallRole, Uninstall) {
  auto r = role("--uninstall");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(fake() / "calls")) << "nothing to remove, nothing asked";

  std::filesystem::create_directories(units());
  write(unit(), unit_for("Kestrune Desktop"));
  script(kRunning, kStopped, kRunning);
  r = role("--uninstall");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_EQ(calls(),
            "stop --no-block KestruneDesktop.service\n"
            "show KestruneDesktop.service --property=ActiveState,StatusErrno\n"
            "disable KestruneDesktop.service\ndaemon-reload\n");
}

TEST_F(InstallRole, InstallOutsideTheInstallationRegistersNothing) {
  const auto r = testing::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KESTRUNE_SERVICE_PROGRAM, "--install"},
                              inst_.env({"KESTRUNE_SYSTEMD_DIR=" + units().string(),
                                         "KESTRUNE_SYSTEMCTL=" + systemctl().string(), "FAKE_DIR=" + fake().string()}));
  EXPECT_EQ(r.out, "Kestrune desktop service: service must be installed in Program Files\\Kestrune\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_FALSE(std::filesystem::exists(fake() / "calls"));
}

}  // namespace
}  // namespace kestrune::desktop_helper
