/*
 * Checks the settings record from JSON text to disk and back, and the helpers that work on it.
 * Reading comes in two kinds: a strict load that refuses a text for one bad field, and a read at
 * start that keeps the usable fields and falls back to defaults for the others. Saving merges with
 * the file already there, so it keeps foreign keys and puts a damaged file aside first. Most
 * reading tests extend one minimal valid text, and the saving tests compare against one full
 * sample record. Later tests cover address splitting, relay normalisation, changes from the UI,
 * the default password and host audio.
 */
#include "kestrune-core/config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/config/support.hpp"
#include "platform/files.hpp"

namespace kestrune::core::config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

// Holds just the five keys that a strict load insists on.
constexpr std::string_view kRequired =
    R"({"relay":"r.example:1","network_mode":"p2p-only","device_name":"Desk","language":"tr","unattended_access":true})";

// Reopens the minimal object and adds members before the closing brace: with("\"node_port\":1")
// ends in true,"node_port":1}. The added text must hold at least one member, as a comma is put
// before it. Naming one of the five required keys makes a duplicate, which some tests do on
// purpose.
std::string with(std::string_view extra) {
  std::string s(kRequired);
  s.pop_back();
  s += ",";
  s += extra;
  s += "}";
  return s;
}

// A record with every field away from its default, one relay key.
Config sample() {
  Config c;
  c.relay = "relay.test:21117";
  // The quote inside the key checks escaping in a nested value; device_name does the same at the
  // top level, next to a letter outside ASCII.
  c.relay_keys = {{"relay.test", "K\"1"}};
  c.use_local_relay = true;
  c.network_mode = NetworkMode::RelayOnly;
  c.device_name = "Büro \"PC\"";
  c.language = Language::Tr;
  c.unattended_access = true;
  c.connect_password = "s3cret!!";
  c.transmit_audio = false;
  c.mute_host_audio = true;
  c.audio_input = "Line In";
  c.node_port = 40000;
  c.avatar_mode = "wallpaper";
  c.native_video = true;
  c.audio_layout = ChannelLayout::surround71;
  c.ui_hardware_accel = false;
  c.request_admin = false;
  c.virtual_display = VirtualDisplay::Off;
  c.record_incoming = true;
  c.allow_terminal = false;
  c.guest_terminal = true;
  c.alert_notifications = false;
  c.port_mapping = false;
  return c;
}

// The members stand in the fixed order of the record, and the tests compare this text byte for
// byte, so moving or adding a field changes it.
constexpr std::string_view kSamplePretty = R"({
  "relay": "relay.test:21117",
  "relay_keys": {
    "relay.test": "K\"1"
  },
  "use_local_relay": true,
  "network_mode": "relay-only",
  "device_name": "Büro \"PC\"",
  "language": "tr",
  "unattended_access": true,
  "connect_password": "s3cret!!",
  "transmit_audio": false,
  "mute_host_audio": true,
  "audio_input": "Line In",
  "node_port": 40000,
  "avatar_mode": "wallpaper",
  "native_video": true,
  "audio_layout": "surround71",
  "ui_hardware_accel": false,
  "request_admin": false,
  "virtual_display": "off",
  "record_incoming": true,
  "allow_terminal": false,
  "guest_terminal": true,
  "alert_notifications": false,
  "port_mapping": false
})";

// An empty relay_keys stays on one line as {}, and ui_hardware_accel without a value is written as
// null rather than left out.
constexpr std::string_view kDefaultPretty = R"({
  "relay": "relay.kestrune.net",
  "relay_keys": {},
  "use_local_relay": false,
  "network_mode": "auto",
  "device_name": "Kestrune Device",
  "language": "en",
  "unattended_access": false,
  "connect_password": "",
  "transmit_audio": true,
  "mute_host_audio": false,
  "audio_input": "",
  "node_port": 0,
  "avatar_mode": "user",
  "native_video": false,
  "audio_layout": "stereo",
  "ui_hardware_accel": null,
  "request_admin": true,
  "virtual_display": "auto",
  "record_incoming": false,
  "allow_terminal": true,
  "guest_terminal": false,
  "alert_notifications": true,
  "port_mapping": true
})";

