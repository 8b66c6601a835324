// The command table, the check of each call, the bridge's messages and
// events, and the plug-in commands, on the sim shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/commands/arguments.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/shell/context.hpp"
#include "app/shell/plugins.hpp"
#include "app/shell/role_globals.hpp"
#include "app/shell/start.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::shell {
namespace {

namespace json = core::json;
namespace log = core::log;
namespace wv = platform::webview;

// Pins the table as a whole. A command added to or taken from the capability changes the counts
// here and may have to be entered in the lists below.
TEST(CommandTable, ComesFromTheCapabilitySortedWithTheDuplicateKept) {
  const auto& a = command_authority();
  std::set<std::string_view> names;
  for (const auto& g : a.allowed) names.insert(g.command);
  // 109 grants with 108 different names leave exactly one name given twice; the count further down
  // shows which one it is.
  EXPECT_EQ(a.allowed.size(), 109u);
  EXPECT_EQ(names.size(), 108u);
  // Sorted by "not greater than the next", so the two equal neighbours pass.
  EXPECT_TRUE(std::is_sorted(a.allowed.begin(), a.allowed.end(),
                             [](const CommandGrant& x, const CommandGrant& y) { return x.command < y.command; }));
  auto fullscreen = std::count_if(a.allowed.begin(), a.allowed.end(),
                                  [](const CommandGrant& g) { return g.command == "plugin:window|is_fullscreen"; });
  EXPECT_EQ(fullscreen, 2);
  const std::vector<std::string_view> windows{"agent-badge", "annot-overlay-*", "approve-*", "files-*",
                                              "main",        "session-*",       "terminal-*"};
  for (const auto& g : a.allowed) {
    // With both ends given, std::equal compares the lengths too. Each grant must hold these seven
    // patterns in this order, no more and no fewer.
    EXPECT_TRUE(std::equal(g.windows.begin(), g.windows.end(), windows.begin(), windows.end())) << g.command;
    EXPECT_EQ(g.origin, Origin::Local);
  }
  for (auto granted : {"plugin:process|restart", "plugin:updater|download_and_install", "plugin:window|start_dragging",
                       "plugin:app|version", "plugin:event|emit_to", "plugin:menu|popup", "plugin:tray|set_tooltip"}) {
    EXPECT_TRUE(names.contains(granted)) << granted;
  }
  // Absent from the table means refused, so these names must not turn up in it, whatever window
  // asks.
  for (auto refused : {"plugin:window|hide", "plugin:window|set_size", "plugin:process|exit",
                       "plugin:deep-link|get_current", "plugin:notification|notify", "plugin:webview|create_webview"}) {
    EXPECT_FALSE(names.contains(refused)) << refused;
  }
}

// First the matcher alone, then the same rules through check_command with the real table.
TEST(CommandTable, WholeLabelGlobsWhereCaseCounts) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // A star stands for any run of characters, the empty one included, and the pattern must cover
  // the whole label. "a*b*c" takes "a-b-b-c" with "-" for the first star and "-b-" for the second;
  // "a-b-b-" fails as it does not end in c.
  for (const Case& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "Main", false},
                                         {"files-*", "files-", true},
                                         {"files-*", "files-12", true},
                                         {"files-*", "files", false},
                                         {"files-*", "xfiles-1", false},
                                         {"a*b*c", "a-b-b-c", true},
                                         {"a*b*c", "a-b-b-", false},
                                         {"*", "", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
  }
  const auto& a = command_authority();
  // check_command returns the refusal text, or nothing when the call may go on, hence the
  // negation.
  auto allowed = [&](std::string_view cmd, std::string_view label) { return !check_command(a, cmd, label, Origin::Local); };
  EXPECT_TRUE(allowed("plugin:window|start_dragging", "main"));
  EXPECT_TRUE(allowed("plugin:window|start_dragging", "session-4"));
  EXPECT_TRUE(allowed("plugin:window|start_dragging", "annot-overlay-2"));
  EXPECT_FALSE(allowed("plugin:window|start_dragging", "Main"));
  EXPECT_FALSE(allowed("plugin:window|start_dragging", "settings"));
  // "files-" passes because the star may be empty, while "files" lacks the dash that the pattern
  // spells out.
  EXPECT_TRUE(allowed("plugin:window|is_fullscreen", "files-"));
  EXPECT_FALSE(allowed("plugin:window|is_fullscreen", "files"));
  // These labels all match a pattern of the table, so it is the command that is refused and not
  // the window.
  for (auto label : {"main", "approve-3", "agent-badge", "terminal-1"}) {
    EXPECT_EQ(check_command(a, "plugin:window|hide", label, Origin::Local),
              "Command plugin:window|hide not allowed by ACL");
    EXPECT_TRUE(check_command(a, "plugin:process|exit", label, Origin::Local).has_value());
  }
  // Command and label are both granted here; the remote origin alone is enough for the refusal.
  EXPECT_TRUE(check_command(a, "plugin:window|show", "main", Origin::Remote).has_value());
  // Application commands are never checked.
  EXPECT_FALSE(check_command(a, "go_online", "approve-3", Origin::Local).has_value());
}

