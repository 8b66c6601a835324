#include "tools/account_standin/script.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/bytes.hpp"
#include "kestrune-proto/tunnel/frame.hpp"
#include "kestrune-core/json/value.hpp"
#include "tools/script_lines/script_lines.hpp"

namespace kestrune::tools::account_standin {
namespace {

using script_lines::parse_bool;
using script_lines::parse_uint;
using script_lines::split_word;
using script_lines::trim;

// Used in both directions: tls_mode_name indexes it by enumerator and parse_tls_mode casts an
// index back, so the order must be that of TlsMode.
constexpr std::array<std::string_view, 6> kTlsModeNames = {"normal", "wrong-name", "expired",
                                                           "other-ca", "plain", "stall"};

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kBytesType = "application/octet-stream";
// What a proxy in front of a server shows when the server is gone.
constexpr std::string_view kDefaultHtml =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1><p>The server is not answering.</p></body></html>\n";
// The largest body a script may ask for.
constexpr std::uint64_t kMaxScriptedBody = 64ull << 20;

Result<RequestMatch, std::string> parse_match(std::string_view method, std::string_view path) {
  if (method.empty() || path.empty()) return err(std::string("needs METHOD PATH"));
  if (path != "*" && path.front() != '/') return err("a path begins with `/` (or is `*`), not `" + std::string(path) + "`");
  return RequestMatch{std::string(method), std::string(path)};
}

// Only lower case passes, so one id has one spelling. That matters because the text itself becomes
// the map key for `device-online` and `trust`.
bool is_hex64_lower(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Splits "a b="c d" e" into words; a double-quoted part keeps its blanks.
std::vector<std::string> quoted_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  // Tells whether a word has begun, which cur alone can't: `""` leaves cur empty but must still
  // yield an empty word, while a run of blanks must yield none.
  bool any = false;
  for (char c : s) {
    if (c == '"') {
      // Quotes toggle the state and are dropped, wherever in the word they stand, so b="c d"
      // becomes the one word `b=c d`. A quote that is never closed takes the rest of the line into
      // its word.
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(std::move(cur));
      // After the move cur is valid but unspecified, so it has to be cleared before the next word
      // is gathered.
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) words.push_back(std::move(cur));
  return words;
}

}  // namespace

// Takes words that are already split, with quotes removed. The first two are positional; the
// others are key=value options in any order, and a repeated option keeps its last value.
Result<ScriptAccount, std::string> account_from_words(const std::vector<std::string>& words) {
  if (words.size() < 2) return err(std::string("`account` needs EMAIL PASSWORD"));
  ScriptAccount a{.email = words[0], .password = words[1]};
  for (std::size_t i = 2; i < words.size(); ++i) {
    // Splits at the first `=` only, so name=a=b gives the value `a=b`.
    const auto eq = words[i].find('=');
    if (eq == std::string::npos) return err("`account` option `" + words[i] + "` needs a value after `=`");
    const std::string key = words[i].substr(0, eq);
    const std::string value = words[i].substr(eq + 1);
    if (key == "name") {
      a.name = value;
    } else if (key == "code") {
      a.code = value;
    } else if (key == "has-password" || key == "sso") {
      bool v = false;
      if (!parse_bool(value, v)) return err("`account` option `" + key + "` needs true or false");
      (key == "sso" ? a.sso_required : a.has_password) = v;
    } else {
      return err("unknown `account` option `" + key + "`");
    }
  }
  return a;
}

namespace {

Result<void, std::string> parse_account(Script& s, std::string_view rest) {
  KR_TRY(ScriptAccount a, account_from_words(quoted_words(rest)));
  s.accounts.push_back(std::move(a));
  return {};
}

// `inventory={...}` holds quotes and blanks of its own: it is cut out of the
// line whole, by its braces, before the line is split into words.
Result<std::optional<std::string>, std::string> take_inventory(std::string& line) {
  // Including the `=` in the mark keeps the separate option `inventory_at=` from being taken for
  // this one.
  const std::string mark = "inventory=";
  const auto at = line.find(mark);
  if (at == std::string::npos) return std::optional<std::string>();
  const std::size_t open = at + mark.size();
  if (open >= line.size() || line[open] != '{') return err(std::string("`device` option `inventory` needs a JSON object"));
  // Counts braces outside strings to find the one that closes the object. In {"a":"}","b":{}} the
  // brace in the string is skipped, depth goes 1, 2, 1, 0, and the text ends at the last brace.
  // Only the extent is found here; parse_device checks that it is valid JSON.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) {
      std::string text = line.substr(open, i + 1 - open);
      // Removes the mark as well as the object. The blanks left on either side do no harm, as
      // quoted_words makes no word from a run of blanks.
      line.erase(at, i + 1 - at);
      return std::optional<std::string>(std::move(text));
    }
  }
  return err(std::string("`device` option `inventory` needs a JSON object"));
}

// The inventory must be taken out before quoted_words runs, since that would strip the JSON's
// quotes and split it at blanks. EMAIL and NAME are therefore counted only in what remains.
Result<void, std::string> parse_device(Script& s, std::string_view rest) {
  std::string line(rest);
  KR_TRY(std::optional<std::string> inventory, take_inventory(line));
  const auto words = quoted_words(line);
  if (words.size() < 2) return err(std::string("`device` needs EMAIL NAME"));
  ScriptDevice d{.email = words[0], .name = words[1]};
  if (inventory) {
    const auto v = core::json::Value::parse(*inventory);
    if (!v.ok() || !v.value().is_object()) return err(std::string("`device` option `inventory` needs a JSON object"));
    // Keeps the text as written, not the parsed value; parsing served only to check that it is an
    // object.
    d.inventory = std::move(inventory);
  }
  for (std::size_t i = 2; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string::npos) return err("`device` option `" + words[i] + "` needs a value after `=`");
    const std::string key = words[i].substr(0, eq);
    const std::string value = words[i].substr(eq + 1);
    bool flag = false;
    // The true-or-false options are parsed once here, so the branches below only store flag. A new
    // option of this sort must be added both to this list and to the chain, or it would store
    // false whatever its value.
    const bool is_flag = key == "online" || key == "allow_agent" || key == "allow_shell" || key == "can_wake" ||
                         key == "alert_offline" || key == "alert_disk";
    if (is_flag && !parse_bool(value, flag)) return err("`device` option `" + key + "` needs true or false");
    if (key == "platform") {
      d.platform = value;
    } else if (key == "relay_id") {
      d.relay_id = value;
    } else if (key == "app_version") {
      d.app_version = value;
    } else if (key == "online") {
      d.online = flag;
    } else if (key == "allow_agent") {
      d.allow_agent = flag;
    } else if (key == "allow_shell") {
      d.allow_shell = flag;
    } else if (key == "can_wake") {
      d.can_wake = flag;
    } else if (key == "alert_offline") {
      d.alert_offline = flag;
    } else if (key == "alert_disk") {
      d.alert_disk = flag;
    } else if (key == "inventory_at") {
      d.inventory_at = value;
    } else {
      return err("unknown `device` option `" + key + "`");
    }
  }
  s.devices.push_back(std::move(d));
  return {};
}

