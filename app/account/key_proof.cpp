/*
 * Builds the proof that goes with a request to the account server. key_proof fetches a challenge,
 * loads the identity key and passes both to sign_key_proof, which checks the answer, derives the
 * shared secret and returns the MAC beside the challenge. An unusable answer gives no proof
 * instead of an error, so callers must be ready for none.
 */
#include "app/account/key_proof.hpp"

#include <algorithm>

#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace crypto = core::crypto;
namespace log = core::log;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that is_hex_digit has accepted; anything else would fall through to the
// upper-case sum.
std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

std::optional<std::string> trimmed_string(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(core::text::trim(*v->if_string()));
}

// Looks at all bytes without an early exit, since the key it is given is a secret.
bool all_zero(const crypto::X25519Key& k) {
  std::uint8_t acc = 0;
  for (auto b : k) acc |= b;
  return acc == 0;
}

}  // namespace

// The bytes fb ff become "+/8=" in plain base64 and "-_8" here.
std::string base64url(ByteView bytes) {
  std::string s = to_base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

std::optional<crypto::X25519Key> parse_server_key_text(std::string_view text) {
  const std::string_view t = core::text::trim(text);
  // The length and digit checks must come first: the loop below reads 64 characters and hex_value
  // does no checking.
  if (t.size() != 64 || !std::all_of(t.begin(), t.end(), is_hex_digit)) return std::nullopt;
  crypto::X25519Key out{};
  // The first digit is the high half: "1f" gives 1 << 4 | 15, which is 31.
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(hex_value(t[2 * i]) << 4 | hex_value(t[2 * i + 1]));
  return out;
}

std::optional<crypto::X25519Key> parse_server_key(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return parse_server_key_text(*value->if_string());
}

std::optional<json::Value> sign_key_proof(const crypto::X25519Key& identity_secret, const json::Value& answer,
                                          std::string_view context) {
  const auto server_key = parse_server_key(answer.find("server_key"));
  if (!server_key) return std::nullopt;
  // The trimmed text goes both into the MAC and into the proof, so the two agree.
  const auto challenge = trimmed_string(answer.find("challenge"));
  if (!challenge || challenge->empty()) return std::nullopt;
  const crypto::X25519Key public_key = crypto::x25519_public(identity_secret);
  crypto::X25519Key shared = crypto::x25519(identity_secret, *server_key);
  // X25519 gives all zeros for a low-order peer key whatever our secret is, so a MAC under it
  // would prove nothing about this device.
  if (all_zero(shared)) {
    crypto::wipe(shared);
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(shared.begin(), shared.end(), key.begin());
  crypto::wipe(shared);
  const auto mac = crypto::key_proof(key, context, *challenge, public_key);
  crypto::wipe(key);
  json::Value proof = json::Value::object();
  proof.set("challenge", *challenge);
  proof.set("mac", base64url(ByteView(mac.data(), mac.size())));
  return proof;
}

core::runtime::Task<std::optional<json::Value>> key_proof(shell::AppHandle app, std::string context) {
  Account& acc = state(app);
  // The base is copied out under the hold, so the hold does not last across the await. The
  // challenge is then requested without a bearer key.
  const std::string base = acc.with([&](Account::Fields& f) { return server_base(f.file.server, acc.env()); });
  auto answer = co_await api::call(client_slot(app), "GET", base, std::string(kChallengePath), std::nullopt, std::nullopt);
  if (!answer) {
    log::info(kProofTarget, kNoChallengeLog, {{"error", api::error_text(answer.error())}});
    co_return std::nullopt;
  }
  // The Identity wipes its secret when it goes, on every road out.
  const crypto::Identity identity = crypto::load_identity_key(crypto::identity_key_path(app.env));
  co_return sign_key_proof(identity.secret, answer.value(), context);
}

std::string identity_public_hex(const shell::AppHandle& app) {
  const crypto::Identity identity = crypto::load_identity_key(crypto::identity_key_path(app.env));
  return to_hex(identity.public_key);
}

}  // namespace kestrune::app::account
