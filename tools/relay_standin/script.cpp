/*
 * Turns script text into a Script and maps request kinds and error codes to and from their names.
 * parse_script gives apply one setting at a time; apply compares the key with the known ones in
 * turn and writes the value into the Script being built, so later lines can override earlier ones.
 * An error text from apply ends up in parse_script's result, and since `base` was taken by value
 * the caller's script is not left half changed.
 */
#include "tools/relay_standin/script.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "common/bytes.hpp"
#include "platform/udp.hpp"
#include "tools/script_lines/script_lines.hpp"

namespace kestrune::tools::relay_standin {
namespace {

using script_lines::parse_bool;
using script_lines::parse_key32;
using script_lines::parse_uint;
using script_lines::split_word;

// Indexed by the enum value, so the order must follow RequestKind: "connect" stands at 2, the
// value of RequestKind::Connect.
constexpr std::array<std::string_view, 7> kKindNames = {"register", "keepalive", "connect", "answer",
                                                        "forward",  "reserved",  "undecodable"};
// Entries are cast to and from proto::RelayErrorCode by position, so reordering them would change
// the code a name selects.
constexpr std::array<std::string_view, 7> kCodeNames = {"TargetOffline", "BadToken",           "NotRegistered",
                                                        "Protocol",      "RelayFull",          "IncompatibleVersion",
                                                        "BadAuth"};

// Applies one line; the error text without the line number.
Result<void, std::string> apply(Script& s, std::string_view key, std::string_view rest) {
  // Settings with a single value use `rest` whole; those with several parts use its first word and
  // what follows.
  auto [first, after] = split_word(rest);
  // Generic, so one helper fills the 16-bit version limits as well as the 32-bit counters.
  auto need_uint = [&](auto& field) { return script_lines::read_number(key, rest, field); };
  auto need_bool = [&](bool& field) { return script_lines::read_flag(key, rest, field); };
  auto need_text = [&](std::optional<std::string>& field) -> Result<void, std::string> {
    if (rest.empty()) return err("`" + std::string(key) + "` needs a text");
    field = std::string(rest);
    return {};
  };
  auto need_none = [&]() -> Result<void, std::string> {
    if (!rest.empty()) return err("`" + std::string(key) + "` takes no value");
    return {};
  };
  auto& f = s.faults;

  if (key == "min-version") return need_uint(s.min_version);
  if (key == "max-version") return need_uint(s.max_version);
  if (key == "version-error") {
    const auto code = parse_code(first);
    if (!code) return err(std::string("unknown error code `") + std::string(first) + "`");
    s.version_error = *code;
    // Without a message the one already in the script stays, while the code is replaced.
    if (!after.empty()) s.version_error_message = std::string(after);
    return {};
  }
  if (key == "register-error") {
    const auto code = parse_code(first);
    if (!code) return err(std::string("unknown error code `") + std::string(first) + "`");
    // For `BadAuth 2 go away` the code is BadAuth, times is 2 and the message is `go away`. The
    // error is built aside and stored once the count has parsed.
    auto [times_text, message] = split_word(after);
    ScriptedError e{.code = *code, .message = std::string(message)};
    if (!parse_uint(times_text, e.times)) return err("`register-error` needs CODE TIMES [message]");
    s.register_error = std::move(e);
    return {};
  }
  if (key == "auth-challenge") {
    s.auth.challenge = true;
    return need_none();
  }
  if (key == "auth-never-accept") {
    s.auth.never_accept = true;
    return need_none();
  }
  if (key == "auth-password") return need_text(s.auth.password);
  if (key == "auth-totp") return need_text(s.auth.totp);
  if (key == "auth-access") return need_text(s.auth.access);
  if (key == "auth-relay-secret") {
    core::crypto::X25519Key k{};
    if (!parse_key32(rest, k)) return err("`auth-relay-secret` needs 64 hex digits");
    s.auth.relay_secret = k;
    return {};
  }
  if (key == "auth-ask-password" || key == "auth-ask-totp") {
    bool v = false;
    // Read into a plain bool first because the fields are optional. Even `false` then counts as
    // set: with `auth-password pw` and `auth-ask-password false`, asks_password() returns false
    // though a password is configured.
    KR_TRY_VOID(need_bool(v));
    (key == "auth-ask-password" ? s.auth.ask_password : s.auth.ask_totp) = v;
    return {};
  }
  if (key == "e2e-required") return need_bool(s.e2e_required);
  if (key == "auth-key") return need_text(s.auth_key);
  if (key == "auth-key-hex") {
    Bytes b;
    if (rest.empty() || !from_hex(rest, b)) return err("`auth-key-hex` needs hex digits");
    // Shares the field with `auth-key`, so the later of the two lines wins; hex allows bytes that
    // a text line cannot hold, such as a newline.
    s.auth_key = std::string(b.begin(), b.end());
    return {};
  }
  if (key == "rate-cap-kbps") return need_uint(s.rate_cap_kbps);
  if (key == "first-id") return need_uint(s.first_id);
  if (key == "ack-keepalive") return need_bool(s.ack_keepalive);
  if (key == "ttl-ms") {
    std::uint32_t ms = 0;
    KR_TRY_VOID(need_uint(ms));
    s.registration_ttl = std::chrono::milliseconds(ms);
    return {};
  }
  if (key == "drop-first") {
    if (!parse_uint(first, f.drop_first)) return err("`drop-first` needs N [KIND]");
    // Clears a kind left by `base` or an earlier line, so `drop-first 3` alone counts requests of
    // every kind again.
    f.drop_kind.reset();
    if (!after.empty()) {
      f.drop_kind = parse_kind(after);
      if (!f.drop_kind) return err(std::string("unknown request kind `") + std::string(after) + "`");
    }
    return {};
  }
  if (key == "duplicate-incoming") {
    if (rest.empty()) {
      f.incoming_copies = 2;
      return {};
    }
    KR_TRY_VOID(need_uint(f.incoming_copies));
    // Zero would send no Incoming at all, which is not duplication; the bare key means 2.
    if (f.incoming_copies == 0) return err("`duplicate-incoming` needs at least one copy");
    return {};
  }
  if (key == "rewrite-answer-key") {
    proto::PublicKey k{};
    if (!parse_key32(rest, k)) return err("`rewrite-answer-key` needs 64 hex digits");
    f.answer_key = k;
    return {};
  }
  if (key == "strip-v6") {
    // The flags are set and not cleared here, so a `hello` line followed by an `answer` line has
    // the effect of `both`.
    if (rest == "hello" || rest == "both") f.strip_v6_hello = true;
    if (rest == "answer" || rest == "both") f.strip_v6_answer = true;
    if (rest != "hello" && rest != "answer" && rest != "both") return err("`strip-v6` needs hello, answer or both");
    return {};
  }
  if (key == "reauth-on-keepalive") return need_uint(f.reauth_on_keepalive);
  if (key == "forget-on-keepalive") return need_uint(f.forget_on_keepalive);
  if (key == "new-id-on-register") return need_uint(f.new_id_on_register);
  if (key == "undecodable-before-reply") return need_uint(f.undecodable_before_reply);
  if (key == "stun") {
    static constexpr std::pair<std::string_view, StunMode> kModes[] = {{"answer", StunMode::answer},
                                                                       {"silent", StunMode::silent},
                                                                       {"wrong-id", StunMode::wrong_id},
                                                                       {"mapped-first", StunMode::mapped_first},
                                                                       {"ipv6-only", StunMode::ipv6_only}};
    for (const auto& [name, mode] : kModes) {
      if (rest == name) {
        s.stun.mode = mode;
        return {};
      }
    }
    return err("`stun` needs answer, silent, wrong-id, mapped-first or ipv6-only");
  }
  if (key == "stun-reflect") {
    auto a = platform::IpAddress::parse(rest);
    // Refuses IPv6 because `reflect` holds four bytes.
    if (!a || a->is_v6()) return err("`stun-reflect` needs an IPv4 address");
    s.stun.reflect = std::array<std::uint8_t, 4>{a->bytes[0], a->bytes[1], a->bytes[2], a->bytes[3]};
    return {};
  }
  return err(std::string("unknown setting `") + std::string(key) + "`");
}

}  // namespace

// Indexes without a range check, so `kind` must be one of the seven enumerators.
std::string_view kind_name(RequestKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<RequestKind> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<RequestKind>(i);
  return std::nullopt;
}

std::string_view code_name(proto::RelayErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }

std::optional<proto::RelayErrorCode> parse_code(std::string_view text) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i] == text) return static_cast<proto::RelayErrorCode>(i);
  // Names are tried first, then the position: `6` gives the same code as `BadAuth`, while `7` is
  // past the table and yields nothing.
  std::uint32_t n = 0;
  if (parse_uint(text, n) && n < kCodeNames.size()) return static_cast<proto::RelayErrorCode>(n);
  return std::nullopt;
}

Result<Script, std::string> parse_script(std::string_view text, Script base) {
  KR_TRY_VOID(script_lines::for_each_setting(
      text, [&](std::string_view key, std::string_view rest) { return apply(base, key, rest); }));
  return base;
}

}  // namespace kestrune::tools::relay_standin