constexpr std::string_view kDefaultCompact =
    R"({"relay":"relay.kestrune.net","relay_keys":{},"use_local_relay":false,"network_mode":"auto",)"
    R"("device_name":"Kestrune Device","language":"en","unattended_access":false,"connect_password":"",)"
    R"("transmit_audio":true,"mute_host_audio":false,"audio_input":"","node_port":0,"avatar_mode":"user",)"
    R"("native_video":false,"audio_layout":"stereo","ui_hardware_accel":null,"request_admin":true,)"
    R"("virtual_display":"auto","record_incoming":false,"allow_terminal":true,"guest_terminal":false,)"
    R"("alert_notifications":true,"port_mapping":true})";

TEST(ConfigWrite, GoldenPrettyAndCompactForms) {
  EXPECT_EQ(sample().to_pretty_text(), kSamplePretty);
  // Without a host name the record takes the placeholder device name, so the golden text does not
  // depend on the machine.
  const Config d = Config::default_config(std::nullopt);
  EXPECT_EQ(d.to_pretty_text(), kDefaultPretty);
  EXPECT_EQ(d.to_compact_text(), kDefaultCompact);
}

TEST(ConfigWrite, SavedFileIsSecretAndReadsBackEqual) {
  TempDir dir;
  // The app folder does not exist yet; the save makes it, and the check further down wants it open
  // to its owner alone.
  const auto path = dir / "app" / std::string(kConfigFileName);
  ASSERT_TRUE(sample().save(path).ok());
  EXPECT_EQ(read_file(path), kSamplePretty);
  auto mode = platform::mode_of(path);
  ASSERT_TRUE(mode.ok());
  // The file can hold the connect password in plain text, so group and others get no rights.
  EXPECT_EQ(*mode & 0777, 0600u);
  auto folder = platform::mode_of(path.parent_path());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder & 0777, 0700u);

  auto back = Config::load(read_file(path));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, sample());
}

// A newer version's keys survive this version's save: its own keys first, in
// order, then the file's others in file order, values as they were.
TEST(ConfigWrite, KeysTheRecordDoesNotKnowAreKeptAfterItsOwn) {
  TempDir dir;
  const auto path = dir / std::string(kConfigFileName);
  // relay and node_port are known keys with old values: the save must replace them and not carry
  // them over as foreign ones. zeta mixes nested kinds to show that its values stay the same while
  // the indentation is made anew.
  write_plain(path, R"({"zeta":{"n":[1,2.5,"x"],"m":{}},"relay":"old","alpha":true,"node_port":1})");
  ASSERT_TRUE(sample().save(path).ok());
  std::string own(kSamplePretty);
  // Cuts the closing newline and brace, so the text ends after the last member's false and the
  // foreign members can be appended to it.
  own.erase(own.find_last_not_of("\n}") + 1);
  EXPECT_EQ(read_file(path), own +
                                 ",\n  \"zeta\": {\n    \"n\": [\n      1,\n      2.5,\n      \"x\"\n    ],\n"
                                 "    \"m\": {}\n  },\n  \"alpha\": true\n}");
  // A second save keeps them again, and reads back as the record.
  ASSERT_TRUE(sample().save(path).ok());
  EXPECT_NE(read_file(path).find("\"alpha\": true"), std::string::npos);
  auto back = Config::load(read_file(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample());
}

// A file that is not an object is kept aside under a free name before the
// save, and an earlier kept file is never replaced.
TEST(ConfigWrite, AFileThatIsNotAnObjectIsKeptAsideUnderAFreeName) {
  TempDir dir;
  const auto path = dir / std::string(kConfigFileName);
  log::CaptureSink cap;
  // One text is cut off in the middle, the other two are valid JSON but not objects; all three are
  // treated as damaged.
  const std::vector<std::string> damaged{"{\"relay\": \"half", "[1,2]", "\"text\""};
  for (const auto& text : damaged) {
    // Each round overwrites the good file left by the round before, so that every save meets a
    // damaged one.
    write_plain(path, text);
    ASSERT_TRUE(sample().save(path).ok()) << text;
    EXPECT_EQ(read_file(path), kSamplePretty);
  }
  // The first kept file takes the plain .bad name, and numbering starts at 2 for the next.
  EXPECT_EQ(read_file(dir / "config.json.bad"), damaged[0]);
  EXPECT_EQ(read_file(dir / "config.json.bad.2"), damaged[1]);
  EXPECT_EQ(read_file(dir / "config.json.bad.3"), damaged[2]);
  EXPECT_EQ(cap.count(log::Level::Warn, kConfigLogTarget, kKeptBadFileLog), 3u);
  // An object, even one with a value of the wrong kind, is not kept aside.
  write_plain(path, R"({"node_port":"eighty"})");
  ASSERT_TRUE(sample().save(path).ok());
  // .bad.4 is the name the next kept file would have taken.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.bad.4"));
}

// What cannot be read at all is left alone, and the save says why.
TEST(ConfigWrite, AnUnreadableFileFailsTheSaveAndStays) {
  TempDir dir;
  const auto path = dir / std::string(kConfigFileName);
  // A folder in place of the file cannot be read as one even by a privileged user, whom a file
  // without read rights would not stop.
  std::filesystem::create_directories(path);
  auto r = sample().save(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), make_error_code(StoredFileError::NotRegularFile));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.bad"));
}

