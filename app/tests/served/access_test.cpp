// The served mode's switch, its access rules and its window records.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/served/access.hpp"
#include "app/served/options.hpp"
#include "app/served/served_shell.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/role_globals.hpp"

namespace kestrune::app::served {
namespace {

namespace wv = platform::webview;

// The parser's result has two layers: no value means the switch was not given, while a value that
// holds an error means it was given and refused. The table's present column tests the outer layer
// and its port column the inner one.
TEST(ServeUiSwitch, OnlyLoopbackWithAPortIsTaken) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint16_t> port;  // nothing: refused
    bool present = true;
  };
  const std::vector<Case> cases{
      {{"kestrune"}, std::nullopt, false},
      {{"kestrune", "--serve-ui", "127.0.0.1:0"}, 0},
      {{"kestrune", "--serve-ui", "127.0.0.1:8123"}, 8123},
      {{"kestrune", "--serve-ui=127.0.0.1:65535"}, 65535},
      {{"kestrune", "--serve-ui"}, std::nullopt},
      {{"kestrune", "--serve-ui", "0.0.0.0:0"}, std::nullopt},
      {{"kestrune", "--serve-ui", "localhost:0"}, std::nullopt},
      {{"kestrune", "--serve-ui", "127.0.0.10:0"}, std::nullopt},
      {{"kestrune", "--serve-ui", "[::1]:0"}, std::nullopt},
      {{"kestrune", "--serve-ui", "127.0.0.1"}, std::nullopt},
      {{"kestrune", "--serve-ui", "127.0.0.1:"}, std::nullopt},
      {{"kestrune", "--serve-ui", "127.0.0.1:65536"}, std::nullopt},
      {{"kestrune", "--serve-ui", "127.0.0.1:+80"}, std::nullopt},
      {{"kestrune", "--serve-ui", "127.0.0.1:80 "}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_serve_ui(c.args);
    // Names the row in a failure: the address for the spaced form, the whole switch for the = form
    // or a missing value, and "(none)" for the bare program name.
    std::string what = c.args.size() > 2 ? c.args[2] : (c.args.size() > 1 ? c.args[1] : "(none)");
    ASSERT_EQ(r.has_value(), c.present) << what;
    // Without the switch there is no inner result, so the dereferences below would be invalid.
    if (!r) continue;
    ASSERT_EQ(r->ok(), c.port.has_value()) << what;
    if (c.port) {
      EXPECT_EQ(**r, *c.port) << what;
    } else {
      // A refusal has to show the user the accepted form, not just say that the value is wrong.
      EXPECT_NE(r->error().find("127.0.0.1:PORT"), std::string::npos) << r->error();
    }
  }
}

TEST(ServedAccess, TokensAreFreshLowerCaseHex) {
  // 32 hex digits have room for 128 bits, so two equal draws would point to a repeating source
  // rather than to chance.
  auto a = new_token();
  auto b = new_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(ServedAccess, EachRequestIsDecidedByTokenHostAndOrigin) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Differs from the token in its first character only, so a check of length or ending alone would
  // let it through.
  const std::string other = "f123456789abcdef0123456789abcdef";
  const std::uint16_t port = 4567;
  const std::string host = "127.0.0.1:4567";
  const std::string origin = "http://127.0.0.1:4567";
  const std::string cookie = "kestrune-ui-4567=" + token;
  struct Case {
    std::string what;
    // Filled by position: method, target, Host, Origin, cookie header, and whether an upgrade is
    // asked for. Rows that stop early leave the rest at their defaults.
    RequestFacts r;
    Route route;
    // Stays empty for files and refusals, even when the address carries a label: the document row
    // with approve-5 still expects none.
    std::string label = {};
    bool set_cookie = false;
  };
  // Plain requests may show the token in the query or in the cookie, and only a document opened by
  // query sets the cookie. A socket needs the query token, the exact Host and the exact http
  // Origin together; the cookie alone is refused. A socket with no label becomes "main", while an
  // empty label is refused. Labels are decoded before they are judged: files%2D3 becomes files-3,
  // and a%22b is refused for its quote.
  const std::vector<Case> cases{
      {"document with the token", {"GET", "/?token=" + token, host}, Route::Asset, "", true},
      {"document with the token and a label", {"GET", "/?label=approve-5&token=" + token, host}, Route::Asset, "", true},
      {"no token", {"GET", "/", host}, Route::Forbidden},
      {"another token", {"GET", "/?token=" + other, host}, Route::Forbidden},
      {"a token one character short", {"GET", "/?token=" + token.substr(1), host}, Route::Forbidden},
      {"no Host", {"GET", "/?token=" + token, std::nullopt}, Route::Forbidden},
      {"a foreign Host", {"GET", "/?token=" + token, "evil.example"}, Route::Forbidden},
      {"Host of another port", {"GET", "/?token=" + token, "127.0.0.1:4568"}, Route::Forbidden},
      {"Host localhost", {"GET", "/?token=" + token, "localhost:4567"}, Route::Forbidden},
      {"file with the cookie", {"GET", "/favicon.svg", host, std::nullopt, "a=b; " + cookie}, Route::Asset},
      {"file with a wrong cookie", {"GET", "/favicon.svg", host, std::nullopt, "kestrune-ui-4567=" + other}, Route::Forbidden},
      {"file with another port's cookie", {"GET", "/favicon.svg", host, std::nullopt, "kestrune-ui-1=" + token}, Route::Forbidden},
      {"POST with the cookie", {"POST", "/", host, std::nullopt, cookie}, Route::BadMethod},
      {"HEAD with the cookie", {"HEAD", "/", host, std::nullopt, cookie}, Route::Asset},
      {"window list", {"GET", "/__shell/windows", host, std::nullopt, cookie}, Route::Windows},
      {"window list without a token", {"GET", "/__shell/windows", host}, Route::Forbidden},
      {"role script", {"GET", "/__shell/role?label=approve-5", host, std::nullopt, cookie}, Route::Role, "approve-5"},
      {"role script of a bad label", {"GET", "/__shell/role?label=a%22b", host, std::nullopt, cookie}, Route::Forbidden},
      {"the socket path without an upgrade", {"GET", "/__shell/ipc?token=" + token, host}, Route::Forbidden},
      {"socket", {"GET", "/__shell/ipc?token=" + token, host, origin, std::nullopt, true}, Route::Socket, "main"},
      {"socket with a label", {"GET", "/__shell/ipc?token=" + token + "&label=session-7", host, origin, std::nullopt, true},
       Route::Socket, "session-7"},
      {"socket with an escaped label", {"GET", "/__shell/ipc?label=files%2D3&token=" + token, host, origin, std::nullopt, true},
       Route::Socket, "files-3"},
      {"socket with an empty label", {"GET", "/__shell/ipc?label=&token=" + token, host, origin, std::nullopt, true},
       Route::Forbidden},
      {"socket from another site", {"GET", "/__shell/ipc?token=" + token, host, "http://evil.example", std::nullopt, true},
       Route::Forbidden},
      {"socket from https of our host", {"GET", "/__shell/ipc?token=" + token, host, "https://127.0.0.1:4567", std::nullopt, true},
       Route::Forbidden},
      {"socket without Origin", {"GET", "/__shell/ipc?token=" + token, host, std::nullopt, std::nullopt, true}, Route::Forbidden},
      {"socket with the cookie only", {"GET", "/__shell/ipc", host, origin, cookie, true}, Route::Forbidden},
      {"socket with another token", {"GET", "/__shell/ipc?token=" + other, host, origin, std::nullopt, true}, Route::Forbidden},
      {"upgrade elsewhere", {"GET", "/index.html?token=" + token, host, origin, std::nullopt, true}, Route::Forbidden},
  };
  for (const auto& c : cases) {
    Decision d = decide(c.r, port, token);
    EXPECT_EQ(d.route, c.route) << c.what;
    EXPECT_EQ(d.label, c.label) << c.what;
    EXPECT_EQ(d.set_cookie, c.set_cookie) << c.what;
  }
  // The header must begin with the same name and value that the cookie rows send back. HttpOnly
  // hides the token from page scripts, and SameSite=Strict keeps browsers from attaching it to
  // requests that other sites start.
  EXPECT_EQ(set_cookie_header(port, token), cookie + "; HttpOnly; SameSite=Strict; Path=/");
}

TEST(ServedAccess, QueryValuesAreDecoded) {
  // The value ends at the fragment, and %2D is decoded to a hyphen.
  EXPECT_EQ(query_value("/?a=1&label=x%2Dy#frag", "label"), "x-y");
  // A name without "=" counts as present and empty, which callers can tell from an absent one.
  EXPECT_EQ(query_value("/?label", "label"), "");
  EXPECT_EQ(query_value("/?labels=1", "label"), std::nullopt);
  EXPECT_EQ(query_value("/path", "label"), std::nullopt);
  // An escape that is not hex stays as written instead of failing the lookup.
  EXPECT_EQ(query_value("/?x=%zz", "x"), "%zz");
}

TEST(ServedWindows, TheRoleScriptIsWhatFollowsTheBridge) {
  const std::string role = shell::files_script(7, "Office \"PC\"\n");
  // The key holds line breaks and "})();", which could pass for the end of a script, so the split
  // must not be misled by the key's content.
  EXPECT_EQ(shell::role_part(shell::bridge_script("k\n})();\n", "files-7", role)), role);
  EXPECT_EQ(shell::role_part(shell::bridge_script("k", "main", "")), "");
  // A script with no bridge in front comes back whole.
  EXPECT_EQ(shell::role_part(std::string(shell::kAnnotOverlayScript)), shell::kAnnotOverlayScript);
}

// Without a display: windows are records, listed while open, closed through the hook.
TEST(ServedWindows, WithoutADisplayWindowsAreRecordedAndListedWhileOpen) {
  ServedShell shell(nullptr);
  std::vector<std::string> destroyed;
  wv::Hooks hooks;
  hooks.close_requested = [](wv::Window& w) {
    return w.label() == "main" ? wv::CloseDecision::Prevent : wv::CloseDecision::Close;
  };
  hooks.window_event = [&](wv::Window& w, const wv::WindowEvent& e) {
    if (e.kind == wv::WindowEventKind::Destroyed) destroyed.push_back(w.label());
  };
  shell.set_hooks(hooks);
  wv::WindowConfig main;
  main.label = "main";
  main.title = "Kestrune";
  // Starts hidden so that the later show() has a visible effect to check.
  main.visible = false;
  main.init_script = shell::bridge_script("key", "main", "");
  ASSERT_TRUE(shell.open_window(main));
  wv::WindowConfig session;
  session.label = "session-7";
  // The listing keeps only what follows the question mark, here session=7.
  session.url = "index.html?session=7";
  session.title = "Session";
  session.init_script = shell::bridge_script("key", "session-7", shell::files_script(7, "x"));
  ASSERT_TRUE(shell.open_window(session));
  EXPECT_FALSE(shell.open_window(session).ok()) << "a label is opened once";

  auto list = shell.windows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].label, "session-7");
  EXPECT_EQ(list[1].query, "session=7");
  EXPECT_EQ(list[1].title, "Session");
  EXPECT_EQ(list[1].role, shell::files_script(7, "x"));
  // An open window without a role gives an empty script, while an unknown label gives no value.
  EXPECT_EQ(shell.role_script("main"), "");
  EXPECT_EQ(shell.role_script("nowhere"), std::nullopt);

  auto w = shell.window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->is_visible(), false);
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_fullscreen(true));
  EXPECT_EQ(*w->is_visible(), true);
  EXPECT_EQ(*w->is_fullscreen(), true);
  // A recorded window has no system window behind it, so asking for its handle is an error.
  EXPECT_FALSE(w->native_handle().ok());

  // Closes run on the loop: the hook keeps "main", lets "session-7" go.
  std::jthread loop([&] { (void)shell.run(); });
  ASSERT_TRUE(shell.window("session-7")->close());
  // Success only means the close was requested: the hook refuses this one later, on the loop, and
  // the call still succeeds.
  ASSERT_TRUE(w->close());
  std::promise<void> drained;
  // Queued behind both closes, so once this task has run the hook has decided on each. Calling
  // exit without this wait could stop the loop with closes still pending.
  shell.run_on_main([&] { drained.set_value(); });
  drained.get_future().wait();
  shell.exit(0);
  // The hook fills the destroyed list on the loop's thread; joining first makes it sound to read
  // here without a lock.
  loop.join();
  EXPECT_EQ(destroyed, std::vector<std::string>{"session-7"});
  ASSERT_EQ(shell.windows().size(), 1u);
  EXPECT_EQ(shell.windows()[0].label, "main");
  EXPECT_EQ(shell.window("session-7"), nullptr);
}

}  // namespace
}  // namespace kestrune::app::served
