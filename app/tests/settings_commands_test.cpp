// The settings commands against a private home: what get_config answers,
// what set_config stores in the cell and config.json, and when the port
// mapping step runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/connect_password.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"
#include "app/tests/support/dispatch.hpp"

namespace kestrune::app {
namespace {

namespace json = core::json;
using core::config::Config;

using SettingsAnswer = app::testing::CommandReply;

// Each test gets its own home folder, state, runtime and dispatcher. Commands go in as JSON text
// through the dispatcher and come back as JSON text, while the tests also reach into the settings
// cell and config.json to compare the two.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::test_dir();
    // The settings, the account and config_path() all work from this environment, so everything
    // they store lands in the private home.
    app.env = testing::env_of({{"KESTRUNE_HOME", home.string()}});
    app.states = &states;
    st = state::AppState::create(app.env);
    states.manage(st);
    // The rename and password steps of the last test go through the app handle and need the
    // account registered here.
    states.manage(std::make_shared<account::Account>(app.env));
    auto registry = std::make_shared<commands::Registry>();
    // This stands in for the real mapping step and only records that it ran. It runs on the
    // runtime's threads while the test reads the list, hence the lock.
    commands::register_settings_commands(*registry, app, [this](shell::AppHandle) -> core::runtime::Task<> {
      std::scoped_lock lock(mu);
      // What the mapping step would read: the record already stored.
      synced.push_back(st->settings->get().port_mapping);
      co_return;
    });
    dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  }
  // mu and synced are declared after runtime and so are destroyed before it. Stopping the runtime
  // here keeps a late mapping step from touching them once they are gone.
  void TearDown() override { runtime.shutdown(); }

  // A command that never answers turns into a failed reply reading "unanswered" after five
  // seconds, so the test reports it instead of hanging.
  SettingsAnswer call(const std::string& command, const std::string& args) {
    auto reply = app::testing::dispatch_command(*dispatcher, command, args, st, std::make_shared<commands::Application>());
    return app::testing::reply_within(reply, std::chrono::seconds(5)).value_or(SettingsAnswer{false, "unanswered"});
  }
  // set_config with the current record's JSON, changed by `edit`.
  SettingsAnswer set_with(const std::function<void(json::Value::Object&)>& edit) {
    // The edit starts from a full record because set_config refuses one with a key left out, as
    // the missing field cases below show.
    auto value = json::Value::parse(call("get_config", "{}").json).value();
    edit(*value.if_object());
    return call("set_config", R"({"config":)" + value.to_text() + "}");
  }
  std::filesystem::path config_path() const { return core::config::config_file_path(app.env); }
  std::vector<bool> synced_calls() {
    std::scoped_lock lock(mu);
    return synced;
  }

  std::filesystem::path home;
  state::StateManager states;
  shell::AppHandle app;
  std::shared_ptr<state::AppState> st;
  core::runtime::Runtime runtime{2, 1};
  // Built in SetUp, once the registry has its commands, which is why it starts out empty.
  std::optional<commands::Dispatcher> dispatcher;
  std::mutex mu;
  std::vector<bool> synced;  // the stored port_mapping each time the mapping step ran
};

// An object here is an ordered list of members, so appending blindly could leave the same key
// twice. A known key is changed in place and keeps its position; an unknown one goes to the end.
void settings_set_member(json::Value::Object& o, const std::string& key, json::Value v) {
  for (auto& m : o) {
    if (m.key == key) {
      m.value = std::move(v);
      return;
    }
  }
  o.push_back({key, std::move(v)});
}