TEST(ConfigRead, RequiredKeysOnlyTakeTheAbsentValues) {
  auto c = Config::load(kRequired);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // The expected record starts from the defaults and changes just the five given keys, so any
  // other field that does not take its default shows up.
  Config expected = Config::default_config(std::nullopt);
  expected.relay = "r.example:1";
  expected.network_mode = NetworkMode::P2pOnly;
  expected.device_name = "Desk";
  expected.language = Language::Tr;
  expected.unattended_access = true;
  EXPECT_EQ(*c, expected);
}

TEST(ConfigRead, EmptyObjectNamesRelayFirst) {
  auto c = Config::load("{}");
  ASSERT_FALSE(c.ok());
  // With everything missing, the error names the first field of the record.
  EXPECT_EQ(c.error().message, std::string(json::msg::kMissingField) + "`relay`");
  // Here device_name alone is missing, though keys that come after it in the record are present.
  auto later = Config::load(R"({"relay":"x","network_mode":"auto","language":"en","unattended_access":false})");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, std::string(json::msg::kMissingField) + "`device_name`");
}

TEST(ConfigRead, RejectedTexts) {
  // A byte order mark before the object is refused, not skipped.
  const std::string bom = "\xEF\xBB\xBF" + std::string(kRequired);
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte, so the text is not valid
  // UTF-8.
  const std::string bad_utf8 = with("\"audio_input\":\"\xC3\x28\"");
  // The record is the first level: 127 more fit, 128 do not.
  const std::string deep = with("\"extra\":" + std::string(128, '[') + std::string(128, ']'));
  // Numbers are not converted: 8080.0, 8e3 and "8080" all fail for the port, as do 1 and "true"
  // for a flag. Variant names are matched with their case, so "Auto" is unknown. The row with
  // "dup" fails because relay is already in the minimal text.
  const std::string cases[] = {
      "",
      bom,
      "// note\n" + std::string(kRequired),
      std::string(kRequired) + " x",
      std::string(kRequired) + "{}",
      "[]",
      "null",
      bad_utf8,
      deep,
      with(R"("node_port":65536)"),
      with(R"("node_port":-1)"),
      with(R"("node_port":8080.0)"),
      with(R"("node_port":8e3)"),
      with(R"("node_port":"8080")"),
      with(R"("virtual_display":"Auto")"),
      with(R"("connect_password":null)"),
      with(R"("transmit_audio":1)"),
      with(R"("transmit_audio":"true")"),
      with(R"("relay_keys":{"a":1})"),
      with(R"("relay_keys":[])"),
      with(R"("audio_layout":"mono")"),
      with(R"("relay":"dup")"),
      with(R"("ui_hardware_accel":0)"),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(Config::load(text).ok()) << text;
  }
}

