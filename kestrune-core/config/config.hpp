#pragma once
// The desktop application's settings record, stored as config.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"

namespace kestrune::core::config {

inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 21116;
inline constexpr std::string_view kConfigFileName = "config.json";
// The relay a fresh installation goes online through.
inline constexpr std::string_view kDefaultRelayHost = "relay.kestrune.net";
// Names that count as "no name chosen": the device then shows the machine's host name.
inline constexpr std::string_view kPlaceholderDeviceName = "Kestrune Device";
inline constexpr std::string_view kPlaceholderDeviceNameTr = "Kestrune Cihaz\xC4\xB1";
inline constexpr std::string_view kDefaultAvatarMode = "user";
inline constexpr std::string_view kConfigDescription = "struct Config";
inline constexpr std::string_view kConfigLogTarget = "kestrune_core::config";
inline constexpr std::string_view kBadSuffix = ".bad";
inline constexpr std::string_view kKeptBadFileLog = "config.json was not a JSON object; kept aside";

enum class NetworkMode : std::uint8_t { Auto = 0, P2pOnly = 1, RelayOnly = 2 };
KR_JSON_ENUM(NetworkMode, json::name(NetworkMode::Auto, "auto"), json::name(NetworkMode::P2pOnly, "p2p-only"),
             json::name(NetworkMode::RelayOnly, "relay-only"))

enum class Language : std::uint8_t { Tr = 0, En = 1 };
KR_JSON_ENUM(Language, json::name(Language::Tr, "tr"), json::name(Language::En, "en"))

// "always" is an older name of auto: read, never written.
enum class VirtualDisplay : std::uint8_t { Off = 0, Auto = 1 };
KR_JSON_ENUM(VirtualDisplay, json::name(VirtualDisplay::Off, "off"), json::alias(VirtualDisplay::Auto, "always"),
             json::name(VirtualDisplay::Auto, "auto"))

// The stream request's audio layout: the most channels this host sends.
using service::wire::ChannelLayout;
using service::wire::channel_count;

std::string_view default_avatar_mode();

struct Config {
  std::string relay;
  std::map<std::string, std::string> relay_keys;
  bool use_local_relay = false;
  NetworkMode network_mode = NetworkMode::Auto;
  std::string device_name;
  Language language = Language::En;
  bool unattended_access = false;
  std::string connect_password;
  bool transmit_audio = true;
  bool mute_host_audio = false;
  std::string audio_input;
  std::uint16_t node_port = 0;
  std::string avatar_mode{kDefaultAvatarMode};
  bool native_video = false;
  ChannelLayout audio_layout = ChannelLayout::stereo;
  std::optional<bool> ui_hardware_accel;
  bool request_admin = true;
  VirtualDisplay virtual_display = VirtualDisplay::Auto;
  bool record_incoming = false;
  bool allow_terminal = true;
  bool guest_terminal = false;
  bool alert_notifications = true;
  bool port_mapping = true;

  // The record used when config.json is missing or cannot be read. The device
  // name is the machine's host name when it is not blank.
  static Config default_config();
  static Config default_config(const std::optional<std::string>& host_name);

  // Strict read of config.json's bytes; no byte-order mark is skipped.
  static json::Result<Config> load(std::string_view bytes);
  // From an already parsed value (a command argument); the error is the reader's message.
  static Result<Config, std::string> from_value(const json::Value& value);

  Config clone() const { return *this; }

  // The `relay_keys` entry of a relay text, looked up and stored under the
  // text trimmed and with A to Z lower-cased; set with none removes it.
  std::optional<std::string> relay_key(std::string_view relay_host) const;
  void set_relay_key(std::string_view relay_host, std::optional<std::string> key);

  // The written form of config.json: two-space indent, no final line feed.
  std::string to_pretty_text() const;
  // The settings answer to the user interface: same keys, no white space.
  std::string to_compact_text() const;
  // Written 0600 inside a 0700 folder: the record holds the permanent password.
  // Under the file's lock, the keys this record does not know are kept from
  // the file after its own, in file order. A file that is not a JSON object is
  // first moved to a free "<name>.bad" name; one that cannot be read at all
  // fails the save and stays.
  Result<void, std::error_code> save(const std::filesystem::path& path) const;

