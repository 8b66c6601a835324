// The checks in their order, over a simulated process table and installation.

#include <gtest/gtest.h>

#include <functional>

#include "kestrune-desktop-helper/security/checks.hpp"
#include "platform/sim/process_identity.hpp"

namespace kestrune::desktop_helper::security {
namespace {

using platform::OsError;
using Table = platform::sim::ProcessTable;

// Puts verify_client, verify_server, install_dir and their helpers through scenes in a simulated
// process table. A case starts from a new table that install fills with a good state, lets its
// scene spoil something, and compares the exact error, so the tests also settle which check speaks
// first when several would refuse. The current process is the one that does the checking: the
// service for clients and the installation, the application for the server. The two pids are
// fixed, and starting a process again under one of them is how a scene changes it.
constexpr std::uint32_t kService = 10;
constexpr std::uint32_t kApp = 20;

Error denied(std::string_view text) { return Error{ErrorKind::PermissionDenied, std::string(text)}; }
// Failures of the system keep their code, which lets a case tell "could not find out" from a
// refusal by a rule.
Error os_error(int code) { return Error::os(OsError::from_code(code)); }

// An installation in /opt/Kestrune, the service running from it, an elevated
// application from it on display :0 (session 1).
void install(Table& t) {
  t.add_dir("/opt");
  t.add_dir("/opt/Kestrune");
  t.add_file("/opt/Kestrune/kestrune-service");
  t.add_file("/opt/Kestrune/kestrune");
  // A second complete installation with the same file names. Scenes point links at it or run
  // programs from it, so a refusal there is about the place and not about a missing file.
  t.add_dir("/srv");
  t.add_dir("/srv/Kestrune");
  t.add_file("/srv/Kestrune/kestrune-service");
  t.add_file("/srv/Kestrune/kestrune");
  t.add_dir("/home", 0, 0755);
  // Files of an ordinary user, with the same names as the installed programs. A check that looked
  // at the file name alone would accept them.
  t.add_dir("/home/u", 1000, 0755);
  t.add_file("/home/u/kestrune", 1000, 0755);
  t.add_file("/home/u/kestrune-service", 1000, 0755);
  t.start(kService, {{0, 0}, "/opt/Kestrune/kestrune-service"});
  // The real user is 1000 and the effective one root, which counts as elevated for an application.
  // A service with the same pair is refused.
  t.start(kApp, {{1000, 0}, "/opt/Kestrune/kestrune", {{"DISPLAY", ":0"}}});
  t.set_current(kService);
}

// The second argument of the change is the Program Files value, which a scene may set; left empty,
// the folder is looked for under /opt.
struct Scene {
  std::string name;
  std::function<void(Table&, std::optional<std::string>&)> change;
};

void no_change(Table&, std::optional<std::string>&) {}

TEST(VerifyClient, TheStepsInTheirOrder) {
  // The session and the pid are what the caller expects of the client; nothing means that no
  // particular one is demanded. Session 0 is refused even then.
  struct Case {
    Scene scene;
    std::optional<std::uint32_t> session;
    std::optional<std::uint32_t> expected_pid;
    std::optional<Error> error;  // nothing: accepted
  };
  // Builds a scene from a change to the good application. The callable is captured by value
  // because the scene is stored in the table and runs long after this call has returned.
  auto app = [](auto change) {
    return [change](Table& t, std::optional<std::string>&) {
      Table::Process p{{1000, 0}, "/opt/Kestrune/kestrune", {{"DISPLAY", ":0"}}};
      change(p);
      // Starts under the pid that install used, so the altered process takes the place of the good
      // one.
      t.start(kApp, p);
    };
  };
  const std::vector<Case> cases = {
      {{"the installed elevated application", no_change}, std::nullopt, std::nullopt, std::nullopt},
      {{"the worker's own application", no_change}, 1, kApp, std::nullopt},
      {{"another pid than the worker's", no_change}, 1, kApp + 1, denied(kUnexpectedClientPid)},
      {{"a client that has gone", [](Table& t, auto&) { t.end(kApp); }}, std::nullopt, kApp,
       os_error(platform::os_code::kNoSuchProcess)},
      {{"an unreadable environment",
        app([](auto& p) { p.env_error = OsError::from_code(platform::os_code::kPermissionDenied); })},
       std::nullopt, std::nullopt, os_error(platform::os_code::kPermissionDenied)},
      // elevation is checked before the session and the image
      {{"not elevated, also in session 0 and a copy", app([](auto& p) {
          // Three things are wrong at once and the error tells which was looked at first: a
          // session or image check would have answered kUnexpectedApp instead.
          p.account = {1000, 1000};
          p.env.clear();
          p.image = "/home/u/kestrune";
        })},
       std::nullopt, std::nullopt, denied(kNotElevated)},
      {{"an unreadable account",
        app([](auto& p) { p.account_error = OsError::from_code(platform::os_code::kPermissionDenied); })},
       std::nullopt, std::nullopt, os_error(platform::os_code::kPermissionDenied)},
      {{"session 0, also a copy", app([](auto& p) {
          // Without DISPLAY the process belongs to session 0. That and the foreign image give the
          // same error, so the next case takes a display on another machine with the right image
          // to show that the session alone is enough.
          p.env.clear();
          p.image = "/home/u/kestrune";
        })},
       std::nullopt, std::nullopt, denied(kUnexpectedApp)},
      {{"a display on another machine", app([](auto& p) { p.env = {{"DISPLAY", "host:0"}}; })}, std::nullopt,
       std::nullopt, denied(kUnexpectedApp)},
      {{"another session than the worker's", no_change}, 2, std::nullopt, denied(kUnexpectedApp)},
      {{"an unreadable image",
        app([](auto& p) { p.image_error = OsError::from_code(platform::os_code::kPermissionDenied); })},
       std::nullopt, std::nullopt, os_error(platform::os_code::kPermissionDenied)},
      {{"no Program Files, also a copy", [](Table& t, std::optional<std::string>& pf) {
          // Empty is not the same as absent: without a value the default applies, while an empty
          // one is an error. The client is a copy as well, so kNoProgramFiles shows that the
          // folder is settled before the image is compared with it.
          pf = "";
          t.start(kApp, {{0, 0}, "/home/u/kestrune", {{"DISPLAY", ":0"}}});
        }},
       std::nullopt, std::nullopt, Error{ErrorKind::Other, std::string(kNoProgramFiles)}},
      {{"a link on the installation path", [](Table& t, auto&) {
          // Both programs run from the link's target, so the paths through /opt lead to the very
          // files in use and a comparison of files would succeed. What refuses them is that a link
          // stands on the way.
          t.remove("/opt/Kestrune");
          t.add_link("/opt/Kestrune", "/srv/Kestrune");
          t.start(kService, {{0, 0}, "/srv/Kestrune/kestrune-service"});
          t.start(kApp, {{0, 0}, "/srv/Kestrune/kestrune", {{"DISPLAY", ":0"}}});
        }},
       std::nullopt, std::nullopt, denied(kReparsePoint)},
      {{"an elevated copy outside the folder", app([](auto& p) { p.image = "/home/u/kestrune"; })}, std::nullopt,
       std::nullopt, denied(kUnexpectedApp)},
      {{"an image deleted since it started", app([](auto& p) { p.image = "/opt/Kestrune/kestrune (deleted)"; })},
       std::nullopt, std::nullopt, denied(kUnexpectedApp)},
      {{"the client's pid handed on during the checks", [](Table& t, auto&) {
          Table::Process p{{0, 0}, "/opt/Kestrune/kestrune", {{"DISPLAY", ":0"}}};
          // Runs in the middle of verify_client, right after the image is read. By then the checks
          // have seen a good process, but the pid now belongs to another one, so the answer must
          // be that the first is gone and not an acceptance. Without a last look at the process
          // this case would pass it.
          p.after_image_read = [&t] { t.start(kApp, {{1000, 1000}, "/home/u/kestrune"}); };
          t.start(kApp, p);
        }},
       std::nullopt, std::nullopt, os_error(platform::os_code::kNoSuchProcess)},
  };
  for (const auto& c : cases) {
    Table table;
    install(table);
    std::optional<std::string> program_files;
    // Has to come before System is built, because the scene may set program_files, which is handed
    // over on the next line.
    c.scene.change(table, program_files);
    const System system{table, program_files};
    auto r = verify_client(system, kApp, c.session, c.expected_pid);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.scene.name << ": " << r.error().to_string();
      // Success hands back the opened process itself, so the caller can go on with the one that
      // was checked.
      EXPECT_EQ(r.value()->pid(), kApp);
    } else {
      ASSERT_FALSE(r.ok()) << c.scene.name;
      EXPECT_EQ(r.error(), *c.error) << c.scene.name << ": " << r.error().to_string();
    }
  }
}

TEST(VerifyServer, TheStepsInTheirOrder) {
  struct Case {
    Scene scene;
    std::optional<Error> error;
  };
  // Replaces the service as a whole. The members are given by position: account, image,
  // environment, account error, image error.
  auto server = [](Table::Process p) { return [p](Table& t, auto&) { t.start(kService, p); }; };
  // The service has to be root by real and effective id and to be the file beside the application.
  // The genuine service from /srv meets the first rule and is still refused. The path with dots
  // names the right file and is accepted, so the comparison is not one of text. The name with "
  // (deleted)", which Linux shows for a removed program, leads to no file and is refused.
  const std::vector<Case> cases = {
      {{"the root service beside the application", no_change}, std::nullopt},
      {{"a server that has gone", [](Table& t, auto&) { t.end(kService); }},
       os_error(platform::os_code::kNoSuchProcess)},
      {{"the application's own image unreadable", [](Table& t, auto&) {
          t.start(kApp, {{1000, 0}, "", {}, {}, OsError::from_code(platform::os_code::kNotFound)});
        }},
       os_error(platform::os_code::kNotFound)},
      {{"a service of another user", server({{1000, 1000}, "/opt/Kestrune/kestrune-service"})},
       denied(kUntrustedService)},
      {{"a service with root's effective id only", server({{1000, 0}, "/opt/Kestrune/kestrune-service"})},
       denied(kUntrustedService)},
      {{"an unreadable account",
        server({{0, 0}, "/opt/Kestrune/kestrune-service", {}, OsError::from_code(platform::os_code::kPermissionDenied)})},
       os_error(platform::os_code::kPermissionDenied)},
      {{"an unreadable image", server({{0, 0}, "", {}, {}, OsError::from_code(platform::os_code::kPermissionDenied)})},
       os_error(platform::os_code::kPermissionDenied)},
      {{"an application without a folder", [](Table& t, auto&) { t.start(kApp, {{1000, 0}, "kestrune"}); }},
       Error{ErrorKind::Other, std::string(kNoAppDirectory)}},
      {{"the genuine service of another folder", server({{0, 0}, "/srv/Kestrune/kestrune-service"})},
       denied(kUntrustedService)},
      {{"a deleted service image", server({{0, 0}, "/opt/Kestrune/kestrune-service (deleted)"})},
       denied(kUntrustedService)},
      {{"the service reached by another path", server({{0, 0}, "/opt/./Kestrune/../Kestrune/kestrune-service"})},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Table table;
    install(table);
    // Here the application does the checking, so its own image, and with it its folder, must be
    // readable. Two of the scenes take that away.
    table.set_current(kApp);
    std::optional<std::string> program_files;
    c.scene.change(table, program_files);
    auto r = verify_server(System{table, program_files}, kService);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.scene.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.scene.name;
      EXPECT_EQ(r.error(), *c.error) << c.scene.name << ": " << r.error().to_string();
    }
  }
}

// The outcome is either the folder or the error. Program Files stands in the case itself, since
// here it is an input of its own and not something that a scene spoils.
TEST(InstallDir, FolderImageLinksAndOwners) {
  struct Case {
    Scene scene;
    std::optional<std::string> program_files;
    std::variant<std::string, Error> outcome;
  };
  const Error writable = denied(kWritableInstallation);
  // The way is examined from the image up to the root, both for links and for who may write. Root
  // must own an entry, and group and others must not have write permission: 0775, 0757 and an
  // owner of 1000 with 0755 are all refused. A sticky folder is the exception, since there users
  // cannot remove or rename what belongs to others; a file with mode 01777 gets no such allowance.
  // An entry that cannot be inspected counts as a link and is refused.
  const std::vector<Case> cases = {
      {{"the default folder", no_change}, std::nullopt, std::string("/opt/Kestrune")},
      {{"Program Files from the environment",
        [](Table& t, auto&) { t.start(kService, {{0, 0}, "/srv/Kestrune/kestrune-service"}); }},
       "/srv", std::string("/srv/Kestrune")},
      {{"Program Files empty", no_change}, "", Error{ErrorKind::Other, std::string(kNoProgramFiles)}},
      {{"a service run from elsewhere",
        [](Table& t, auto&) { t.start(kService, {{0, 0}, "/srv/Kestrune/kestrune-service"}); }},
       std::nullopt, denied(kNotInstalled)},
      {{"an unreadable own image", [](Table& t, auto&) {
          t.start(kService, {{0, 0}, "", {}, {}, OsError::from_code(platform::os_code::kNotFound)});
        }},
       std::nullopt, os_error(platform::os_code::kNotFound)},
      {{"the installation folder a link", [](Table& t, auto&) {
          t.remove("/opt/Kestrune");
          t.add_link("/opt/Kestrune", "/srv/Kestrune");
          // The service runs from the link's target; left at /opt its image would be a path
          // through the link, and the case would rest on two oddities at once.
          t.start(kService, {{0, 0}, "/srv/Kestrune/kestrune-service"});
        }},
       std::nullopt, denied(kReparsePoint)},
      {{"Program Files a link", [](Table& t, auto&) {
          t.add_link("/pf", "/srv");
          t.start(kService, {{0, 0}, "/srv/Kestrune/kestrune-service"});
        }},
       "/pf", denied(kReparsePoint)},
      {{"the image a link", [](Table& t, auto&) {
          t.remove("/opt/Kestrune/kestrune-service");
          t.add_link("/opt/Kestrune/kestrune-service", "/srv/Kestrune/kestrune-service");
          t.start(kService, {{0, 0}, "/srv/Kestrune/kestrune-service"});
        }},
       std::nullopt, denied(kReparsePoint)},
      {{"an unreadable folder on the way",
        [](Table& t, auto&) { t.set_entry_error("/opt", OsError::from_code(platform::os_code::kPermissionDenied)); }},
       std::nullopt, denied(kReparsePoint)},
      {{"the folder writable by all", [](Table& t, auto&) { t.add_dir("/opt/Kestrune", 0, 0777); }}, std::nullopt,
       writable},
      {{"the folder writable by its group", [](Table& t, auto&) { t.add_dir("/opt/Kestrune", 0, 0775); }},
       std::nullopt, writable},
      {{"the folder of another user", [](Table& t, auto&) { t.add_dir("/opt/Kestrune", 1000, 0755); }},
       std::nullopt, writable},
      {{"the image writable by others", [](Table& t, auto&) { t.add_file("/opt/Kestrune/kestrune-service", 0, 0757); }},
       std::nullopt, writable},
      {{"the image of another user", [](Table& t, auto&) { t.add_file("/opt/Kestrune/kestrune-service", 1000, 0755); }},
       std::nullopt, writable},
      {{"a sticky folder above, writable by all", [](Table& t, auto&) { t.add_dir("/opt", 0, 01777); }},
       std::nullopt, std::string("/opt/Kestrune")},
      {{"the root writable by all", [](Table& t, auto&) { t.add_dir("/", 0, 0777); }}, std::nullopt, writable},
      {{"a sticky image is no folder", [](Table& t, auto&) { t.add_file("/opt/Kestrune/kestrune-service", 0, 01777); }},
       std::nullopt, writable},
  };
  for (const auto& c : cases) {
    Table table;
    install(table);
    // Scenes take this argument by their common signature; System gets the value from the case
    // instead.
    std::optional<std::string> unused;
    c.scene.change(table, unused);
    auto r = install_dir(System{table, c.program_files});
    if (const auto* folder = std::get_if<std::string>(&c.outcome)) {
      ASSERT_TRUE(r.ok()) << c.scene.name << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), *folder) << c.scene.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.scene.name;
      EXPECT_EQ(r.error(), std::get<Error>(c.outcome)) << c.scene.name << ": " << r.error().to_string();
    }
  }
}

