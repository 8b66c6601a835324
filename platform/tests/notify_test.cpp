/*
 * Runs show() against a private D-Bus session bus, with or without a Python notification server on
 * it. The server records what it receives in a file, one JSON line per notification, and the test
 * polls that file and compares the lines. NotifyBus owns both processes and redirects
 * DBUS_SESSION_BUS_ADDRESS, a process-wide setting, so it must stay alive while show() is called.
 * The bus tests are skipped where the tools are absent; escaping is also checked directly, without
 * a bus.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child.hpp"
#include "common/testing/short_dir.hpp"
#include "platform/notify.hpp"

namespace kestrune::platform::notify {
namespace {

constexpr const char* kNotifyPython = "/usr/bin/python3";

// A file that does not exist yet reads as an empty string, so polling may begin before the first
// notification is written.
std::string notify_read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool notify_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Polls every 20 ms for up to 10 seconds. The last call after the deadline catches a condition
// that came true during the final sleep.
bool notify_wait(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A private session bus of the test's own, optionally with the notification
// server answering `caps`; DBUS_SESSION_BUS_ADDRESS points at it while it lives.
class NotifyBus {
 public:
  explicit NotifyBus(std::optional<std::string> caps) {
    bus_ = testing::Child::spawn_reading(
        {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + dir_.path().string()},
        {}, (dir_.path() / "bus.log").string());
    // The daemon prints its address on standard output, so this line supplies the address and also
    // shows that the bus has started. Without it address_ stays empty and up() is false.
    auto line = bus_.read_line(std::chrono::seconds(10));
    if (!line) return;
    address_ = *line;
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // With no server, out_ stays empty, which up() reads as no ready file to look for.
    if (!caps) return;
    out_ = (dir_.path() / "shown.jsonl").string();
    server_ = testing::Child::spawn({kNotifyPython, KESTRUNE_SOURCE_DIR + std::string("/platform/tests/data/notify_server.py"), out_, *caps},
                                    {"DBUS_SESSION_BUS_ADDRESS=" + address_}, (dir_.path() / "server.log").string());
    // The result can be ignored because up() looks for the same file again.
    notify_wait([&] { return notify_exists(out_ + ".ready"); });
  }
  ~NotifyBus() {
    // The server is a client of the bus, so it stops first.
    server_.stop();
    bus_.stop();
    if (old_) setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool up() const { return !address_.empty() && (out_.empty() || notify_exists(out_ + ".ready")); }
  std::vector<std::string> shown() const {
    std::vector<std::string> lines;
    std::stringstream ss(notify_read_all(out_));
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }

 private:
  // Declared first and so destroyed last: the bus socket and the logs of both children are in this
  // folder.
  testing::ShortTempDir dir_;
  testing::Child bus_;
  testing::Child server_;
  std::string address_;
  std::string out_;
  std::optional<std::string> old_;
};

bool notify_tools_here() {
  return notify_exists("/usr/bin/dbus-daemon") &&
         std::system("/usr/bin/python3 -c 'from gi.repository import Gio' >/dev/null 2>&1") == 0;
}

TEST(DesktopNotify, NotifyCarriesTitleAndBodyOnlyEscapedForMarkupServers) {
  if (!notify_tools_here()) GTEST_SKIP() << "needs dbus-daemon and python3-gi (scripts/setup installs them)";
  struct Case {
    std::string caps;
    std::string want_body;
  };
  // The same body is sent in both cases. Only a server that announces body-markup gets the
  // entities; another would show them to the user literally.
  const Case cases[] = {
      {"body,body-markup", "a &lt;b&gt;&amp; c"},
      {"body", "a <b>& c"},
  };
  for (const auto& c : cases) {
    NotifyBus bus(c.caps);
    ASSERT_TRUE(bus.up()) << c.caps;
    ASSERT_TRUE(show("Den is offline", "a <b>& c").ok()) << c.caps;
    ASSERT_TRUE(show("Second <t>", "").ok()) << c.caps;
    // The server writes its file in its own time, so a successful show() does not mean that the
    // line is there. Both lines must exist before they are indexed.
    ASSERT_TRUE(notify_wait([&] { return bus.shown().size() == 2; })) << c.caps;
    const auto lines = bus.shown();
    // Comparing the whole line also pins the fields the caller does not choose, such as no actions
    // and an expiry of -1, which leaves the time to the server.
    EXPECT_EQ(lines[0], R"({"app": "Kestrune", "replaces": 0, "icon": "", "title": "Den is offline", "body": ")" +
                            c.want_body + R"(", "actions": [], "hints": [], "expiry": -1})")
        << c.caps;
    // Titles are never markup.
    EXPECT_NE(lines[1].find(R"("title": "Second <t>")"), std::string::npos) << lines[1];
  }
}

TEST(DesktopNotify, NoServerOrNoBusIsAFailureWithItsReason) {
  if (!notify_tools_here()) GTEST_SKIP() << "needs dbus-daemon and python3-gi (scripts/setup installs them)";
  {
    // The bus runs but nobody on it offers notifications, so connecting works and the call itself
    // must fail.
    NotifyBus bus(std::nullopt);
    ASSERT_TRUE(bus.up());
    auto r = show("t", "b");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
  {
    testing::ShortTempDir dir;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
    auto r = show("t", "b");
    // Cleared before the assertions, because a failed ASSERT leaves the test at once.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("session bus"), std::string::npos) << r.error();
  }
}

TEST(DesktopNotify, EscapesOnlyTheThreeMarkupCharacters) {
  // An ampersand is escaped even inside an existing entity, so "&amp;" becomes "&amp;amp;". The
  // ampersands that escaping adds are not escaped again: "<" gives "&lt;", not "&amp;lt;".
  EXPECT_EQ(escape_markup("/home & <x> \"q\" 'a' &amp;"), "/home &amp; &lt;x&gt; \"q\" 'a' &amp;amp;");
  EXPECT_EQ(escape_markup(""), "");
}

}  // namespace
}  // namespace kestrune::platform::notify
