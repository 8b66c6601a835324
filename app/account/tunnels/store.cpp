/*
 * Keeps the process's one tunnel store, its file and its socket state, and reads tunnel targets
 * from user text. Access runs through with_store, which takes the lock and loads the file on first
 * use; changes to the entries are saved before the lock is released, while changed events are
 * emitted after it. Lookups fetch the signed-in user first, then search the entries under the lock
 * for one that serves that user. Sign-out arrives through the hook set by install, which stops the
 * socket task but keeps the entries.
 */
#include "app/account/tunnels/store.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "app/i18n/tr.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::account::tunnels {

namespace cfg = core::config::tunnels;

// There is no default case, so a compiler can warn about a state added later; a value outside the
// enum reads as "off".
std::string_view socket_state_text(SocketState state) {
  switch (state) {
    case SocketState::Connecting:
      return "connecting";
    case SocketState::Online:
      return "online";
    case SocketState::Off:
      break;
  }
  return "off";
}

namespace detail {

// This mutex is not recursive: a callback given to with_store must not call a function that uses
// with_store itself. save() may be called there because it takes no lock.
std::mutex& lock() {
  // Never destroyed: tasks of the process runtime may take it while static objects go away.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Left undestroyed for the same reason as the mutex. The reference carries no protection of its
// own, so the lock must be held while it is used.
Store& store() {
  static Store* s = new Store();
  return *s;
}

// Needs the lock held. The flag is set even when the read yielded an empty file, so there is no
// second attempt; later outside changes to the file go unseen and the next save overwrites them.
void open(const shell::AppHandle& app, Store& store) {
  if (store.loaded) return;
  TunnelsFile file = read_file(file_path(app));
  store.entries = std::move(file.tunnels);
  store.service = file.service;
  store.loaded = true;
}

}  // namespace detail

TunnelsFile read_file(const std::filesystem::path& path) { return cfg::load_file(path); }

std::filesystem::path file_path(const shell::AppHandle& app) {
  return core::fs::data_file_path(core::fs::config_dir(app.env), cfg::kFileName);
}

// The failure is not reported to the caller, so memory and file can differ until a later save
// succeeds. The write happens under the tunnel lock and holds up other users of the store.
void save(const shell::AppHandle& app, const Store& store) {
  auto written = cfg::save_file(file_path(app), TunnelsFile{store.entries, store.service});
  if (!written.ok()) core::log::warn(kLogTarget, kWriteFailedLog, {{"error", written.error().message()}});
}

namespace {

// The event carries no data, so a listener has to ask for the new state. Call it after with_store
// has returned.
void emit_changed(const shell::AppHandle& app) { emit(app, kTunnelsChangedEvent, core::json::Value(nullptr)); }

// None when no Account is managed or nobody is signed in. Callers fetch it before with_store, so
// the account is not consulted under the tunnel lock.
std::optional<std::string> current_user(const shell::AppHandle& app) {
  if (!app.states || !app.states->try_get<Account>()) return std::nullopt;
  return state(app).user_id();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Sixteen bytes give 32 hex digits plus hyphens before bytes 4, 6, 8 and 10, hence 36 characters.
// Ids are compared with this text exactly, so digit case and hyphen places must not change.
std::string stream_id_text(const std::array<std::uint8_t, 16>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xF]);
  }
  return out;
}

}  // namespace

bool serves(const TunnelEntry& e, std::string_view user) { return e.user.empty() || e.user == user; }

bool any_for_user(const shell::AppHandle& app, std::string_view user_id) {
  return with_store(app, [&](Store& s) {
    return std::any_of(s.entries.begin(), s.entries.end(), [&](const TunnelEntry& e) { return serves(e, user_id); });
  });
}

bool any_for_current_user(const shell::AppHandle& app) {
  const auto user = current_user(app);
  return user && any_for_user(app, *user);
}

bool service_flag(const shell::AppHandle& app) {
  return with_store(app, [](Store& s) { return s.service; });
}