// Peels off METHOD, PATH and TIMES one word at a time; what follows the mode word is its argument.
// `delay` is handled first because it alone takes one, which lets a single check refuse an
// argument for the other modes. The fault is appended only once everything has parsed.
Result<void, std::string> parse_delivery(Script& s, std::string_view rest) {
  auto [method, r1] = split_word(rest);
  auto [path, r2] = split_word(r1);
  auto [times_text, r3] = split_word(r2);
  auto [mode, arg] = split_word(r3);
  KR_TRY(auto match, parse_match(method, path));
  DeliveryFault f{.match = std::move(match)};
  if (!parse_uint(times_text, f.times)) return err(std::string("`fault` needs METHOD PATH TIMES MODE"));
  if (mode == "delay") {
    std::uint32_t ms = 0;
    if (!parse_uint(arg, ms)) return err(std::string("`fault ... delay` needs milliseconds"));
    f.mode = DeliveryMode::Delay;
    f.delay = std::chrono::milliseconds(ms);
    s.faults.push_back(std::move(f));
    return {};
  }
  if (!arg.empty()) return err("`fault ... " + std::string(mode) + "` takes no value");
  if (mode == "cut-headers") {
    f.mode = DeliveryMode::CutHeaders;
  } else if (mode == "cut-body") {
    f.mode = DeliveryMode::CutBody;
  } else if (mode == "close") {
    f.mode = DeliveryMode::Close;
  } else if (mode == "connection-close") {
    f.mode = DeliveryMode::ConnectionClose;
  } else if (mode == "chunked") {
    f.mode = DeliveryMode::Chunked;
  } else {
    return err("unknown fault `" + std::string(mode) + "`");
  }
  s.faults.push_back(std::move(f));
  return {};
}