TEST_F(SettingsCommands, AFreshHomeAnswersTheDefaultsInOrderAndLogsNoRecord) {
  // The sink has to exist before get_config runs, or the line it logs would be missed.
  core::log::CaptureSink cap;
  // A password with an unmistakable text, expected in the answer to the page and searched for in
  // the log.
  st->settings->with([](Config& c) { c.connect_password = "perm-secret-1"; });
  const auto a = call("get_config", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  auto value = json::Value::parse(a.json).value();
  std::vector<std::string> keys;
  for (const auto& m : *value.if_object()) keys.push_back(m.key);
  const std::vector<std::string> expected{
      "relay",           "relay_keys",     "use_local_relay",   "network_mode",    "device_name",
      "language",        "unattended_access", "connect_password", "transmit_audio", "mute_host_audio",
      "audio_input",     "node_port",      "avatar_mode",       "native_video",    "audio_layout",
      "ui_hardware_accel", "request_admin", "virtual_display",   "record_incoming", "allow_terminal",
      "guest_terminal",  "alert_notifications", "port_mapping"};
  EXPECT_EQ(keys, expected);
  // The expected text is built separately: the defaults, the same password, then the relay
  // normalized. The comparison is of the whole text, so the order of keys and the spacing count
  // too.
  Config defaults = Config::default_config();
  defaults.connect_password = "perm-secret-1";
  core::config::normalize_relay(defaults);
  EXPECT_EQ(a.json, defaults.to_compact_text());
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "kestrune_app::commands", commands::kGetConfigLog));
  EXPECT_EQ(cap.dump().find("perm-secret-1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(config_path())) << "reading stores nothing";
}

TEST_F(SettingsCommands, ASaveStoresTheRecordKeepsTheRelayAndRunsTheMappingStepOnce) {
  // The stored relay and keys differ from what the page sends below, so the checks can tell which
  // side won.
  st->settings->with([](Config& c) {
    c.relay = "relay.example.test";
    c.relay_keys = {{"relay.example.test", "k1"}};
  });
  // Five edits with different fates: relay and relay_keys are ignored, device_name is stored with
  // its outer spaces, port_mapping is stored, and the key that is not a setting is dropped.
  const auto a = set_with([](json::Value::Object& o) {
    settings_set_member(o, "relay", json::Value("evil.example.test"));
    settings_set_member(o, "relay_keys", json::Value::parse(R"({"evil.example.test":"k2"})").value());
    settings_set_member(o, "device_name", json::Value(" Desk "));
    settings_set_member(o, "port_mapping", json::Value(false));
    settings_set_member(o, "page_only_key", json::Value(1));
  });
  ASSERT_TRUE(a.ok) << a.json;
  // A successful save answers JSON null, while a failed one answers a string.
  EXPECT_EQ(a.json, "null");
  const Config now = st->settings->get();
  EXPECT_EQ(now.relay, "relay.example.test");
  EXPECT_EQ(now.relay_keys, (std::map<std::string, std::string>{{"relay.example.test", "k1"}}));
  EXPECT_EQ(now.device_name, " Desk ");
  EXPECT_FALSE(now.port_mapping);
  // The file must be exactly the pretty text of the record in the cell, so disk and memory agree
  // after a save.
  EXPECT_EQ(testing::slurp(config_path()), now.to_pretty_text());
  EXPECT_EQ(testing::slurp(config_path()).find("page_only_key"), std::string::npos);
  // One entry means the step ran once. Its value is false, the port_mapping just sent, so the
  // record was stored before the step ran.
  EXPECT_EQ(synced_calls(), std::vector<bool>{false});
  // The mask leaves the permission bits, which must be owner read and write only (0600), since the
  // file holds the connect password in plain text.
  EXPECT_EQ(std::filesystem::status(config_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsCommands, AFailedSaveAnswersItsErrorKeepsTheNewValuesAndSkipsTheMappingStep) {
  std::filesystem::create_directories(config_path());  // config.json is a folder
  const auto a = set_with([](json::Value::Object& o) { settings_set_member(o, "node_port", json::Value(4242)); });
  ASSERT_FALSE(a.ok);
  // The error has to be a JSON string with some text in it: not an empty one, and not the null
  // that means success.
  EXPECT_NE(a.json, "\"\"");
  EXPECT_NE(a.json, "null");
  EXPECT_NE(json::Value::parse(a.json).value().if_string(), nullptr) << a.json;
  const auto after = json::Value::parse(call("get_config", "{}").json).value();
  // The new port is in the cell although it never reached the disk: a failed write does not roll
  // the cell back, so the two differ until a later save succeeds.
  EXPECT_EQ(after.find("node_port")->to_text(), "4242");
  // The mapping step depends on the write having worked, not just on the cell having changed.
  EXPECT_TRUE(synced_calls().empty());
  EXPECT_TRUE(std::filesystem::is_directory(config_path()));
}


// Each refused value names its key, and neither the cell nor config.json moves.
TEST_F(SettingsCommands, AWrongValueIsRefusedNamingItsKeyAndNothingIsStored) {
  // A save without edits puts a real config.json in place to compare with. It also accounts for
  // the one mapping step counted after the loop.
  ASSERT_TRUE(set_with([](json::Value::Object&) {}).ok);
  const std::string file_before = testing::slurp(config_path());
  const std::string cell_before = call("get_config", "{}").json;
  // The value is spliced in as JSON, so a string carries its own quotes: "\"80\"" is a string and
  // is refused for its type, while "70000" is a number and is refused for its range, as a u16 ends
  // at 65535.
  struct Case {
    std::string key;
    std::string value;  // JSON text; empty: the key is left out
    std::string detail;  // what follows the key's name
  };
  const std::vector<Case> cases{
      {"node_port", "70000", "invalid value: integer `70000`, expected u16"},
      {"node_port", "-1", "invalid value: integer `-1`, expected u16"},
      {"node_port", "1.5", "invalid type: floating point `1.5`, expected u16"},
      {"node_port", "\"80\"", "invalid type: string \"80\", expected u16"},
      {"network_mode", "\"P2P\"", "unknown variant `P2P`, expected one of `auto`, `p2p-only`, `relay-only`"},
      {"language", "\"de\"", "unknown variant `de`, expected `tr` or `en`"},
      {"audio_layout", "\"mono\"", "unknown variant `mono`, expected one of `stereo`, `surround51`, `surround71`"},
      {"virtual_display", "\"on\"", "unknown variant `on`, expected one of `off`, `always`, `auto`"},
      {"ui_hardware_accel", "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"relay_keys", R"({"a":1})", "invalid type: integer `1`, expected a string"},
      {"device_name", "", ""},
      {"unattended_access", "", ""},
  };
  const std::string prefix = "invalid args `config` for command `set_config`: ";
  for (const auto& c : cases) {
    // Each case parses the same starting record again, so one bad value never carries over into
    // the next case.
    auto value = json::Value::parse(cell_before).value();
    auto& o = *value.if_object();
    if (c.value.empty()) {
      // Leaving the key out is a different error from a wrong value, so the member is erased and
      // not set to null.
      std::erase_if(o, [&](const json::Member& m) { return m.key == c.key; });
    } else {
      settings_set_member(o, c.key, json::Value::parse(c.value).value());
    }
    const auto a = call("set_config", R"({"config":)" + value.to_text() + "}");
    ASSERT_FALSE(a.ok) << c.key << " " << c.value;
    // The text is copied within this statement because if_string points into a parsed value that
    // is gone when the statement ends.
    const std::string text = *json::Value::parse(a.json).value().if_string();
    // For node_port the text goes on with "`node_port`: " and then the detail; for device_name it
    // is "missing field `device_name`" and ends there.
    const std::string named = c.value.empty() ? "missing field `" + c.key + "`" : "`" + c.key + "`: ";
    // rfind with position 0 can match only at the start, so this is a test for the beginning of
    // the text.
    EXPECT_EQ(text.rfind(prefix + named, 0), 0u) << text;
    if (!c.detail.empty()) {
      EXPECT_EQ(text, prefix + named + c.detail);
    }
    if (c.value.empty()) {
      EXPECT_EQ(text, prefix + named);
    } else {
      EXPECT_GT(text.size(), (prefix + named).size()) << text;  // the reader's own description follows
    }
    // Checked after each case, so a stray write is reported with the key that caused it.
    EXPECT_EQ(testing::slurp(config_path()), file_before) << c.key;
    EXPECT_EQ(call("get_config", "{}").json, cell_before) << c.key;
  }
  // The one run comes from the save before the loop; none of the twelve refused records started
  // the step.
  EXPECT_EQ(synced_calls().size(), 1u);

  // The older name of auto still reads.
  ASSERT_TRUE(set_with([](json::Value::Object& o) { settings_set_member(o, "virtual_display", json::Value("off")); }).ok);
  // The value was just stored as off, so finding Auto afterwards can only come from "always"
  // having been read as auto.
  const auto always = set_with([](json::Value::Object& o) {
    settings_set_member(o, "virtual_display", json::Value("always"));
  });
  ASSERT_TRUE(always.ok) << always.json;
  EXPECT_EQ(st->settings->get().virtual_display, core::config::VirtualDisplay::Auto);
}

// A key this version does not know, written by a newer one or by hand, outlives every writer.
TEST_F(SettingsCommands, AnUnknownKeyOfTheFileIsKeptByEverySave) {
  std::filesystem::create_directories(config_path().parent_path());
  Config initial = st->settings->get();
  auto file = json::to_value(initial);
  // The unknown block goes in after relay and relay_keys, in the middle of the known keys, to show
  // that its place in the file does not matter for keeping it.
  file.if_object()->insert(file.if_object()->begin() + 2,
                           {"future_block", json::Value::parse(R"({"inner":{"deep":[1,"two",null]},"b":false})").value()});
  file.if_object()->push_back({"zz_last", json::Value(7)});
  {
    std::ofstream out(config_path(), std::ios::binary);
    out << file.to_text(json::Style::Pretty);
  }
  // After a save the unknown keys follow all known ones, in their old order and with nested values
  // intact. The text begins with the comma that joins it to the last known key and ends with the
  // closing brace of the file.
  const std::string kept_tail = ",\n  \"future_block\": {\n    \"inner\": {\n      \"deep\": [\n        1,\n        \"two\",\n"
                                "        null\n      ]\n    },\n    \"b\": false\n  },\n  \"zz_last\": 7\n}";
  // Builds the expected file from the cell: the pretty text loses its closing brace and the line
  // break before it, then the kept tail is added. The known part is read anew each time, so it
  // follows the change under test.
  auto check = [&](const std::string& after) {
    const std::string text = testing::slurp(config_path());
    const Config now = st->settings->get();
    std::string own = now.to_pretty_text();
    own.pop_back();  // the closing brace
    while (!own.empty() && (own.back() == '\n' || own.back() == ' ')) own.pop_back();
    EXPECT_EQ(text, own + kept_tail) << after;
  };
  ASSERT_TRUE(set_with([](json::Value::Object& o) { settings_set_member(o, "node_port", json::Value(5000)); }).ok);
  check("set_config");
  // Changes the cell alone, so the rename below has a different name to replace and the file has
  // to be written again.
  st->settings->with([](Config& c) { c.device_name = "Old Name"; });
  account::state(app).apply_device_record(app, json::Value::parse(R"({"name":"Renamed Desk"})").value());
  EXPECT_EQ(st->settings->get().device_name, "Renamed Desk");
  check("device rename");
  ASSERT_TRUE(account::set_connect_password(app, "a-longer-secret").ok());
  check("connect password");
  // check compares the file only with the cell, so it would also pass if the password had reached
  // neither; this looks for the value itself.
  EXPECT_NE(testing::slurp(config_path()).find("\"connect_password\": \"a-longer-secret\""), std::string::npos);
}

}  // namespace
}  // namespace kestrune::app
