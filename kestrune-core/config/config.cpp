/*
 * Builds, reads, saves and adjusts the settings record. A start-up read tries the strict reader
 * first, falls back to a read member by member, and then normalises the relay. Saving works under
 * the file's lock and merges the record with what the file already holds. The host audio functions
 * read the file afresh and combine its settings with what a stream request asks for.
 */
#include "kestrune-core/config/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "kestrune-core/fs/file_lock.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/files.hpp"

namespace kestrune::core::config {

namespace {
// Where Linux publishes the host name; readable without any system header.
constexpr const char* kHostNameFile = "/proc/sys/kernel/hostname";
}  // namespace

std::string_view default_avatar_mode() { return kDefaultAvatarMode; }

Config Config::default_config() { return default_config(machine_host_name()); }

Config Config::default_config(const std::optional<std::string>& host_name) {
  Config c;
  c.relay = std::string(kDefaultRelayHost);
  c.network_mode = NetworkMode::Auto;
  c.language = Language::En;
  c.unattended_access = false;
  // Trimming serves only the blank test; a name with spaces around it is stored as it came.
  if (host_name && !text::trim(*host_name).empty()) {
    c.device_name = *host_name;
  } else {
    c.device_name = std::string(kPlaceholderDeviceName);
  }
  return c;
}

// One value that does not read fails the whole record; load_config_at_start is the forgiving way
// in.
json::Result<Config> Config::load(std::string_view bytes) { return json::from_text<Config>(bytes); }

Result<Config, std::string> Config::from_value(const json::Value& value) {
  auto r = json::from_value<Config>(value);
  if (!r.ok()) return err(std::move(r).error().message);
  return std::move(r).value();
}

std::string Config::to_pretty_text() const { return json::to_text(*this, json::Style::Pretty); }

std::string Config::to_compact_text() const { return json::to_text(*this, json::Style::Compact); }

namespace {

// Moves `path` to the first of "<name>.bad", "<name>.bad.2", ... that is free;
// link then unlink, so an earlier kept file is never replaced.
Result<std::filesystem::path, std::error_code> keep_aside(const std::filesystem::path& path) {
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path to = path;
    to += std::string(kBadSuffix) + (n == 1 ? std::string() : "." + std::to_string(n));
    // link fails with EEXIST when the target exists, where rename would replace it, so the next
    // number is tried. After ".bad.999" the search ends with file_exists.
    if (::link(path.c_str(), to.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) return err(std::error_code(errno, std::generic_category()));
      return to;
    }
    // Any other error would not change with another number, so it ends the search.
    if (errno != EEXIST) return err(std::error_code(errno, std::generic_category()));
  }
  return err(std::make_error_code(std::errc::file_exists));
}

}  // namespace

Result<void, std::error_code> Config::save(const std::filesystem::path& path) const {
  // Made private before the lock file goes in, which would make it open.
  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path(), 0700); !made) return err(made.error());
  }
  // Held in a local until the return, so that reading the old file, merging and writing are one
  // step for all savers using this lock. Without it, a key added by another saver in between could
  // be lost.
  auto lock = fs::FileLock::acquire(path);
  if (!lock) return err(lock.error());
  json::Value out = json::to_value(*this);
  auto bytes = read_file_bytes(path);
  // A missing file is just a first save. Any other read error stops here, because writing would
  // discard keys that could not be seen.
  if (!bytes.ok() && !is_missing_file(bytes.error())) return err(bytes.error());
  if (bytes.ok()) {
    auto file = json::Value::parse(*bytes);
    if (file.ok() && file->is_object()) {
      // A newer version's keys, or the user's own, outlive this version's saves.
      for (auto& m : *file->if_object()) {
        // Declared keys are already in out with this record's values; copying them too would write
        // them twice.
        if (!json::RecordCodec<Config>::declares(m.key)) out.if_object()->push_back(std::move(m));
      }
    } else {
      // Moved before the write, so a failure here leaves the old content in place.
      auto kept = keep_aside(path);
      if (!kept) return err(kept.error());
      log::warn(kConfigLogTarget, kKeptBadFileLog, {{"path", path.string()}, {"kept", kept->string()}});
    }
  }
  return write_text_file(path, out.to_text(json::Style::Pretty), /*secret=*/true);
}

bool is_default_device_name(std::string_view name) {
  return name == kPlaceholderDeviceName || name == kPlaceholderDeviceNameTr;
}