TEST(ConfigRead, ErrorTexts) {
  // 65536 is one more than 16 bits can hold, and the message has to name that type.
  auto port = Config::load(with(R"("node_port":65536)"));
  ASSERT_FALSE(port.ok());
  EXPECT_NE(port.error().message.find("u16"), std::string::npos) << port.error().message;
  auto dup = Config::load(with(R"("language":"en")"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, std::string(json::msg::kDuplicateField) + "`language`");
  auto vd = Config::load(with(R"("virtual_display":"on")"));
  ASSERT_FALSE(vd.ok());
  // The member that failed is named first.
  EXPECT_EQ(vd.error().message,
            "`virtual_display`: " + std::string(json::msg::kUnknownVariant) + "`on`, expected one of `off`, `always`, `auto`");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(port.error().message.rfind("`node_port`: ", 0), 0u) << port.error().message;
}

TEST(ConfigRead, AcceptedValues) {
  // relay_keys is a map, and there a repeated key is fine and the last value wins, unlike a
  // repeated field of the record.
  auto c = Config::load(with(
      R"("node_port":65535,"virtual_display":"always","audio_layout":"surround51","ui_hardware_accel":null,)"
      R"("relay_keys":{"a":"1","a":"2"},"extra":{"deep":[1,2,{"x":null}]},"avatar_mode":"anonymous")"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->node_port, 65535);
  // "always" is accepted on reading but held as Auto, so the next write gives "auto" and the old
  // word is gone from the file.
  EXPECT_EQ(c->virtual_display, VirtualDisplay::Auto);
  EXPECT_EQ(channel_count(c->audio_layout), 6u);
  EXPECT_FALSE(c->ui_hardware_accel.has_value());
  EXPECT_EQ(c->relay_keys.at("a"), "2");
  const std::string out = c->to_compact_text();
  EXPECT_NE(out.find(R"("virtual_display":"auto")"), std::string::npos);
  EXPECT_NE(out.find(R"("audio_layout":"surround51")"), std::string::npos);
  EXPECT_NE(out.find(R"("ui_hardware_accel":null)"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);  // unknown keys are not kept
  EXPECT_EQ(out.find("always"), std::string::npos);
}

TEST(ConfigFromValue, LaterDuplicateWinsAndErrorTexts) {
  // The strict load refuses a repeated field, but on the way through a parsed value the later one
  // counts.
  auto v = json::Value::parse(with(R"("device_name":"Second")"));
  ASSERT_TRUE(v.ok());
  auto c = Config::from_value(*v);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->device_name, "Second");

  auto arr = Config::from_value(json::Value::array());
  ASSERT_FALSE(arr.ok());
  // Errors on this route are plain strings, not objects with a message member.
  EXPECT_EQ(arr.error(), std::string(json::msg::kInvalidType) + "sequence, expected struct Config");

  // The language is a number here, and the error must say that a string or a map was wanted.
  auto bad_enum = json::Value::parse(
      R"({"relay":"x","network_mode":"auto","device_name":"d","language":5,"unattended_access":false})");
  ASSERT_TRUE(bad_enum.ok());
  auto e = Config::from_value(*bad_enum);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find(json::msg::kStringOrMap), std::string::npos) << e.error();
}

TEST(ConfigDefault, DeviceNameFromHostName) {
  EXPECT_EQ(Config::default_config(std::string("box-1")).device_name, "box-1");
  // A host name of nothing but whitespace is as good as none.
  EXPECT_EQ(Config::default_config(std::string(" \t")).device_name, kPlaceholderDeviceName);
  EXPECT_EQ(Config::default_config(std::string("")).device_name, kPlaceholderDeviceName);
  EXPECT_EQ(Config::default_config(std::nullopt).device_name, kPlaceholderDeviceName);
  // Both placeholder names count as default, and the comparison respects case, so a lower-case
  // spelling counts as a name of its own.
  EXPECT_TRUE(is_default_device_name(kPlaceholderDeviceName));
  EXPECT_TRUE(is_default_device_name(kPlaceholderDeviceNameTr));
  EXPECT_FALSE(is_default_device_name("kestrune device"));
  EXPECT_EQ(default_avatar_mode(), "user");
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    std::string_view text;
    std::optional<HostPort> parts;
  };
  // The text comes back trimmed whether or not it splits, and the trim also covers U+3000 and
  // U+00A0. Brackets stay part of the host. Without brackets, more than one colon means no split,
  // since the last group of an IPv6 address could not be told from a port. A colon with nothing
  // after it gives an empty port, not a missing one.
  const Case cases[] = {
      {"relay.test:21117", "relay.test:21117", HostPort{"relay.test", "21117"}},
      {"[::1]:5000", "[::1]:5000", HostPort{"[::1]", "5000"}},
      {"[::1]:", "[::1]:", HostPort{"[::1]", ""}},
      {"[::1]", "[::1]", std::nullopt},
      {"[::1]x5", "[::1]x5", std::nullopt},
      {"[::1", "[::1", std::nullopt},
      {"fe80::1", "fe80::1", std::nullopt},
      {"2001:db8::1:80", "2001:db8::1:80", std::nullopt},
      {"  host:1 \n", "host:1", HostPort{"host", "1"}},
      {"host:", "host:", HostPort{"host", ""}},
      {":80", ":80", HostPort{"", "80"}},
      {"host", "host", std::nullopt},
      {"\xE3\x80\x80host:7\xC2\xA0", "host:7", HostPort{"host", "7"}},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const SplitAddress s = split_host_port(c.in);
    EXPECT_EQ(s.text, c.text) << c.in;
    EXPECT_EQ(s.parts, c.parts) << c.in;
  }
}