// Runs the bridge against the simulated shell. A posted message goes through the message hook to
// Bridge::on_message, which hands plug-in commands to the router and application commands to the
// dispatcher a test sets. The answer comes back as a script run in the calling window, and the
// helpers read it from that window's list of scripts.
class BridgeOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    wv::Hooks hooks;
    // The hook and the router capture this fixture, so both are usable only as long as it lives.
    hooks.message = [this](const wv::PageMessage& m) { bridge.on_message(m); };
    sim.set_hooks(std::move(hooks));
    bridge.set_plugin_router([this](const Call& call, const Reply& reply) {
      // The last field is the command line; the restart command gives these arguments back to the
      // shell, where a test looks for them.
      route_plugin_command(PluginContext{&sim, &bridge, &context, {"kestrune", "--x"}}, call, reply);
    });
    // The first three labels match patterns of the command table. "settings" matches none and
    // serves as the window whose plug-in calls are refused.
    for (const char* label : {"main", "approve-3", "files-7", "settings"}) {
      wv::WindowConfig c;
      c.label = label;
      // Windows start hidden so that a show command has an effect to be seen, and a refused one
      // visibly has none.
      c.visible = false;
      // A failed assertion in SetUp keeps the test body from running, so the tests may use these
      // four windows without checking that they exist.
      ASSERT_TRUE(sim.open_window(c));
    }
  }
  // Pastes the command and the arguments in unescaped. Tests use this to send arguments that are
  // not valid JSON, and everyone else must pass text that already is.
  std::string invoke_json(std::string_view cmd, std::string_view args = "{}", std::uint64_t id = 1) {
    return "{\"kind\":\"invoke\",\"id\":" + std::to_string(id) + ",\"key\":\"" + key + "\",\"cmd\":\"" +
           std::string(cmd) + "\",\"args\":" + std::string(args) + "}";
  }
  std::vector<std::string> scripts(std::string_view label) { return sim.sim_window(label)->state().scripts; }
  // The answer the page of `label` got last.
  json::Value last_answer(std::string_view label) {
    // Looks at the newest script only. A window with no scripts, or whose last one is an event,
    // gives a null value, so read the answer before anything else is sent to that page.
    auto s = scripts(label);
    if (s.empty()) return {};
    std::string t = s.back();
    auto open = t.find("__answer(");
    if (open == std::string::npos) return {};
    // Drops the 9 characters of "__answer(" and what stands before them. The cut at the end takes
    // the last ");", so one inside an answer's text does no harm.
    t = t.substr(open + 9);
    t = t.substr(0, t.rfind(");"));
    return *json::Value::parse(t);
  }

  platform::sim::SimShell sim;
  AppContext context = generate_context(embedded_asset_table());
  std::string key = "0123456789abcdef0123456789abcdef";
  // Members are built in the order they are declared, and the bridge is given the shell and the
  // key, so it has to stay below both.
  Bridge bridge{sim, command_authority(), key};
};