// Like parse_delivery but without a method and path, as it concerns account links only. `status`
// alone takes a value, and the remaining modes are looked up by name in a table.
Result<void, std::string> parse_link_fault(Script& s, std::string_view rest) {
  auto [times_text, r1] = split_word(rest);
  auto [mode, arg] = split_word(r1);
  LinkFault f;
  if (!parse_uint(times_text, f.times)) return err(std::string("`link-fault` needs TIMES MODE"));
  if (mode == "status") {
    // 101 is the status that accepts a WebSocket upgrade, so it can't serve as a refusal. The
    // range limits the status to three digits.
    if (!parse_uint(arg, f.status) || f.status < 100 || f.status > 999 || f.status == 101)
      return err(std::string("`link-fault ... status` needs a status other than 101"));
    f.mode = LinkFaultMode::Status;
    s.link_faults.push_back(f);
    return {};
  }
  if (!arg.empty()) return err("`link-fault ... " + std::string(mode) + "` takes no value");
  static constexpr std::array<std::pair<std::string_view, LinkFaultMode>, 8> kModes = {{
      {"no-answer", LinkFaultMode::NoAnswer},
      {"bad-accept", LinkFaultMode::BadAccept},
      {"no-accept", LinkFaultMode::NoAccept},
      {"no-welcome", LinkFaultMode::NoWelcome},
      {"silence", LinkFaultMode::Silence},
      {"silence-after-welcome", LinkFaultMode::SilenceAfterWelcome},
      {"close", LinkFaultMode::Close},
      {"drop", LinkFaultMode::Drop},
  }};
  for (const auto& [name, m] : kModes) {
    if (name == mode) {
      f.mode = m;
      s.link_faults.push_back(f);
      return {};
    }
  }
  return err("unknown link fault `" + std::string(mode) + "`");
}

// The key is passed in only for the error text, so `trust` and `answer` each name themselves.
Result<unsigned, std::string> parse_status(std::string_view text, std::string_view key) {
  unsigned status = 0;
  if (!parse_uint(text, status) || status < 100 || status > 999)
    return err("`" + std::string(key) + "` needs a status from 100 to 999");
  return status;
}

// A tunnel id as the account writes it (8-4-4-4-12 hex digits).
bool parse_tunnel_uuid(std::string_view text, proto::tunnel::TargetId& out) {
  // Zero-based places of the dashes: 8 digits put the first at 8, then 4 more digits put the next
  // at 13, and so on.
  static constexpr std::array<std::size_t, 4> kDashes{8, 13, 18, 23};
  if (text.size() != 36) return false;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_here = std::find(kDashes.begin(), kDashes.end(), i) != kDashes.end();
    // Refuses both a missing dash and a stray one, so exactly 32 digits remain from the 36
    // characters.
    if (dash_here != (text[i] == '-')) return false;
    if (!dash_here) digits += text[i];
  }
  Bytes b;
  // The size check guards the copy below, which writes as many bytes as were decoded: 32 digits
  // give 16 bytes, and out must hold just that many.
  if (!from_hex(digits, b) || b.size() != out.size()) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