TEST(NormalizeRelay, Table) {
  // The port is dropped only when it is spelled exactly 21116 after a host that is not empty;
  // 021116 and +21116 stay, so the comparison is by text and not by number. Surrounding whitespace
  // goes even where the port stays. An unbracketed ::1:21116 does not split and is left as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  relay.test:21116  ", "relay.test"},
      {"relay.test:021116", "relay.test:021116"},
      {"relay.test:21117", "relay.test:21117"},
      {"[::1]:21116", "[::1]"},
      {"::1:21116", "::1:21116"},
      {":21116", ":21116"},
      {" relay.test ", "relay.test"},
      {"relay.test:", "relay.test:"},
      {"relay.test:+21116", "relay.test:+21116"},
      {" host:021116 ", "host:021116"},
      {"host:-21116", "host:-21116"},
      {"host:21116 x", "host:21116 x"},
      {"[::1]:21117", "[::1]:21117"},
      {"[fe80::1]:21116", "[fe80::1]"},
  };
  for (const auto& [in, out] : cases) {
    Config c;
    c.relay = std::string(in);
    normalize_relay(c);
    EXPECT_EQ(c.relay, out) << in;
  }
}

TEST(ConfigStartUp, FallsBackSilentlyAndNeverWrites) {
  TempDir dir;
  const auto path = dir / "config.json";
  // Missing file.
  Config missing = load_config_at_start(path);
  EXPECT_EQ(missing.relay, kDefaultRelayHost);
  EXPECT_TRUE(missing.request_admin);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Damaged file: default record, the file left as it was.
  write_plain(path, "{\"relay\":");
  Config damaged = load_config_at_start(path);
  EXPECT_EQ(damaged.relay, kDefaultRelayHost);
  EXPECT_EQ(read_file(path), "{\"relay\":");

  // A good file, normalised.
  write_plain(path, R"({"relay":" r.test:21116 ","network_mode":"auto","device_name":"d","language":"en",)"
                    R"("unattended_access":false,"request_admin":false})");
  Config good = load_config_at_start(path);
  // The read at start also normalises, so both the spaces and the default port are gone.
  EXPECT_EQ(good.relay, "r.test");
  EXPECT_FALSE(good.request_admin);
}