// Walks through the plug-in commands from several windows. Each call has its own id, which the
// answer must repeat, as the page has nothing else to match them by.
TEST_F(BridgeOnSim, CommandsAreAnsweredWithTheirIdAndRefusalsWithTheTableText) {
  sim.post_message("main", invoke_json("plugin:window|show", "{}", 41));
  EXPECT_TRUE(sim.sim_window("main")->state().visible);
  auto a = last_answer("main");
  EXPECT_EQ(a.to_text(), "{\"kind\":\"answer\",\"id\":41,\"ok\":true,\"value\":null}");

  // This label matches the granted patterns, but no grant exists for the command, so the text of
  // the refusal comes back as the error value.
  sim.post_message("files-7", invoke_json("plugin:window|hide", "{}", 42));
  EXPECT_EQ(last_answer("files-7").to_text(),
            "{\"kind\":\"answer\",\"id\":42,\"ok\":false,\"value\":\"Command plugin:window|hide not allowed by ACL\"}");
  // The reverse case: the command is granted, the label is not. The window staying hidden shows
  // that the command did not run.
  sim.post_message("settings", invoke_json("plugin:window|show", "{}", 43));
  EXPECT_FALSE(sim.sim_window("settings")->state().visible);

  sim.post_message("main", invoke_json("plugin:app|version", "{}", 44));
  EXPECT_EQ(*last_answer("main").find("value"), json::Value("0.1.72"));
  sim.post_message("main", invoke_json("plugin:app|identifier", "{}", 45));
  EXPECT_EQ(*last_answer("main").find("value"), json::Value(core::fs::kAppIdentifier));
  sim.post_message("main", invoke_json("plugin:window|is_fullscreen", "{}", 46));
  EXPECT_EQ(*last_answer("main").find("value"), json::Value(false));
  sim.post_message("main", invoke_json("plugin:window|set_fullscreen", "{\"value\":true}", 47));
  EXPECT_TRUE(sim.sim_window("main")->state().fullscreen);
  sim.post_message("main", invoke_json("plugin:window|toggle_maximize", "{}", 48));
  EXPECT_TRUE(sim.sim_window("main")->state().maximized);
  sim.post_message("main", invoke_json("plugin:window|set_theme", "{\"value\":\"dark\"}", 49));
  EXPECT_EQ(sim.sim_window("main")->state().theme, wv::Theme::Dark);
  sim.post_message("main", invoke_json("plugin:updater|check", "{}", 50));
  EXPECT_EQ(*last_answer("main").find("value"), json::Value(kUpdaterUnavailable));
  sim.post_message("main", invoke_json("plugin:process|restart", "{}", 51));
  // The simulated shell records the arguments in place of restarting, and they are the ones from
  // the fixture's plug-in context.
  EXPECT_EQ(sim.restarted(), (std::vector<std::string>{"kestrune", "--x"}));
}

TEST_F(BridgeOnSim, ApplicationCommandsGoToTheDispatcherFromEveryWindow) {
  sim.post_message("approve-3", invoke_json("respond_request", "{\"id\":3}", 7));
  // No dispatcher is set yet, so the call ends in "not found" and still gets an answer with its
  // id.
  EXPECT_EQ(last_answer("approve-3").to_text(),
            "{\"kind\":\"answer\",\"id\":7,\"ok\":false,\"value\":\"Command respond_request not found\"}");

  std::vector<Call> calls;
  // Keeps a copy of each call and answers at once with an error that is an object, which must
  // reach the page as JSON and not as a string.
  bridge.set_dispatcher([&](const Call& c, const Reply& reply) {
    calls.push_back(c);
    // An error value may be an object.
    json::Value e = json::Value::object();
    e.set("status", 409);
    e.set("detail", "taken");
    reply(Err(std::move(e)));
  });
  sim.post_message("approve-3", invoke_json("respond_request", "{\"id\":3,\"allow\":true}", 8));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, "approve-3");
  EXPECT_EQ(calls[0].command, "respond_request");
  EXPECT_EQ(calls[0].args.to_text(), "{\"id\":3,\"allow\":true}");
  EXPECT_EQ(last_answer("approve-3").to_text(),
            "{\"kind\":\"answer\",\"id\":8,\"ok\":false,\"value\":{\"status\":409,\"detail\":\"taken\"}}");
}