std::string tunnel_frame_text(const Bytes& frame) { return std::string(frame.begin(), frame.end()); }

// The named raw frames of the tunnel socket, queued as `tunnel-frame` lines are.
Result<void, std::string> apply_tunnel_send(Script& s, std::string_view key, std::string_view rest) {
  namespace tunnel = proto::tunnel;
  const auto words = quoted_words(rest);
  std::uint32_t id = 0;
  // Reads a stream id from the given word into id and fails on a missing word, a non-number or 0.
  // The size test has to come first, as it protects the index.
  auto read_id = [&](std::size_t at) {
    unsigned v = 0;
    if (words.size() <= at || !parse_uint(words[at], v) || v == 0) return false;
    id = static_cast<std::uint32_t>(v);
    return true;
  };
  if (key == "tunnel-oversize-frame") {
    // 16390 bytes: one more payload byte than a Data frame may carry.
    if (words.size() != 1 || !read_id(0)) return err(std::string("`tunnel-oversize-frame` needs a stream id"));
    const Bytes payload(tunnel::kMaxPayload + 1, 0x61);
    s.tunnel_frames.push_back(tunnel_frame_text(tunnel::make_frame(tunnel::FrameType::Data, id, payload)));
    return {};
  }
  if (key == "tunnel-data-beyond-window") {
    // 262145 bytes on one stream, none read yet: one byte past the window.
    if (words.size() != 1 || !read_id(0)) return err(std::string("`tunnel-data-beyond-window` needs a stream id"));
    const Bytes full(tunnel::kMaxPayload, 0x62);
    constexpr std::size_t kWindow = 262144;
    // Adds full frames until the window is used up; the one-byte frame after the loop then steps
    // over it. The total is exact only if kMaxPayload divides 262144: with 16384 it is 16 full
    // frames, and 262144 + 1 bytes in all.
    for (std::size_t sent = 0; sent < kWindow; sent += full.size())
      s.tunnel_frames.push_back(tunnel_frame_text(tunnel::make_frame(tunnel::FrameType::Data, id, full)));
    const Bytes one(1, 0x62);
    s.tunnel_frames.push_back(tunnel_frame_text(tunnel::make_frame(tunnel::FrameType::Data, id, one)));
    return {};
  }
  if (key == "tunnel-open-unknown") {
    // A tunnel id no device has.
    if (words.size() != 1 || !read_id(0)) return err(std::string("`tunnel-open-unknown` needs a stream id"));
    tunnel::TargetId unknown{};
    // make_open needs a complete id, so each byte is set to the same filler.
    unknown.fill(0xee);
    s.tunnel_frames.push_back(tunnel_frame_text(tunnel::make_open(id, unknown)));
    return {};
  }
  // tunnel-opens COUNT TUNNEL: opens of streams 1 to COUNT for that tunnel.
  unsigned count = 0;
  tunnel::TargetId target{};
  // Reached by elimination: the other three keys have returned above, so a new key sent here by
  // apply needs its own branch before this point. The upper limit bounds how many frames one line
  // can queue.
  if (words.size() != 2 || !parse_uint(words[0], count) || count == 0 || count > 4096 ||
      !parse_tunnel_uuid(words[1], target))
    return err(std::string("`tunnel-opens` needs a count from 1 to 4096 and a tunnel id"));
  // The loop is one-based because the counter is also the stream id: a count of 3 queues opens for
  // streams 1, 2 and 3.
  for (std::uint32_t i = 1; i <= count; ++i) s.tunnel_frames.push_back(tunnel_frame_text(tunnel::make_open(i, target)));
  return {};
}