std::optional<std::string> machine_host_name() {
  std::ifstream in(kHostNameFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string name;
  std::getline(in, name);
  // An empty file sets both the fail and the end-of-file flag and gives an empty name, which
  // default_config then replaces with the placeholder. Only a failure short of the end gives none.
  if (!in && !in.eof()) return std::nullopt;
  return name;
}

SplitAddress split_host_port(std::string_view address) {
  const std::string_view t = text::trim(address);
  SplitAddress out{t, std::nullopt};
  // Brackets stay part of the host: "[::1]:80" gives "[::1]" and "80". A missing closing bracket,
  // or no colon right after it, leaves parts empty.
  if (!t.empty() && t.front() == '[') {
    const auto close = t.find(']', 1);
    if (close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == ':') {
      out.parts = HostPort{t.substr(0, close + 1), t.substr(close + 2)};
    }
    return out;
  }
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return out;
  const std::string_view host = t.substr(0, colon);
  // More than one colon without brackets: an IPv6 address alone.
  if (host.find(':') != std::string_view::npos) return out;
  // The port is not checked: "host:" gives an empty port and "host:abc" gives "abc".
  out.parts = HostPort{host, t.substr(colon + 1)};
  return out;
}

std::string relay_key_name(std::string_view relay_host) {
  // A port stays in the name, so "host:5000" and "host" are different keys.
  std::string out(text::trim(relay_host));
  // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 characters stay intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> Config::relay_key(std::string_view relay_host) const {
  auto it = relay_keys.find(relay_key_name(relay_host));
  if (it == relay_keys.end()) return std::nullopt;
  return it->second;
}

void Config::set_relay_key(std::string_view relay_host, std::optional<std::string> key) {
  std::string name = relay_key_name(relay_host);
  if (key) {
    relay_keys.insert_or_assign(std::move(name), std::move(*key));
  } else {
    relay_keys.erase(name);
  }
}

void normalize_relay(Config& config) {
  const SplitAddress split = split_host_port(config.relay);
  // Exactly the digits of the default port: a leading zero or any other port stays.
  constexpr std::string_view kDefaultPortText = "21116";
  // Changing DEFAULT_RELAY_PORT stops the build here, because the text above has to change with
  // it.
  static_assert(DEFAULT_RELAY_PORT == 21116);
  std::string normalized;
  // " host:21116 " becomes "host", while "host:021116" and "host:5000" are only trimmed. ":21116"
  // keeps its text, as dropping the port would leave nothing.
  if (split.parts && !split.parts->host.empty() && split.parts->port == kDefaultPortText) {
    normalized = std::string(split.parts->host);
  } else {
    normalized = std::string(split.text);
  }
  if (normalized != config.relay) config.relay = std::move(normalized);
}

Result<Config, std::string> accept_settings(const Config& current, const json::Value& argument) {
  // The read comes before the current relay values are put back, so an argument whose relay does
  // not read is still refused.
  auto next = Config::from_value(argument);
  if (!next.ok()) return next;
  return accept_settings(current, std::move(next).value());
}

Config accept_settings(const Config& current, Config next) {
  next.relay = current.relay;
  next.relay_keys = current.relay_keys;
  return next;
}

Result<void, std::string_view> set_default_password(Config& config, std::string_view password) {
  const std::string_view trimmed = text::trim(password);
  // Measured after the trim: "  abc1234  " counts 7 and is refused, leaving the config unchanged.
  if (!trimmed.empty() && text::scalar_count(trimmed) < kMinDefaultPasswordChars) {
    return err(kErrDefaultPasswordShort);
  }
  config.connect_password = std::string(trimmed);
  return {};
}

HostAudioSettings host_audio_settings(const std::filesystem::path& config_path) {
  // A file that cannot be read gives the defaults here too: audio sent, speakers not muted,
  // stereo.
  const Config c = load_config_at_start(config_path);
  return HostAudioSettings{c.transmit_audio, c.mute_host_audio, std::string(text::trim(c.audio_input)),
                           c.audio_layout};
}

bool host_sends_audio(bool request_transmit, bool request_game_mode, const HostAudioSettings& s) {
  return request_transmit && (s.transmit_audio || request_game_mode);
}

bool host_mutes_speakers(bool request_mute_host, const HostAudioSettings& s) {
  // Either side can mute, and neither can undo the other's choice.
  return request_mute_host || s.mute_host_audio;
}

std::uint32_t host_audio_channels(ChannelLayout requested, const HostAudioSettings& s) {
  return std::min(channel_count(requested), channel_count(s.audio_layout));
}

std::filesystem::path config_file_path(const fs::EnvLookup& env) { return stored_file_path(kConfigFileName, env); }

namespace {

// Each member over the default record on its own: one that does not read
// keeps the default, the others are kept.
Config read_fields(std::string_view bytes, std::vector<std::string>* fell_back) {
  auto parsed = json::Value::parse(bytes);
  if (!parsed.ok() || !parsed->is_object()) return Config::default_config();
  // Starts from the complete default record, so that a trial can fail only because of the member
  // just put in.
  auto base = json::Value::parse(Config::default_config().to_compact_text());
  if (!base.ok()) return Config::default_config();
  json::Value merged = std::move(base).value();
  for (const auto& member : *parsed->if_object()) {
    // Built on what was accepted so far and thrown away on failure. With
    // {"node_port":"x","language":"tr"}, node_port is reported and stays 0, and the language still
    // becomes Tr.
    json::Value trial = merged;
    trial.set(member.key, member.value);
    if (!Config::from_value(trial).ok()) {
      if (fell_back) fell_back->push_back(member.key);
      continue;
    }
    merged = std::move(trial);
  }
  auto c = Config::from_value(merged);
  return c.ok() ? std::move(c).value() : Config::default_config();
}

}  // namespace

Config load_config_at_start(const std::filesystem::path& path, std::vector<std::string>* fell_back) {
  Config c = [&] {
    auto bytes = read_file_bytes(path);
    if (!bytes.ok()) return Config::default_config();
    auto parsed = Config::load(*bytes);
    if (parsed.ok()) return std::move(parsed).value();
    // Reached only when the strict read fails, as it repeats a full read for each member. Bytes
    // that are not a JSON object add nothing to fell_back, so an empty list does not prove that
    // the file was used.
    return read_fields(*bytes, fell_back);
  }();
  // Runs on every path, defaults included, so callers see the relay in one form; the file keeps
  // its own text until a save.
  normalize_relay(c);
  return c;
}

Config read_config_early(const fs::EnvLookup& env) { return load_config_at_start(config_file_path(env)); }

}  // namespace kestrune::core::config