TEST(ConfigStartUp, EveryUnusableFileGivesTheDefaultsAndStaysAsItWas) {
  TempDir dir;
  const auto path = dir / "config.json";
  const Config defaults = Config::default_config();
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nothing: no file
    std::string relay;
    bool request_admin;
  };
  // In the row with invalid UTF-8, request_admin is false in the text but true is expected: a text
  // that does not parse gives up none of its fields, not even readable ones.
  const Case cases[] = {
      {"no file", std::nullopt, defaults.relay, true},
      {"empty object", std::string("{}"), defaults.relay, true},
      {"syntax error", std::string("{\"relay\": oops}"), defaults.relay, true},
      {"invalid UTF-8", with("\"device_name\":\"\xC3\x28\",\"request_admin\":false"), defaults.relay, true},
      {"relay with the default port", std::string(R"({"relay":" r:21116 ","network_mode":"auto","device_name":"d","language":"en",)"
                   R"("unattended_access":false,"request_admin":false})"), "r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file first keeps a row from seeing what the row before it wrote.
    std::filesystem::remove(path);
    if (c.bytes) write_plain(path, *c.bytes);
    const Config got = load_config_at_start(path);
    EXPECT_EQ(got.relay, c.relay);
    EXPECT_EQ(got.request_admin, c.request_admin);
    // The default relay marks the rows that must fall back as a whole; the last row ends with
    // relay r and skips the full comparison.
    if (c.relay == defaults.relay) {
      EXPECT_EQ(got, defaults);
    }
    if (c.bytes) {
      EXPECT_EQ(read_file(path), *c.bytes);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(ConfigStartUp, AFieldThatCannotBeReadKeepsItsDefaultAndIsNamed) {
  TempDir dir;
  const auto path = dir / "config.json";
  const Config defaults = Config::default_config();
  struct Case {
    const char* what;
    std::string bytes;
    // The names the read must report, in order; absent keys and unknown keys do not belong here.
    std::vector<std::string> fell_back;
    // Some of the checks capture defaults by reference, which a plain function pointer could not
    // hold.
    std::function<void(const Config&)> check;
  };
  // The strict load would refuse each of these texts, yet the read at start takes over what it
  // can. A port of 70000 is above 65535 and so falls back to 0, while the relay beside it is kept.
  const std::vector<Case> cases{
      {"one value of the wrong type", with(R"("node_port":"x","request_admin":false)"), {"node_port"},
       [](const Config& c) {
         EXPECT_EQ(c.node_port, 0);
         EXPECT_FALSE(c.request_admin);
         EXPECT_EQ(c.device_name, "Desk");
         EXPECT_EQ(c.language, Language::Tr);
       }},
      {"a port out of range and an unknown mode", with(R"("node_port":70000,"avatar_mode":"user","virtual_display":"sometimes")"),
       {"node_port", "virtual_display"},
       [&](const Config& c) {
         EXPECT_EQ(c.node_port, 0);
         EXPECT_EQ(c.virtual_display, defaults.virtual_display);
         EXPECT_EQ(c.relay, "r.example:1");
       }},
      {"a required key of the wrong type", R"({"relay":7,"request_admin":false,"mute_host_audio":true})", {"relay"},
       [&](const Config& c) {
         EXPECT_EQ(c.relay, defaults.relay);
         EXPECT_FALSE(c.request_admin);
         EXPECT_TRUE(c.mute_host_audio);
       }},
      // Absent keys take their defaults without a word; unknown keys are passed over.
      {"keys left out", R"({"request_admin":false,"later_key":[1]})", {},
       [&](const Config& c) {
         EXPECT_FALSE(c.request_admin);
         EXPECT_EQ(c.device_name, defaults.device_name);
       }},
      {"a password that is not a text", with(R"("connect_password":12345678)"), {"connect_password"},
       [](const Config& c) { EXPECT_EQ(c.connect_password, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_plain(path, c.bytes);
    // A new list for each row, so names from an earlier row cannot mix in.
    std::vector<std::string> fell_back;
    const Config got = load_config_at_start(path, &fell_back);
    EXPECT_EQ(fell_back, c.fell_back);
    c.check(got);
    EXPECT_EQ(read_file(path), c.bytes);
    // Without the list the same record comes back.
    EXPECT_EQ(load_config_at_start(path), got);
  }
}

TEST(ConfigStartUp, EarlyReadFindsTheSettingsFolder) {
  TempDir dir;
  // This lookup knows a single variable and points it at the temporary folder, so the real
  // environment of the machine has no influence.
  const fs::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == fs::kHomeRootEnv) return dir.path().string();
    return std::nullopt;
  };
  // The early read below gets the same lookup and no path, so it must arrive at this file by
  // itself.
  const auto path = config_file_path(env);
  EXPECT_EQ(path.filename(), kConfigFileName);
  Config c = Config::default_config(std::nullopt);
  c.request_admin = false;
  c.relay = "relay.test:21116";
  ASSERT_TRUE(c.save(path).ok());
  Config early = read_config_early(env);
  EXPECT_FALSE(early.request_admin);
  // The relay was set with the default port and comes back without it, so the early read
  // normalises like the read at start.
  EXPECT_EQ(early.relay, "relay.test");
}

}  // namespace
}  // namespace kestrune::core::config

namespace kestrune::core::config {
namespace {

TEST(ConfigSettingsChanges, UiArgumentKeepsRelayAndRelayKeys) {
  Config current = Config::default_config(std::nullopt);
  // The argument below carries its own relay and relay_keys. Both must be ignored in favour of the
  // current ones, while the other fields are taken from it.
  current.relay = "mine:1";
  current.relay_keys = {{"mine", "k"}};
  auto arg = json::Value::parse(
      R"({"relay":"theirs","relay_keys":{"x":"y"},"network_mode":"relay-only","device_name":"New",)"
      R"("language":"en","unattended_access":false,"port_mapping":false})");
  ASSERT_TRUE(arg.ok());
  auto next = accept_settings(current, *arg);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->relay, "mine:1");
  EXPECT_EQ(next->relay_keys, current.relay_keys);
  EXPECT_EQ(next->device_name, "New");
  EXPECT_EQ(next->network_mode, NetworkMode::RelayOnly);
  EXPECT_FALSE(next->port_mapping);
  // An argument that is not an object is an error and yields no record.
  EXPECT_FALSE(accept_settings(current, json::Value("x")).ok());
}

TEST(ConfigSettingsChanges, DefaultPassword) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view stored;
  };
  // The password is trimmed first, and an empty result clears the stored one. Otherwise it needs
  // at least 8 characters, counted as characters and not bytes: the last row has 7 in 14 bytes and
  // is refused.
  const Case cases[] = {
      {"  hunter22  ", true, "hunter22"},
      {"   ", true, ""},
      {"", true, ""},
      {"short7!", false, "before"},
      {" \xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC ", true,
       "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC"},  // 8 characters in 16 bytes
      {"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC", false, "before"},
  };
  for (const auto& c : cases) {
    Config cfg;
    // A known old value shows that a refused password leaves the stored one in place.
    cfg.connect_password = "before";
    auto r = set_default_password(cfg, c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), kErrDefaultPasswordShort);
    }
    EXPECT_EQ(cfg.connect_password, c.stored) << c.in;
  }
}