// The key is the guard: a subframe or another page that reaches the message
// handler does not have it.
TEST_F(BridgeOnSim, MessagesWithoutTheKeyAreDroppedAndLoggedOnce) {
  // The flag would show a message that got through to the dispatcher.
  bool called = false;
  bridge.set_dispatcher([&](const Call&, const Reply&) { called = true; });
  log::CaptureSink cap;
  std::string bad_key = invoke_json("ui_log");
  // Swaps in another key of the same length, 32 characters, so only the value is wrong and not the
  // form.
  bad_key.replace(bad_key.find(key), key.size(), std::string(32, 'f'));
  std::string no_key = "{\"kind\":\"invoke\",\"id\":1,\"cmd\":\"ui_log\",\"args\":{}}";
  // Unreadable after the id: still no answer without the key.
  std::string no_key_broken = "{\"kind\":\"invoke\",\"id\":2,\"cmd\":\"ui_log\",\"args\":{x}}";
  // Cuts the closing "{}}" and puts "{x}}" there, which makes the arguments unreadable while the
  // wrong key before them can still be read.
  std::string bad_key_broken = bad_key.substr(0, bad_key.size() - 3) + "{x}}";
  for (const auto& m : {bad_key, no_key, no_key_broken, bad_key_broken, std::string("not json")}) sim.post_message("main", m);
  EXPECT_FALSE(called);
  // Not even an error goes back: an answer would be a script in this list.
  EXPECT_TRUE(scripts("main").empty());
  // Five dropped messages give one warning, so a page that keeps sending cannot fill the log.
  EXPECT_EQ(cap.count(log::Level::Warn, kBridgeTarget, kMessageDropped), 1u) << cap.dump();
  // The drops leave no lasting mark on the window: a message with the right key is still taken.
  sim.post_message("main", invoke_json("ui_log"));
  EXPECT_TRUE(called);
}

TEST_F(BridgeOnSim, ALoneSurrogateReadsAsTheReplacementCharacterAndTheCallIsAnswered) {
  std::vector<Call> calls;
  bridge.set_dispatcher([&](Call c, const Reply& reply) {
    calls.push_back(c);
    // Sends the text back, so one call shows both what the dispatcher received and what an answer
    // makes of it.
    reply(json::Value(*c.args.find("msg")));
  });
  // What JSON.stringify writes for text cut in the middle of an emoji.
  sim.post_message("main", invoke_json("ui_log", R"({"level":"info","msg":"cut \ud83d"})", 9));
  ASSERT_EQ(calls.size(), 1u);
  // The three bytes are U+FFFD in UTF-8. Half a surrogate pair has no UTF-8 form of its own, so it
  // cannot be carried over as it was.
  EXPECT_EQ(*calls[0].args.find("msg"), json::Value("cut \xEF\xBF\xBD"));
  // Application commands get their argument text written already.
  EXPECT_EQ(calls[0].args_text, "{\"level\":\"info\",\"msg\":\"cut \xEF\xBF\xBD\"}");
  EXPECT_EQ(last_answer("main").to_text(), "{\"kind\":\"answer\",\"id\":9,\"ok\":true,\"value\":\"cut \xEF\xBF\xBD\"}");
  // Plug-in commands read the value, not a text.
  sim.post_message("main", invoke_json("plugin:event|emit", R"({"event":"a\udc00b"})", 10));
  // The replaced character is not allowed in an event name. Getting this error, and not one about
  // unreadable arguments, shows that the message was parsed and reached the event command.
  EXPECT_EQ(*last_answer("main").find("value"), json::Value(kBadEventName));
}