// One zero is not enough: 1000/0 and 0/1000 both fail, and only 0/0 passes. require_local_system
// looks at the current process and is_local_system at an opened one, and the two must agree for
// each pair.
TEST(Accounts, LocalSystemIsRealAndEffectiveRoot) {
  Table table;
  for (const auto& [account, local] : std::vector<std::pair<platform::ProcessAccount, bool>>{
           {{0, 0}, true}, {{1000, 0}, false}, {{0, 1000}, false}, {{65534, 65534}, false}}) {
    // The image need not exist, because these checks look at the account alone.
    table.start(kService, {account, "/x"});
    table.set_current(kService);
    const System system{table, std::nullopt};
    EXPECT_EQ(require_local_system(system).ok(), local) << account.real_uid << "/" << account.effective_uid;
    if (!local) {
      EXPECT_EQ(require_local_system(system).error(), denied(kNotLocalSystem));
    }
    auto process = open_process(system, kService);
    ASSERT_TRUE(process.ok());
    EXPECT_EQ(is_local_system(**process).value(), local);
  }
}

// A session is the display number plus one, which keeps 0 free for "no local display". The highest
// display is therefore 4294967294, giving 4294967295; one more would wrap to 0 and is treated as
// no display. The host part must be empty or "unix", so "localhost:0" does not count as local. A
// screen number after the dot is dropped, as in ":10.0", which gives 11, but it must be made of
// digits: ":1." and ":1.x" give 0.
TEST(Sessions, TheLocalDisplayNumberPlusOne) {
  const std::vector<std::pair<std::string_view, std::uint32_t>> cases = {
      {":0", 1},           {":1", 2},        {":10.0", 11},     {"unix:3", 4},       {"unix:3.1", 4},
      {":4294967294", 4294967295u},          {":4294967295", 0}, {"", 0},            {":", 0},
      {"localhost:0", 0},  {"host:1.0", 0},  {":1.", 0},        {":a", 0},           {":-1", 0},
      {":1.x", 0},         {"unix:", 0},     {"0", 0},          {" :0", 0},          {":0 ", 0},
  };
  for (const auto& [display, session] : cases) EXPECT_EQ(session_of_display(display), session) << display;

  Table table;
  table.start(kApp, {{0, 0}, "/x", {{"DISPLAY", ":7"}}});
  // Has an environment but no DISPLAY in it, which reads as session 0 and not as an error.
  table.start(kApp + 1, {{0, 0}, "/x", {{"XAUTHORITY", "/x"}}});
  EXPECT_EQ(process_session(*open_process(System{table, std::nullopt}, kApp).value()).value(), 8u);
  EXPECT_EQ(process_session(*open_process(System{table, std::nullopt}, kApp + 1).value()).value(), 0u);
}

TEST(SamePath, OneExistingFileWhateverItsPath) {
  Table table;
  install(table);
  table.add_link("/opt/current", "/opt/Kestrune");
  const System system{table, std::nullopt};
  // The link is followed here, unlike in install_dir, where a link is a reason to refuse. Links
  // therefore have to be ruled out separately; this comparison does not notice them.
  EXPECT_TRUE(same_path(system, "/opt/Kestrune/kestrune", "/opt/current/kestrune"));
  EXPECT_TRUE(same_path(system, "/opt/Kestrune/kestrune", "/opt/Kestrune/../Kestrune/./kestrune"));
  EXPECT_FALSE(same_path(system, "/opt/Kestrune/kestrune", "/srv/Kestrune/kestrune"));
  EXPECT_FALSE(same_path(system, "/opt/Kestrune/kestrune", "/opt/Kestrune/KESTRUNE"));
  // The same text twice is not enough: both paths must lead to a file that exists. An image that
  // was removed can therefore never match, not even itself.
  EXPECT_FALSE(same_path(system, "/opt/Kestrune/missing", "/opt/Kestrune/missing"));
}

}  // namespace
}  // namespace kestrune::desktop_helper::security