std::string_view socket_state_name(const shell::AppHandle& app) {
  return socket_state_text(with_store(app, [](Store& s) { return s.socket_state; }));
}

void set_socket_state(const shell::AppHandle& app, SocketState state) {
  // std::exchange stores the new state and returns the old one, so setting Online twice emits a
  // single event.
  const bool changed = with_store(app, [&](Store& s) { return std::exchange(s.socket_state, state) != state; });
  if (changed) emit_changed(app);
}

void set_socket_state(const shell::AppHandle& app, SocketState state, const std::atomic<bool>& stopped) {
  const bool changed = with_store(app, [&](Store& s) {
    // A refused write counts as no change, so no event goes out either.
    if (stopped.load()) return false;
    return std::exchange(s.socket_state, state) != state;
  });
  if (changed) emit_changed(app);
}

std::optional<Target> find_target(const shell::AppHandle& app, std::string_view name) {
  const auto user = current_user(app);
  if (!user) return std::nullopt;
  return with_store(app, [&](Store& s) -> std::optional<Target> {
    for (const auto& e : s.entries) {
      if (equal_ignoring_ascii_case(e.id, name) && serves(e, *user)) return e.target;
    }
    return std::nullopt;
  });
}

std::optional<Target> target_for_stream(const shell::AppHandle& app, const std::array<std::uint8_t, 16>& stream) {
  const auto user = current_user(app);
  if (!user) return std::nullopt;
  const std::string id = stream_id_text(stream);
  return with_store(app, [&](Store& s) -> std::optional<Target> {
    for (const auto& e : s.entries) {
      // Unlike find_target this asks for an enabled entry: after disable_local a stream finds no
      // target here, whatever the server believes.
      if (e.id == id && e.enabled && serves(e, *user)) return e.target;
    }
    return std::nullopt;
  });
}

void add_local(const shell::AppHandle& app, std::string_view id, Target target, std::string_view user) {
  with_store(app, [&](Store& s) {
    // An older entry with the same id goes first; the lookups return the first match, so a
    // leftover would hide the new target.
    std::erase_if(s.entries, [&](const TunnelEntry& e) { return e.id == id; });
    s.entries.push_back(TunnelEntry{std::string(id), std::move(target), true, std::string(user)});
    save(app, s);
  });
}

// An existing entry keeps its enabled flag but takes over the given user. A new one starts
// disabled, so editing a tunnel that had no entry here does not make this device serve it.
void upsert_local(const shell::AppHandle& app, std::string_view id, Target target, std::string_view user) {
  with_store(app, [&](Store& s) {
    auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const TunnelEntry& e) { return e.id == id; });
    if (it != s.entries.end()) {
      it->target = std::move(target);
      it->user = std::string(user);
    } else {
      s.entries.push_back(TunnelEntry{std::string(id), std::move(target), false, std::string(user)});
    }
    save(app, s);
  });
}

void remove_local(const shell::AppHandle& app, std::string_view id) {
  with_store(app, [&](Store& s) {
    // The file is written only if an entry was in fact removed.
    if (std::erase_if(s.entries, [&](const TunnelEntry& e) { return e.id == id; }) > 0) save(app, s);
  });
}

void disable_local(const shell::AppHandle& app, std::string_view id) {
  with_store(app, [&](Store& s) {
    auto it = std::find_if(s.entries.begin(), s.entries.end(), [&](const TunnelEntry& e) { return e.id == id; });
    if (it == s.entries.end()) return;
    it->enabled = false;
    save(app, s);
  });
}

void mark_unavailable(const shell::AppHandle& app) {
  // The caller is the socket task itself and ends on its own: forgotten, not stopped.
  with_store(app, [](Store& s) {
    s.unavailable = true;
    s.socket_task.reset();
  });
  // Stays outside the block above, since it takes the same lock again and may emit.
  set_socket_state(app, SocketState::Off);
}