TEST_F(BridgeOnSim, AMessageThatCannotBeReadIsAnsweredWhenItsIdCanBe) {
  bool called = false;
  bridge.set_dispatcher([&](const Call&, const Reply&) { called = true; });
  log::CaptureSink cap;
  // Kind, id and key stand before the faulty part in each case, so the bridge can still tell who
  // asked and under which id.
  const std::string head = "{\"kind\":\"invoke\",\"id\":5,\"key\":\"" + key + "\"";
  struct Case {
    std::string text;
    std::string error;  // the answer's text up to the place the reader names
    bool placed;        // a reader error: " at line 1 column N" follows
  };
  // In order: a broken literal, a raw control character in a string, a message without its last
  // brace, a command that is a number, and no command at all. Where the command could not be read,
  // the error text has an empty name and blames "cmd" in place of "args".
  const std::vector<Case> cases{
      {head + ",\"cmd\":\"ui_log\",\"args\":{\"msg\":tru}}",
       commands::invalid_args_text("ui_log", "args", json::msg::kInvalidLiteral), true},
      {head + ",\"cmd\":\"ui_log\",\"args\":{\"msg\":\"a\x01\"}}",
       commands::invalid_args_text("ui_log", "args", json::msg::kControlInString), true},
      {head + ",\"cmd\":\"ui_log\",\"args\":{}", commands::invalid_args_text("ui_log", "args", json::msg::kEofObject), true},
      {head + ",\"cmd\":7,\"args\":{}}",
       commands::invalid_args_text("", "cmd", "invalid type: integer `7`, expected a string"), true},
      {head + ",\"args\":{}}", commands::invalid_args_text("", "cmd", "missing field `cmd`"), false},
  };
  for (const auto& c : cases) {
    sim.post_message("main", c.text);
    // Kept in a variable because find returns pointers into the value, which would dangle if the
    // answer were a temporary.
    const json::Value a = last_answer("main");
    ASSERT_TRUE(a.find("value") && a.find("value")->is_string()) << c.text;
    EXPECT_EQ(*a.find("id"), json::Value(5)) << c.text;
    EXPECT_EQ(*a.find("ok"), json::Value(false)) << c.text;
    const std::string& text = *a.find("value")->if_string();
    if (c.placed) {
      const std::string lead = c.error + " at line 1 column ";
      // The column itself is left open; after the lead there must be digits and nothing else. The
      // size check is needed because an empty rest would also pass the search for a non-digit.
      EXPECT_TRUE(text.starts_with(lead) && text.size() > lead.size() &&
                  text.find_first_not_of("0123456789", lead.size()) == std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
  EXPECT_FALSE(called);
  // An answered message is not a dropped one, so none of the five cases may log the warning.
  EXPECT_EQ(cap.count(log::Level::Warn, kBridgeTarget, kMessageDropped), 0u) << cap.dump();
  // Without a readable id nothing can be answered: logged once.
  const auto before = scripts("main").size();
  // An id that is a string, an id below zero, and a message of another kind with no id. All three
  // carry the right key, so the missing id is the only reason for the silence.
  for (const std::string& m : {"{\"kind\":\"invoke\",\"id\":\"5\",\"key\":\"" + key + "\",\"cmd\":\"x\"}",
                               "{\"kind\":\"invoke\",\"id\":-1,\"key\":\"" + key + "\",\"cmd\":\"x\"}",
                               "{\"kind\":\"emit\",\"key\":\"" + key + "\",\"event\":7}"}) {
    sim.post_message("main", m);
  }
  EXPECT_EQ(scripts("main").size(), before);
  // Still one warning for three messages. It is also the first in this sink, as the cases above
  // logged none.
  EXPECT_EQ(cap.count(log::Level::Warn, kBridgeTarget, kMessageDropped), 1u) << cap.dump();
}

TEST_F(BridgeOnSim, AMessageOverTheLimitIsAnsweredWithTheLimitAndNotRead) {
  bool called = false;
  bridge.set_dispatcher([&](const Call&, const Reply&) { called = true; });
  // The arguments stop inside the "data" string on purpose. The brace that invoke_json adds at the
  // end becomes part of that string, and the tail closes the string, the arguments and the
  // message.
  std::string big = invoke_json("send_file", "{\"id\":1,\"name\":\"f\",\"data\":\"", 12);
  const std::string tail = "\"}}";
  // Fills up to the limit plus one, less the 3 characters of the tail, so that the finished
  // message is exactly one byte too long.
  big.resize(kMaxMessageBytes + 1 - tail.size(), 'A');
  big += tail;
  ASSERT_EQ(big.size(), kMaxMessageBytes + 1);
  sim.post_message("main", std::move(big));
  EXPECT_FALSE(called);
  // The id 12 is in the answer although the message is over the limit, so the page can end the
  // call that was waiting for it.
  EXPECT_EQ(last_answer("main").to_text(),
            "{\"kind\":\"answer\",\"id\":12,\"ok\":false,\"value\":" + json::Value(kMessageTooLarge).to_text() + "}");
}

TEST_F(BridgeOnSim, OneEmitReachesEveryListeningPageAndNativeListener) {
  std::vector<std::string> heard;
  // Native listeners register with the shell, pages through the bridge; one emit has to reach
  // both.
  sim.listen("theme-changed", [&](const std::string& p) { heard.push_back(p); });
  // Both pages use id 1, which does not clash because each answer goes back to the page that
  // asked.
  sim.post_message("main", invoke_json("plugin:event|listen", "{\"event\":\"theme-changed\"}", 1));
  sim.post_message("files-7", invoke_json("plugin:event|listen", "{\"event\":\"theme-changed\"}", 1));
  // Taken before the emit: this page never subscribed, so its count must not change.
  auto before_settings = scripts("settings").size();
  sim.post_message("approve-3", invoke_json("plugin:event|emit", "{\"event\":\"theme-changed\",\"payload\":\"dark\"}", 2));
  // The leading test of the global makes the script do nothing in a document where the bridge
  // object does not exist.
  const std::string delivered =
      "window.__KESTRUNE_IPC__&&window.__KESTRUNE_IPC__.__event({\"kind\":\"event\",\"event\":\"theme-changed\","
      "\"payload\":\"dark\"});";
  for (auto label : {"main", "files-7"}) {
    auto s = scripts(label);
    // Searched in the whole list, since the page also has the answer to its listen call there.
    EXPECT_NE(std::find(s.begin(), s.end(), delivered), s.end()) << label;
  }
  EXPECT_EQ(scripts("settings").size(), before_settings);
  // Native listeners get the payload as JSON text, hence the quotes inside the string. One entry
  // also shows that the event was not delivered twice.
  EXPECT_EQ(heard, (std::vector<std::string>{"\"dark\""}));

  // To one label: only that page (and the native listeners).
  sim.post_message("approve-3",
                   invoke_json("plugin:event|emit_to", "{\"target\":\"files-7\",\"event\":\"theme-changed\",\"payload\":1}", 3));
  EXPECT_NE(scripts("files-7").back().find("\"payload\":1"), std::string::npos);
  // Addressing one label narrows the pages only: the native listener hears this event as its
  // second.
  EXPECT_EQ(heard.size(), 2u);

  // Names outside the allowed characters are refused to the emitter.
  sim.post_message("main", invoke_json("plugin:event|emit", "{\"event\":\"bad name!\"}", 9));
  EXPECT_EQ(*last_answer("main").find("value"), json::Value(kBadEventName));
  // A dot is outside the allowed characters, while the colon and slashes of the name below are
  // inside. Native callers of emit get the same check as pages.
  EXPECT_FALSE(bridge.emit("a.b", {}).ok());
  EXPECT_TRUE(bridge.emit("kestrune://drag-drop", {}).ok());
  for (auto good : {"a", "play-ready", "x/y:z_1"}) EXPECT_TRUE(valid_event_name(good)) << good;
  // The empty name, a space, a dot and a letter outside ASCII are each enough to refuse a name.
  for (auto bad : {"", "a b", "a.b", "é"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST_F(BridgeOnSim, FileDropsGoToTheirOwnWindowWithPathsAndLogicalPositions) {
  AppHandle app;
  app.shell = &sim;
  app.bridge = &bridge;
  for (auto label : {"main", "files-7"}) {
    // Subscribes straight through the bridge and not by message, so no answers land in the script
    // lists and the counts below are those of the drag events alone.
    for (auto e : {kDragEnterEvent, kDragOverEvent, kDragDropEvent, kDragLeaveEvent}) bridge.page_listens(label, std::string(e));
  }
  // The position is fractional on one axis and whole on the other; the whole 20 is written as 20.0
  // in the payload.
  emit_drag_drop(app, "main", wv::DragDrop{wv::DragDrop::Kind::Enter, {"/home/u/a b.txt"}, 10.5, 20});
  emit_drag_drop(app, "main", wv::DragDrop{wv::DragDrop::Kind::Drop, {"/home/u/a b.txt", "/x"}, 11, 21});
  emit_drag_drop(app, "main", wv::DragDrop{wv::DragDrop::Kind::Leave, {}, 0, 0});
  auto s = scripts("main");
  // One script for each of the three events sent, in the order they were sent, which the indexes
  // below rely on.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NE(s[0].find("\"event\":\"kestrune://drag-enter\",\"payload\":{\"paths\":[\"/home/u/a b.txt\"],"
                      "\"position\":{\"x\":10.5,\"y\":20.0}}"),
            std::string::npos)
      << s[0];
  EXPECT_NE(s[1].find("\"kestrune://drag-drop\",\"payload\":{\"paths\":[\"/home/u/a b.txt\",\"/x\"]"), std::string::npos)
      << s[1];
  // A leave carries neither paths nor a position, so its payload is an empty object.
  EXPECT_NE(s[2].find("\"kestrune://drag-leave\",\"payload\":{}"), std::string::npos) << s[2];
  // This window listens for the same events and still gets nothing, because a drag belongs to the
  // window it is over.
  EXPECT_TRUE(scripts("files-7").empty());
}

// The shell asks this before it tells a drag's source that a drop is taken.
TEST_F(BridgeOnSim, AWindowListensForDropsWhileAnyOfItsPageSubscriptionsLasts) {
  const std::string drop(kDragDropEvent);
  const std::string listen = "{\"event\":\"" + drop + "\"}";
  EXPECT_FALSE(bridge.page_listens_to("main", drop));
  // Two subscriptions to one event from the same page. They are counted, so 2 goes to 1 at the
  // first unlisten and the window listens until the second makes it 0.
  sim.post_message("main", invoke_json("plugin:event|listen", listen, 1));
  sim.post_message("main", invoke_json("plugin:event|listen", listen, 2));
  sim.post_message("files-7", invoke_json("plugin:event|listen", "{\"event\":\"kestrune://drag-over\"}", 1));
  EXPECT_TRUE(bridge.page_listens_to("main", drop));
  EXPECT_FALSE(bridge.page_listens_to("files-7", drop)) << "another of the drag's events is not the drop";
  EXPECT_FALSE(bridge.page_listens_to("settings", drop));
  // Unlisten names the event and not a particular subscription; each call takes one away.
  sim.post_message("main", invoke_json("plugin:event|unlisten", listen, 3));
  EXPECT_TRUE(bridge.page_listens_to("main", drop)) << "one subscription is left";
  sim.post_message("main", invoke_json("plugin:event|unlisten", listen, 4));
  EXPECT_FALSE(bridge.page_listens_to("main", drop));
  // A new document starts with none.
  sim.post_message("main", invoke_json("plugin:event|listen", listen, 5));
  // Clears the subscription made just before without an unlisten. Otherwise a page that has been
  // replaced would still count as listening.
  bridge.forget_window("main");
  EXPECT_FALSE(bridge.page_listens_to("main", drop));
}

TEST(RoleGlobals, PeerTextStaysInsideItsString) {
  // The peer name loses its spaces here, so "123 456 789" arrives as "123456789".
  EXPECT_EQ(approve_script(7, "123 456 789", "ok"), "window.__APPROVE__={id:7,peer:\"123456789\",pw:\"ok\"};");
  // Quotes and backslashes are escaped, so the name cannot end the string literal early and run on
  // as script. The apostrophe needs no escape between double quotes.
  EXPECT_EQ(approve_script(8, "Bob's \"PC\"\\", "bad"),
            "window.__APPROVE__={id:8,peer:\"Bob's\\\"PC\\\"\\\\\",pw:\"bad\"};");
  // White space (line breaks included) goes; other control characters are escaped.
  std::string s = approve_script(9, "a\nb\x01</script>", "none");
  EXPECT_EQ(s, "window.__APPROVE__={id:9,peer:\"ab\\u0001</script>\",pw:\"none\"};");
  // Unlike the approval script, this one keeps white space: the space stays and the line break is
  // written as \n.
  EXPECT_EQ(files_script(7, "Office \"PC\"\n"), "window.__FILES__={\"id\":7,\"peer\":\"Office \\\"PC\\\"\\n\"};");
  EXPECT_EQ(terminal_script(2, "x", true), "window.__TERMINAL__={\"id\":2,\"peer\":\"x\",\"standalone\":true};");
  json::Value badge = json::Value::object();
  badge.set("state", "idle");
  EXPECT_EQ(agent_badge_script(badge), "window.__AGENT_BADGE__={\"state\":\"idle\"};");
  EXPECT_EQ(kAnnotOverlayScript, "window.__ANNOT_OVERLAY__=true;");
  // The bridge script carries the key and the label as strings, the role after them.
  std::string b = bridge_script("k\"ey", "files-7", files_script(7, "p"));
  // A quote in the key is escaped like one in a peer name, so the constant stays one string.
  EXPECT_NE(b.find("const KEY = \"k\\\"ey\";"), std::string::npos);
  EXPECT_NE(b.find("const LABEL = \"files-7\";"), std::string::npos);
  EXPECT_GT(b.find("window.__FILES__="), b.find("__KESTRUNE_IPC__"));
}

}  // namespace
}  // namespace kestrune::app::shell