  friend bool operator==(const Config&, const Config&) = default;
};

KR_JSON_RECORD(Config, kConfigDescription, json::field("relay", &Config::relay),
               json::field("relay_keys", &Config::relay_keys, json::kDefault),
               json::field("use_local_relay", &Config::use_local_relay, json::kDefault),
               json::field("network_mode", &Config::network_mode), json::field("device_name", &Config::device_name),
               json::field("language", &Config::language),
               json::field("unattended_access", &Config::unattended_access),
               json::field("connect_password", &Config::connect_password, json::kDefault),
               json::field("transmit_audio", &Config::transmit_audio, json::kDefault),
               json::field("mute_host_audio", &Config::mute_host_audio, json::kDefault),
               json::field("audio_input", &Config::audio_input, json::kDefault),
               json::field("node_port", &Config::node_port, json::kDefault),
               json::field("avatar_mode", &Config::avatar_mode, json::kDefault),
               json::field("native_video", &Config::native_video, json::kDefault),
               json::field("audio_layout", &Config::audio_layout, json::kDefault),
               json::field("ui_hardware_accel", &Config::ui_hardware_accel),
               json::field("request_admin", &Config::request_admin, json::kDefault),
               json::field("virtual_display", &Config::virtual_display, json::kDefault),
               json::field("record_incoming", &Config::record_incoming, json::kDefault),
               json::field("allow_terminal", &Config::allow_terminal, json::kDefault),
               json::field("guest_terminal", &Config::guest_terminal, json::kDefault),
               json::field("alert_notifications", &Config::alert_notifications, json::kDefault),
               json::field("port_mapping", &Config::port_mapping, json::kDefault))

// True for the placeholder names that mean "no name chosen".
bool is_default_device_name(std::string_view name);

// The machine's host name, or none when it cannot be read.
std::optional<std::string> machine_host_name();

// The form of a relay text that keys `relay_keys`.
std::string relay_key_name(std::string_view relay_host);

// A relay address split into host and port; both are slices of `text`.
struct HostPort {
  std::string_view host;
  std::string_view port;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
struct SplitAddress {
  std::string_view text;          // the address, trimmed
  std::optional<HostPort> parts;  // none when the address carries no port
  friend bool operator==(const SplitAddress&, const SplitAddress&) = default;
};
SplitAddress split_host_port(std::string_view address);

// "relay" trimmed, and the default relay port dropped: "host:21116" becomes "host".
void normalize_relay(Config& config);

// The settings argument of the user interface: read as a record, with the
// current "relay" and "relay_keys" kept (the argument's values of those two are ignored).
Result<Config, std::string> accept_settings(const Config& current, const json::Value& argument);
// The same for a record already read.
Config accept_settings(const Config& current, Config next);

inline constexpr std::string_view kErrDefaultPasswordShort = "err.defaultPwShort";
inline constexpr std::size_t kMinDefaultPasswordChars = 8;
// Sets the permanent connect password from the account's guest setting:
// trimmed; empty clears it; fewer than 8 characters is refused with the error key.
Result<void, std::string_view> set_default_password(Config& config, std::string_view password);

// What the host takes from config.json, read afresh, each time it starts a stream's audio.
struct HostAudioSettings {
  bool transmit_audio = true;
  bool mute_host_audio = false;
  std::string audio_input;  // trimmed; empty means the platform's default device
  ChannelLayout audio_layout = ChannelLayout::stereo;
};
HostAudioSettings host_audio_settings(const std::filesystem::path& config_path);
// Audio goes out when the request asks for it and either the host allows it or the request is in game mode.
bool host_sends_audio(bool request_transmit, bool request_game_mode, const HostAudioSettings& s);
bool host_mutes_speakers(bool request_mute_host, const HostAudioSettings& s);
// The smaller of the two channel counts.
std::uint32_t host_audio_channels(ChannelLayout requested, const HostAudioSettings& s);

// config.json in the per-user settings folder.
std::filesystem::path config_file_path(const fs::EnvLookup& env = fs::process_env);

// The start-up reads: the file's record, then the relay normalised. Nothing
// is written. A file that is missing, unreadable or not JSON gives the
// default record. Absent keys, and keys whose value cannot be read, keep
// their defaults and the other keys are kept; the names of the keys that
// could not be read go to `fell_back` (in file order) when given.
Config load_config_at_start(const std::filesystem::path& path, std::vector<std::string>* fell_back = nullptr);
Config read_config_early(const fs::EnvLookup& env = fs::process_env);

}  // namespace kestrune::core::config

namespace kestrune::core::json {
template <>
struct Codec<config::Config> : config::ObjectRecord<config::Config> {};
}  // namespace kestrune::core::json