// Applies one line; the error text without the line number.
Result<void, std::string> apply(Script& s, std::string_view key, std::string_view rest) {
  // Splits off the leading word for settings of the form KEY VALUE, where the value may hold
  // blanks. Settings with another layout ignore both parts and split rest themselves.
  auto [first, after] = split_word(rest);
  // These two capture key and rest, so a plain setting needs only its target field. need_uint is
  // generic so that it fits fields of different number types.
  auto need_uint = [&](auto& field) { return script_lines::read_number(key, rest, field); };
  auto need_bool = [&](bool& field) { return script_lines::read_flag(key, rest, field); };

  if (key == "tls") {
    const auto mode = parse_tls_mode(rest);
    if (!mode) return err("`tls` needs normal, wrong-name, expired, other-ca, plain or stall");
    s.tls = *mode;
    return {};
  }
  if (key == "require-proof") return need_bool(s.require_proof);
  if (key == "public-tunnels") return need_bool(s.public_tunnels);
  if (key == "tunnel-silent") return need_bool(s.tunnel_silent);
  if (key == "tunnels-available") return need_bool(s.tunnels_available);
  if (key == "tunnels-list") return need_bool(s.tunnels_list);
  if (key == "tunnel-answer") return need_bool(s.tunnel_answer);
  if (key == "tunnel-frame") {
    Bytes b;
    if (rest.empty() || !from_hex(rest, b)) return err(std::string("`tunnel-frame` needs hex digits"));
    // Stores the decoded bytes in a string, the same form tunnel_frame_text gives the named
    // frames; both kinds share one list and keep the order of their lines.
    s.tunnel_frames.emplace_back(b.begin(), b.end());
    return {};
  }
  if (key == "tunnel-oversize-frame" || key == "tunnel-data-beyond-window" || key == "tunnel-open-unknown" ||
      key == "tunnel-opens")
    return apply_tunnel_send(s, key, rest);
  if (key == "pass-through-echo") {
    if (!trim(rest).empty()) return err(std::string("`pass-through-echo` takes no value"));
    s.pass_through_echo = true;
    return {};
  }
  if (key == "account") return parse_account(s, rest);
  if (key == "device") return parse_device(s, rest);
  if (key == "sso-org") {
    const auto words = quoted_words(rest);
    // A third word is allowed only if it is exactly `required`, so the word count alone can set
    // the flag below.
    if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "required"))
      return err(std::string("`sso-org` needs DOMAIN NAME [required]"));
    std::string domain = words[0];
    // Domains are stored in lower case, as their names are compared without case. Only A to Z are
    // changed, independent of the locale.
    for (char& c : domain)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    s.sso_orgs.push_back(SsoOrg{domain, words[1], words.size() == 3});
    return {};
  }
  if (key == "sso-idp") {
    const auto words = quoted_words(rest);
    const std::string mode = words.empty() ? std::string() : words[0];
    if (mode == "error" && (words.size() == 2 || words.size() == 3)) {
      s.sso_idp = SsoIdpMode::Error;
      s.sso_error = words[1];
      // Drops the description of an earlier `sso-idp error` line, which would otherwise stay with
      // the new error when this line gives none.
      s.sso_error_description.reset();
      if (words.size() == 3) s.sso_error_description = words[2];
      return {};
    }
    if (words.size() == 1 && mode == "auto") s.sso_idp = SsoIdpMode::Auto;
    else if (words.size() == 1 && mode == "form") s.sso_idp = SsoIdpMode::Form;
    else if (words.size() == 1 && mode == "no-code") s.sso_idp = SsoIdpMode::NoCode;
    else if (words.size() == 1 && mode == "stale-state-first") s.sso_idp = SsoIdpMode::StaleStateFirst;
    else return err(std::string("`sso-idp` needs auto, form, no-code, stale-state-first or error ERR [DESC]"));
    return {};
  }
  if (key == "mfa-attempts") return need_uint(s.mfa_attempts);
  if (key == "mfa-ttl-ms") {
    // Read as a plain number first because the field is a duration; the macro leaves before the
    // assignment if the number is bad.
    std::uint32_t ms = 0;
    KR_TRY_VOID(need_uint(ms));
    s.mfa_ttl = std::chrono::milliseconds(ms);
    return {};
  }
  if (key == "relay-address") {
    // An empty value is accepted here and stores an empty address, unlike `relay-key` below, which
    // refuses one.
    s.relay_address = std::string(rest);
    return {};
  }
  if (key == "relay-key") {
    if (rest.empty()) return err(std::string("`relay-key` needs a text"));
    s.relay_key = std::string(rest);
    return {};
  }
  if (key == "relay-server-key-number") return need_bool(s.relay_server_key_number);
  if (key == "refuse-allow-agent") return need_bool(s.refuse_allow_agent);
  if (key == "refuse-allow-shell") return need_bool(s.refuse_allow_shell);
  if (key == "device-online") {
    bool online = false;
    if (!is_hex64_lower(first) || !parse_bool(after, online))
      return err(std::string("`device-online` needs 64 lower-case hex digits and true or false"));
    s.device_online[std::string(first)] = online;
    return {};
  }
  if (key == "dns-txt") {
    const auto words = quoted_words(rest);
    if (words.size() != 2) return err(std::string("`dns-txt` needs DOMAIN VALUE"));
    std::string domain = words[0];
    for (char& c : domain)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Keyed by the lower-case domain, so a second line for the same domain replaces the value,
    // even if it is spelled in another case.
    s.dns_txt[domain] = words[1];
    return {};
  }
  if (key == "org-devices") {
    // Parses the whole rest, since a JSON array may hold blanks. The script keeps the original
    // text once it is known to be an array.
    const auto parsed = core::json::Value::parse(rest);
    if (!parsed.ok() || !parsed->is_array()) return err(std::string("`org-devices` needs a JSON array"));
    s.org_devices = std::string(rest);
    return {};
  }
  if (key == "trust") {
    if (!is_hex64_lower(first)) return err(std::string("`trust` needs 64 lower-case hex digits"));
    // What follows the id is a status and an optional body, in the same form that `answer` uses.
    // Without a body text parse_body gives a default ScriptedBody.
    auto [status_text, body_text] = split_word(after);
    KR_TRY(const unsigned status, parse_status(status_text, key));
    KR_TRY(auto body, parse_body(body_text));
    s.trust[std::string(first)] = TrustAnswer{status, std::move(body)};
    return {};
  }
  if (key == "guest-claim") {
    // The blank test refuses a third word, which would otherwise become part of the email.
    if (first.empty() || after.empty() || after.find(' ') != std::string_view::npos)
      return err(std::string("`guest-claim` needs a TOKEN and an EMAIL"));
    s.guest_claims[std::string(first)] = std::string(after);
    return {};
  }
  if (key == "alert") {
    // Five words in fixed order, then the optional detail, which is whatever is left and so may
    // hold blanks. The words are cut with split_word and not quoted_words, because the quotes of
    // the detail's JSON must survive.
    auto [email, r1] = split_word(rest);
    auto [id_text, r2] = split_word(r1);
    auto [kind, r3] = split_word(r2);
    auto [device, r4] = split_word(r3);
    auto [age_text, detail] = split_word(r4);
    ScriptAlert a{.email = std::string(email), .kind = std::string(kind), .device = std::string(device)};
    // std::from_chars stops at the first character that doesn't fit and still reports success, so
    // the end is compared too: `12` passes, `12s` does not. Negative numbers pass, as the target
    // is signed.
    const auto whole = [](std::string_view t, std::int64_t& out) {
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      return !t.empty() && ec == std::errc() && end == t.data() + t.size();
    };
    if (email.empty() || kind.empty() || device.empty() || !whole(id_text, a.id) || !whole(age_text, a.age_s))
      return err(std::string("`alert` needs EMAIL ID KIND DEVICE AGE_S [DETAIL-JSON]"));
    detail = trim(detail);
    if (!detail.empty()) {
      auto v = core::json::Value::parse(detail);
      if (!v.ok() || !v.value().is_object()) return err(std::string("`alert` needs a JSON object as its detail"));
      a.detail = std::string(detail);
    }
    s.alerts.push_back(std::move(a));
    return {};
  }
  if (key == "link-push") {
    std::uint32_t ms = 0;
    const auto parsed = core::json::Value::parse(after);
    // The delay is checked before the JSON, but one message covers both. A pushed message must be
    // an object; an array or a bare value is refused.
    if (!parse_uint(first, ms) || !parsed.ok() || !parsed.value().is_object())
      return err(std::string("`link-push` needs AFTER_MS and a JSON object"));
    s.link_pushes.push_back(LinkPush{std::chrono::milliseconds(ms), std::string(after)});
    return {};
  }
  if (key == "data") {
    const auto parsed = core::json::Value::parse(after);
    if (first.empty() || !parsed.ok()) return err(std::string("`data` needs a KEY and a JSON value"));
    // A value of another JSON type is fine here, not just an object. A later line with the same
    // KEY replaces the value.
    s.data[std::string(first)] = std::string(after);
    return {};
  }
  if (key == "data-conflict") {
    std::uint32_t times = 0;
    if (first.empty() || !parse_uint(after, times)) return err(std::string("`data-conflict` needs a KEY and TIMES"));
    s.data_conflicts[std::string(first)] = times;
    return {};
  }
  if (key == "answer") {
    auto [method, r1] = split_word(rest);
    auto [path, r2] = split_word(r1);
    auto [times_text, r3] = split_word(r2);
    auto [status_text, body_text] = split_word(r3);
    KR_TRY(auto match, parse_match(method, path));
    ScriptedAnswer a{.match = std::move(match)};
    if (!parse_uint(times_text, a.times)) return err(std::string("`answer` needs METHOD PATH TIMES STATUS [BODY]"));
    // KR_TRY assigns to an existing field here instead of declaring a variable; a is appended only
    // after both the status and the body have parsed.
    KR_TRY(a.status, parse_status(status_text, key));
    KR_TRY(a.body, parse_body(body_text));
    s.answers.push_back(std::move(a));
    return {};
  }
  if (key == "agent") {
    auto [email, r1] = split_word(rest);
    auto [id, r2] = split_word(r1);
    auto [client, options] = split_word(r2);
    if (email.empty() || id.empty() || client.empty())
      return err(std::string("`agent` needs EMAIL ID CLIENT-NAME [scopes=a,b] [last-used=RFC3339]"));
    ScriptAgent a{.email = std::string(email), .id = std::string(id), .client_name = std::string(client)};
    // Takes one option per round and goes on with what is left, so options may come in either
    // order. A second `scopes=` adds to the list, while a second `last-used=` replaces the first.
    while (!trim(options).empty()) {
      auto [word, more] = split_word(options);
      options = more;
      if (word.substr(0, 7) == "scopes=") {
        std::string_view list = word.substr(7);
        while (!list.empty()) {
          const std::size_t comma = list.find(',');
          // Leaves out empty pieces: `a,,b,` gives a and b. For the last piece comma is npos, so
          // substr takes everything that remains and the next line ends the loop.
          if (comma != 0) a.scopes.emplace_back(list.substr(0, comma));
          list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
      } else if (word.substr(0, 10) == "last-used=") {
        a.last_used = std::string(word.substr(10));
      } else {
        return err(std::string("`agent` takes only scopes= and last-used="));
      }
    }
    s.agents.push_back(std::move(a));
    return {};
  }
  if (key == "agent-activity") {
    auto [email, entry] = split_word(rest);
    entry = trim(entry);
    // Any valid JSON is accepted as an entry. Entries are kept as pairs in script order, so one
    // email can have several.
    if (email.empty() || !core::json::Value::parse(entry).ok())
      return err(std::string("`agent-activity` needs EMAIL JSON"));
    s.agent_activity.emplace_back(std::string(email), std::string(entry));
    return {};
  }
  if (key == "fault") return parse_delivery(s, rest);
  if (key == "link-fault") return parse_link_fault(s, rest);
  // Keys are compared exactly, and one that no branch took ends up here, so a misspelled setting
  // is an error and is not skipped.
  return err(std::string("unknown setting `") + std::string(key) + "`");
}

}  // namespace