// The entries and the service switch stay, in memory and on disk, for the next sign-in. The task
// is aborted before its handle is dropped, and the unavailable mark is cleared so it does not
// carry over into another session. The event goes out even if the state was already Off.
void clear_on_logout(const shell::AppHandle& app) {
  with_store(app, [](Store& s) {
    if (s.socket_task) s.socket_task->abort();
    s.socket_task.reset();
    s.socket_state = SocketState::Off;
    s.unavailable = false;
  });
  emit_changed(app);
}

namespace {

// Decodes one UTF-8 sequence at `i`; false for a broken one.
bool decode_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  // `i` must lie inside `s`. A continuation byte in lead position gives length 0 and fails, as
  // does a sequence cut off by the end. After false, cp and len hold nothing usable.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  return true;
}

// The Unicode White_Space set, so a no-break space pasted along with the text is trimmed too.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_at(s, start, cp, len) || !is_white_space(cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: step back to each sequence's first byte.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes. With "80" followed by C2 A0, begin moves
    // from 3 to 2, and the pair decodes to U+00A0 and is cut.
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && s.size() - begin < 4) --begin;
    char32_t cp = 0;
    std::size_t len = 0;
    // The decoded sequence must end exactly at the end of the text; otherwise a stray continuation
    // byte after a space would be cut as if it belonged to it.
    if (!decode_at(s, begin, cp, len) || begin + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts one leading plus and leading zeros: "+8080" gives 8080 and "0080" gives 80. Stopping
// above 65535 keeps the next multiplication far below the 32-bit limit. Zero passes here and is
// refused by parse_target.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A colon marks an IPv6 literal, which must parse as a whole; other hosts are limited to ASCII
// letters, digits and three signs. An empty host would pass, so parse_target refuses it
// beforehand.
bool valid_host(const std::string& host) {
  if (host.size() > 253) return false;
  if (host.find(':') != std::string::npos) {
    in6_addr addr{};
    return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

Result<Target, std::string> parse_target(std::string_view text) {
  auto bad = [] { return kestrune::err(i18n::tr_owned(kBadTargetKey)); };
  std::string_view rest = trim_white_space(text);
  bool tls = false;
  if (starts_with_ignoring_case(rest, "https://")) {
    tls = true;
    rest.remove_prefix(8);
  } else if (starts_with_ignoring_case(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return bad();
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();

  const std::uint16_t default_port = tls ? 443 : 80;
  std::string host;
  std::optional<std::uint16_t> port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (after.empty()) {
      port = default_port;
    } else if (after.front() == ':') {
      port = parse_port(after.substr(1));
    } else {
      return bad();
    }
  } else if (std::all_of(authority.begin(), authority.end(), is_digit)) {
    host = "localhost";
    port = parse_port(authority);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits host and port, so "::1:8080" gives ::1 and 8080. A bare "::1" gives
    // the host ":" and fails in valid_host; IPv6 without a port needs brackets.
    host = std::string(authority.substr(0, colon));
    port = parse_port(authority.substr(colon + 1));
  } else {
    host = std::string(authority);
    port = default_port;
  }
  // Catches what the branches let through: a port that did not parse, port 0, and an empty host as
  // in ":80" or "[]".
  if (!port || *port == 0 || host.empty()) return bad();
  std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
  if (!valid_host(host)) return bad();
  return Target{std::move(host), *port, tls};
}

void install(const shell::AppHandle& app) {
  Account& account = state(app);
  // The hooks are read, one is replaced and the set is written back, which keeps the others.
  Hooks hooks = account.hooks();
  hooks.clear_tunnels = [app] { clear_on_logout(app); };
  account.set_hooks(std::move(hooks));
}

// The next with_store reads the file again. The file itself is left alone, and a stored socket
// task is not aborted here.
void forget_for_tests() {
  std::scoped_lock lock(detail::lock());
  detail::store() = Store{};
}

}  // namespace kestrune::app::account::tunnels