TEST(ConfigHostAudio, ReadAfreshAndCombined) {
  TempDir dir;
  const auto path = dir / "config.json";
  HostAudioSettings d = host_audio_settings(path);  // no file: the defaults
  EXPECT_TRUE(d.transmit_audio);
  EXPECT_EQ(d.audio_layout, ChannelLayout::stereo);

  write_plain(path, with(R"("transmit_audio":false,"mute_host_audio":true,"audio_input":"  Mic  ",)"
                         R"("audio_layout":"surround51")"));
  // The same path gave the defaults before the file existed, so this result shows that the file is
  // read on each call and not remembered.
  const HostAudioSettings s = host_audio_settings(path);
  EXPECT_EQ(s.audio_input, "Mic");
  // In these four cases audio is sent when the first flag is set and either the second flag or the
  // transmit setting is too. The second flag overrides a setting that is off, but not a first flag
  // that is off.
  EXPECT_FALSE(host_sends_audio(true, false, s));
  EXPECT_TRUE(host_sends_audio(true, true, s));
  EXPECT_FALSE(host_sends_audio(false, true, s));
  EXPECT_TRUE(host_sends_audio(true, false, d));
  // Either the flag or the setting is enough to mute.
  EXPECT_TRUE(host_mutes_speakers(false, s));
  EXPECT_TRUE(host_mutes_speakers(true, d));
  EXPECT_FALSE(host_mutes_speakers(false, d));
  // The smaller side decides: a wish for surround71 is held to the 6 channels of the surround51
  // setting, and stereo stays at 2.
  EXPECT_EQ(host_audio_channels(ChannelLayout::surround71, s), 6u);
  EXPECT_EQ(host_audio_channels(ChannelLayout::stereo, s), 2u);
}

}  // namespace
}  // namespace kestrune::core::config