bool RequestMatch::matches(std::string_view m, std::string_view p) const {
  if (method != "*" && method != m) return false;
  if (path == "*") return true;
  if (!path.empty() && path.back() == '*') return p.substr(0, path.size() - 1) == std::string_view(path).substr(0, path.size() - 1);
  return p == path;
}

std::string_view tls_mode_name(TlsMode mode) { return kTlsModeNames[static_cast<std::size_t>(mode)]; }

std::optional<TlsMode> parse_tls_mode(std::string_view text) {
  // The spelling must match exactly; an unknown name gives nullopt, which apply turns into an
  // error that lists the valid modes.
  for (std::size_t i = 0; i < kTlsModeNames.size(); ++i)
    if (kTlsModeNames[i] == text) return static_cast<TlsMode>(i);
  return std::nullopt;
}

// Reads a body given as a kind word and its value. No text and `empty` give the same default body,
// so a line may leave the body out. The other kinds also choose the content type.
Result<ScriptedBody, std::string> parse_body(std::string_view text) {
  text = trim(text);
  if (text.empty()) return ScriptedBody{};
  auto [kind, value] = split_word(text);
  if (kind == "empty") {
    if (!value.empty()) return err(std::string("`empty` takes no value"));
    return ScriptedBody{};
  }
  if (kind == "json") {
    if (value.empty()) return err(std::string("`json` needs a JSON text"));
    // The text is not parsed, so malformed JSON goes through as written and still carries the JSON
    // type.
    return ScriptedBody{std::string(kJsonType), std::string(value)};
  }
  if (kind == "text") return ScriptedBody{std::string(kTextType), std::string(value)};
  // The value is optional here: a bare `html` gives the built-in 502 page.
  if (kind == "html") return ScriptedBody{std::string(kHtmlType), value.empty() ? std::string(kDefaultHtml) : std::string(value)};
  if (kind == "hex") {
    Bytes b;
    if (value.empty() || !from_hex(value, b)) return err(std::string("`hex` needs hex digits"));
    return ScriptedBody{std::string(kBytesType), std::string(b.begin(), b.end())};
  }
  if (kind == "size") {
    std::uint64_t n = 0;
    // The limit is tested before the string is made, so a huge number costs no memory. Exactly 64
    // MiB (67108864 bytes) is still allowed, and 0 gives an empty body that has a content type.
    if (!parse_uint(value, n) || n > kMaxScriptedBody) return err(std::string("`size` needs a byte count up to 64 MiB"));
    return ScriptedBody{std::string(kTextType), std::string(static_cast<std::size_t>(n), 'x')};
  }
  return err("unknown body kind `" + std::string(kind) + "`");
}

Result<Script, std::string> parse_script(std::string_view text, Script base) {
  // base is taken by value, so lines are applied to this function's own copy. When a line fails,
  // the half-filled copy is dropped and only the error text is returned.
  KR_TRY_VOID(script_lines::for_each_setting(
      text, [&](std::string_view key, std::string_view rest) { return apply(base, key, rest); }));
  return base;
}

}  // namespace kestrune::tools::account_standin
