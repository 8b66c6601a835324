/*
 * Plays an account server in memory: it takes a recorded HTTP request and returns the answer as a
 * value, with any frames to be sent over open links attached. A request enters through handle(),
 * which tries the echo and the scripted answers before route() picks an endpoint, checks the
 * credential and the body, and calls the handler. The handlers share the lists of users, sessions,
 * devices and guests, and a session is tied to a device once that device registers. Links run
 * beside this: admit_link() decides, link_opened() and link_closed() keep the counts behind
 * "online", and take_link_text() brings back the results of script runs.
 */
#include "tools/account_standin/account_core.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <cctype>
#include <initializer_list>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/text/url.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "tools/account_standin/pki.hpp"

namespace kestrune::tools::account_standin {
namespace {

namespace json = core::json;
namespace crypto = core::crypto;

// Lower case with its space, because authenticate() lowers the start of the header before it
// compares. The scheme may therefore come in any case.
constexpr std::string_view kBearer = "bearer ";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kChallengeBytes = 24;
constexpr std::size_t kLinkIdBytes = 16;  // 22 characters of base64url
// Bounds the open challenges, since asking for one needs no credential and each stays until it is
// used or expires.
constexpr std::size_t kMaxChallenges = 10'000;
// What "server_key" becomes when the script asks for a number there.
constexpr std::uint64_t kServerKeyNumber = 1;

Answer json_answer(unsigned status, const json::Value& v) {
  return Answer{.status = status, .content_type = std::string(kJsonContentType), .body = v.to_text()};
}

// The detail is there in each error; "error" is a second, machine-readable member and is left out
// when no code is given, so a client can tell the coded errors from the plain ones.
Answer error_answer(unsigned status, std::string_view detail, std::string_view code = {}) {
  json::Value v = json::Value::object();
  v.set("detail", detail);
  if (!code.empty()) v.set("error", code);
  return json_answer(status, v);
}

Answer no_content() { return Answer{.status = 204}; }

constexpr std::string_view kNoPublicTunnelsText = "public tunnels are not offered";

Answer not_found() { return error_answer(404, kNotFoundText); }
Answer not_allowed() { return error_answer(405, kMethodNotAllowedText); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // tolower() takes the value of an unsigned char. Without the inner cast a byte above 0x7f could
  // arrive as a negative number, which the function does not allow.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Upper-case digits do not pass. route() uses this for the key in a trust path, so that the text
// can be compared directly with stored keys.
bool is_hex64_lower(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<crypto::X25519Key> key_from_hex(std::string_view text) {
  Bytes b;
  // The length is checked first, so the 32 decoded bytes exactly fill the key in the copy below.
  // Callers turn the key back into text with to_hex(), which gives one spelling per key to search
  // by.
  if (text.size() != 64 || !from_hex(text, b)) return std::nullopt;
  crypto::X25519Key k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

enum class Want : std::uint8_t { String, Bool, Number, Object, Any };
// `required` is about the member being there, `nullable` about its value. With both set, as for
// the name in patch_me(), the member has to be sent but may be null.
struct Field {
  std::string_view name;
  Want want;
  bool required = false;
  bool nullable = false;
};

std::string_view want_text(Want w) {
  switch (w) {
    case Want::String:
      return "a string";
    case Want::Bool:
      return "true or false";
    case Want::Number:
      return "a number";
    case Want::Object:
      return "an object";
    case Want::Any:
      return "a value";
  }
  return "a value";
}

bool has_kind(const json::Value& v, Want w) {
  switch (w) {
    case Want::String:
      return v.is_string();
    case Want::Bool:
      return v.is_bool();
    case Want::Number:
      return v.is_number();
    case Want::Object:
      return v.is_object();
    case Want::Any:
      return true;
  }
  return false;
}

// The first member that is missing or of another JSON type, as a 400.
std::optional<Answer> check_fields(const json::Value& body, std::initializer_list<Field> fields) {
  // The order of the list decides which error a body with several mistakes gets. Members that the
  // list does not name are not looked at, so an unknown one is no error.
  for (const auto& f : fields) {
    const json::Value* v = body.find(f.name);
    if (!v) {
      if (f.required) return error_answer(400, "\"" + std::string(f.name) + "\" is required.");
      continue;
    }
    // Has to come before the kind test, which would refuse null for a string.
    if (f.nullable && v->is_null()) continue;
    if (!has_kind(*v, f.want))
      return error_answer(400, "\"" + std::string(f.name) + "\" must be " + std::string(want_text(f.want)) + ".");
  }
  return std::nullopt;
}

// The request body as the JSON object an endpoint expects, or the 400.
std::variant<json::Value, Answer> object_body(const RequestRecord& r) {
  auto parsed = json::Value::parse(r.body);
  if (!parsed.ok() || !parsed->is_object()) return error_answer(400, kNotJsonObjectText);
  return std::move(parsed).value();
}

// The view points into `body`, so it must not outlive it. A missing member and one of another type
// both give an empty text; a handler that has to tell them apart runs check_fields() first.
std::string_view text_of(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// A member that is there but is not a boolean counts as missing and gives the fallback.
bool bool_of(const json::Value& body, std::string_view key, bool fallback) {
  const json::Value* v = body.find(key);
  const bool* b = v ? v->if_bool() : nullptr;
  return b ? *b : fallback;
}

// "/v1/links/abc/used" split after the prefix: {"abc", "used"}.
std::vector<std::string_view> segments(std::string_view rest) {
  std::vector<std::string_view> out;
  // There is at least one part, even for an empty text, so callers may read the first without a
  // size check. A trailing slash shows up as an empty last part: "abc/" gives "abc" and "".
  while (true) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

AccountCore::AccountCore(platform::Clock& clock, platform::RandomSource& random,
                         const crypto::X25519Key& server_secret, std::string base_url, Script script)
    : clock_(clock),
      random_(random),
      server_secret_(server_secret),
      server_public_(crypto::x25519_public(server_secret)),
      base_url_(std::move(base_url)) {
  // Reads the member, not the parameter, which was moved from above. The script comes last because
  // it adds accounts and devices, and their ids are drawn from the random source.
  orgs_.set_base_url(base_url_);
  set_script(std::move(script));
}

// Swaps the script of a running core. Users, sessions, devices and guests stay: an account whose
// email is already known keeps its present password and name, whatever the new script says. Data
// stores that a user has already opened also stay as they are, because data_of() fills a store
// just once.
void AccountCore::set_script(Script script) {
  script_ = std::move(script);
  // These three lists run parallel to the script's own, entry i counting the uses of entry i. They
  // have to be resized with each new script, or the lookups below would read past their end or go
  // on with old counts.
  answers_used_.assign(script_.answers.size(), 0);
  faults_used_.assign(script_.faults.size(), 0);
  link_faults_used_.assign(script_.link_faults.size(), 0);
  data_conflicts_left_ = script_.data_conflicts;
  orgs_.set_dns_txt(script_.dns_txt);
  revoked_agents_.clear();
  for (const auto& a : script_.accounts)
    if (!user_by_email(a.email)) add_account(a);
  // Needs the accounts to be in place, since a device is tied to its user by email.
  seed_devices();
}

// A seeded device's key is made from its place in the script, so a second
// pass (a restored state, a new script) finds it instead of adding it again.
void AccountCore::seed_devices() {
  for (std::size_t i = 0; i < script_.devices.size(); ++i) {
    const ScriptDevice& d = script_.devices[i];
    const User* u = user_by_email(d.email);
    // A device for an email without an account is skipped without an error.
    if (!u) continue;
    char key[65];
    // The prefix has 4 characters and the number is padded to 60 hex digits, which makes the 64 of
    // a key; the array has one more for the terminator. The first device of the script ends in 1,
    // the second in 2.
    std::snprintf(key, sizeof key, "5eed%060zx", i + 1);
    const std::string public_key = key;
    // Set before the test for an existing device, so that a second pass puts the scripted online
    // state in place for devices that are kept.
    if (d.online) script_.device_online[public_key] = *d.online;
    const bool there = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const Device& x) { return x.user_id == u->id && x.public_key == public_key; });
    if (there) continue;
    Device device{.id = new_uuid(), .user_id = u->id, .public_key = public_key};
    json::Value record = json::Value::object();
    record.set("id", device.id);
    record.set("name", d.name);
    record.set("platform", d.platform);
    record.set("public_key", public_key);
    record.set("allow_agent", d.allow_agent);
    record.set("allow_shell", d.allow_shell);
    if (d.relay_id) record.set("relay_id", *d.relay_id);
    if (d.app_version) record.set("app_version", *d.app_version);
    if (d.can_wake) record.set("can_wake", *d.can_wake);
    if (d.alert_offline) record.set("alert_offline", *d.alert_offline);
    if (d.alert_disk) record.set("alert_disk", *d.alert_disk);
    if (d.inventory) {
      // An inventory that does not parse is left out of the record; the device itself is still
      // added.
      auto inv = json::Value::parse(*d.inventory);
      if (inv.ok()) record.set("inventory", std::move(inv).value());
    }
    if (d.inventory_at) record.set("inventory_at", *d.inventory_at);
    device.record = std::move(record);
    devices_.push_back(std::move(device));
  }
}

// Refuses an email that is taken, compared without regard to letter case. Adding may move the
// whole list in memory, so a User pointer obtained before this call must not be used after it.
bool AccountCore::add_account(const ScriptAccount& account) {
  if (user_by_email(account.email)) return false;
  users_.push_back(User{new_uuid(), account});
  return true;
}

std::optional<std::string> AccountCore::user_id(std::string_view email) const {
  const User* u = user_by_email(email);
  return u ? std::optional<std::string>(u->id) : std::nullopt;
}

// Tries the credential as a session token first, then as a guest key. Several guests can hold the
// same key when the script dictates it, and all of them go. The result says whether anything was
// removed.
bool AccountCore::revoke(std::string_view credential) {
  if (sessions_.erase(std::string(credential)) > 0) return true;
  const auto before = guests_.size();
  std::erase_if(guests_, [&](const Guest& g) { return g.key == credential; });
  return guests_.size() != before;
}

std::vector<json::Value> AccountCore::devices(std::string_view user_id) const {
  std::vector<json::Value> out;
  // No caller's session is involved here, so no device is marked as the current one.
  for (const auto& d : devices_)
    if (d.user_id == user_id) out.push_back(device_view(d, false));
  return out;
}

namespace {

json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

std::optional<std::string> optional_member(const json::Value& v, std::string_view key) {
  const std::string* t = text_member(v, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

}  // namespace

// Writes what a sign-in needs to survive a restart: users, sessions, devices with their relay
// keys, and guests. Link counts are left out because links do not outlive the process. Open
// challenges, pending codes, invite links, tunnels, stored data and script runs are not written
// either. The member names must match those that restore_state() reads.
json::Value AccountCore::saved_state() const {
  json::Value users = json::Value::array();
  for (const User& u : users_) {
    json::Value v = json::Value::object();
    v.set("id", u.id);
    v.set("email", u.account.email);
    v.set("password", u.account.password);
    v.set("name", optional_text(u.account.name));
    v.set("has_password", u.account.has_password);
    v.set("code", optional_text(u.account.code));
    v.set("sso", u.account.sso_required);
    users.push_back(std::move(v));
  }
  json::Value sessions = json::Value::object();
  for (const auto& [token, session] : sessions_) {
    json::Value v = json::Value::object();
    v.set("user_id", session.user_id);
    v.set("device_id", session.device_id);
    sessions.set(token, std::move(v));
  }
  json::Value devices = json::Value::array();
  for (const Device& d : devices_) {
    json::Value v = json::Value::object();
    v.set("id", d.id);
    v.set("user_id", d.user_id);
    v.set("public_key", d.public_key);
    v.set("record", d.record);
    v.set("relay_key", d.relay_key);
    devices.push_back(std::move(v));
  }
  json::Value guests = json::Value::array();
  for (const Guest& g : guests_) {
    json::Value v = json::Value::object();
    v.set("key", g.key);
    v.set("public_key", g.public_key);
    v.set("record", g.record);
    guests.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out.set("users", std::move(users));
  out.set("sessions", std::move(sessions));
  out.set("devices", std::move(devices));
  out.set("guests", std::move(guests));
  return out;
}

// Builds the new lists beside the current ones and swaps them in at the end, so a state that turns
// out to be malformed halfway leaves the core as it was. All four lists must be there, though each
// may be empty.
Result<void, std::string> AccountCore::restore_state(const json::Value& state) {
  const auto* users = state.find("users") ? state.find("users")->if_array() : nullptr;
  const auto* sessions = state.find("sessions") ? state.find("sessions")->if_object() : nullptr;
  const auto* devices = state.find("devices") ? state.find("devices")->if_array() : nullptr;
  const auto* guests = state.find("guests") ? state.find("guests")->if_array() : nullptr;
  if (!users || !sessions || !devices || !guests)
    return err(std::string("the saved state needs \"users\", \"sessions\", \"devices\" and \"guests\""));
  std::vector<User> kept_users;
  for (const json::Value& v : *users) {
    const std::string* id = text_member(v, "id");
    const std::string* email = text_member(v, "email");
    const std::string* password = text_member(v, "password");
    if (!id || !email || !password) return err(std::string("a saved user needs \"id\", \"email\" and \"password\""));
    ScriptAccount a{.email = *email, .password = *password};
    a.name = optional_member(v, "name");
    // Members that may be absent get the ordinary case: a password is set and single sign-on is
    // not demanded. A missing name or code stays unset.
    a.has_password = bool_of(v, "has_password", true);
    a.code = optional_member(v, "code");
    a.sso_required = bool_of(v, "sso", false);
    kept_users.push_back(User{*id, std::move(a)});
  }
  std::map<std::string, Session> kept_sessions;
  for (const auto& m : *sessions) {
    const std::string* user = text_member(m.value, "user_id");
    if (!user) return err(std::string("a saved session needs \"user_id\""));
    // A session without a device is valid; the empty id means that no device has registered with
    // it yet.
    kept_sessions[m.key] = Session{*user, optional_member(m.value, "device_id").value_or("")};
  }
  std::vector<Device> kept_devices;
  for (const json::Value& v : *devices) {
    const std::string* id = text_member(v, "id");
    const std::string* user = text_member(v, "user_id");
    const std::string* key = text_member(v, "public_key");
    const json::Value* record = v.find("record");
    // The record has to be an object because later calls set members on it and copy it into their
    // answers.
    if (!id || !user || !key || !record || !record->is_object())
      return err(std::string("a saved device needs \"id\", \"user_id\", \"public_key\" and \"record\""));
    kept_devices.push_back(Device{.id = *id, .user_id = *user, .public_key = *key, .record = *record,
                                  .relay_key = optional_member(v, "relay_key").value_or("")});
  }
  std::vector<Guest> kept_guests;
  for (const json::Value& v : *guests) {
    const std::string* key = text_member(v, "key");
    const std::string* public_key = text_member(v, "public_key");
    const json::Value* record = v.find("record");
    if (!key || !public_key || !record || !record->is_object())
      return err(std::string("a saved guest needs \"key\", \"public_key\" and \"record\""));
    kept_guests.push_back(Guest{.key = *key, .public_key = *public_key, .record = *record});
  }
  // Nothing can be refused from here on. Pointers into the old lists are invalid after these
  // moves.
  users_ = std::move(kept_users);
  sessions_ = std::move(kept_sessions);
  devices_ = std::move(kept_devices);
  guests_ = std::move(kept_guests);
  // The saved state may be older than the script, so accounts and devices that the script names
  // and the state lacks are added. Those the state has win over the script.
  for (const auto& a : script_.accounts)
    if (!user_by_email(a.email)) add_account(a);
  seed_devices();
  return {};
}

std::string AccountCore::server_public_hex() const { return to_hex(server_public_); }

// The argument counts random bytes, not characters. Each character carries 6 bits, so the 32 bytes
// of a token become 43 characters.
std::string AccountCore::random_text(std::size_t bytes) {
  Bytes b(bytes);
  random_.fill(b);
  return base64url_encode(b);
}

std::string AccountCore::new_uuid() {
  ByteArray<16> b;
  random_.fill(b);
  // Sets the version and variant bits of a random UUID. In byte 6 the high half becomes 4, so 0xab
  // turns into 0x4b; in byte 8 the top two bits become 10, so 0xff turns into 0xbf. The other 122
  // bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(b);
  // Dashes go after 8, 12, 16 and 20 hex digits, the usual 8-4-4-4-12 grouping of the 32.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Both sides are lowered, so an address matches in any letter case. The pointer goes into the user
// list and holds until that list grows or is replaced.
const AccountCore::User* AccountCore::user_by_email(std::string_view email) const {
  const std::string want = lower_ascii(email);
  for (const auto& u : users_)
    if (lower_ascii(u.account.email) == want) return &u;
  return nullptr;
}

const AccountCore::User* AccountCore::user_by_id(std::string_view id) const {
  for (const auto& u : users_)
    if (u.id == id) return &u;
  return nullptr;
}

// Takes the first entry that matches and has uses left; `times` of 0 means without limit. An entry
// that is used up is passed over, so with a `times` of 2 the third request goes to a later match
// or, without one, to the real endpoint. Each use is counted as a fault.
std::optional<Answer> AccountCore::scripted_answer(std::string_view method, std::string_view path) {
  for (std::size_t i = 0; i < script_.answers.size(); ++i) {
    const auto& a = script_.answers[i];
    if (!a.match.matches(method, path)) continue;
    if (a.times != 0 && answers_used_[i] >= a.times) continue;
    ++answers_used_[i];
    ++counters_.faults;
    return Answer{.status = a.status, .content_type = a.body.content_type, .body = a.body.bytes, .scripted = true};
  }
  return std::nullopt;
}

// Chooses as scripted_answer() does, with counts of its own. handle() does not ask for it: whoever
// delivers the answer calls this, and each call that finds an entry spends one use of it.
std::optional<DeliveryFault> AccountCore::take_fault(std::string_view method, std::string_view path) {
  for (std::size_t i = 0; i < script_.faults.size(); ++i) {
    const auto& f = script_.faults[i];
    if (!f.match.matches(method, path)) continue;
    if (f.times != 0 && faults_used_[i] >= f.times) continue;
    ++faults_used_[i];
    ++counters_.faults;
    return f;
  }
  return std::nullopt;
}

// There is no path to match, so entries are spent strictly in the script's order. An entry with
// `times` of 0 is never used up, and the ones behind it are not reached.
std::optional<LinkFault> AccountCore::take_link_fault() {
  for (std::size_t i = 0; i < script_.link_faults.size(); ++i) {
    const auto& f = script_.link_faults[i];
    if (f.times != 0 && link_faults_used_[i] >= f.times) continue;
    ++link_faults_used_[i];
    ++counters_.faults;
    return f;
  }
  return std::nullopt;
}

bool AccountCore::is_pass_through(std::string_view path) {
  // This path lies under the organisations' prefix but is kept out of the echo, so that it gets a
  // real device list even while the echo is on.
  if (path == "/v1/orgs/devices") return false;
  return path == "/v1/orgs" || path == "/v1/scripts" || starts_with(path, "/v1/orgs/") || starts_with(path, "/v1/scripts/");
}

// What came, so a test sees exactly what the client sent.
Answer AccountCore::pass_through_echo(const RequestRecord& r) {
  json::Value v = json::Value::object();
  v.set("method", r.method);
  v.set("path", r.target);
  if (!r.body.empty()) {
    auto parsed = json::Value::parse(r.body);
    // A body that is not JSON comes back as a string, so the echo still shows it. An empty body
    // leaves the member out.
    v.set("body", parsed.ok() ? std::move(parsed).value() : json::Value(r.body));
  }
  return json_answer(200, v);
}

Answer AccountCore::handle(const RequestRecord& request) {
  ++counters_.requests;
  const std::string_view path = request.path();
  Answer a;
  // The echo comes before the scripted answers, so an entry for one of its paths is neither given
  // nor spent while the echo is on. It also comes before any credential check.
  if (script_.pass_through_echo && is_pass_through(path)) {
    a = pass_through_echo(request);
  } else if (auto scripted = scripted_answer(request.method, path)) {
    a = std::move(*scripted);
  } else {
    a = route(request, path);
  }
  // Counts by status, so a scripted error is included. The verdict on a proof travels in the
  // answer itself: a handler only has to set it, and a request that carried no proof adds to
  // neither count.
  if (a.status >= 400) ++counters_.refused;
  if (a.proof == ProofVerdict::Valid) ++counters_.proofs_valid;
  if (a.proof == ProofVerdict::Invalid) ++counters_.proofs_invalid;
  return a;
}

std::variant<AccountCore::Caller, Answer> AccountCore::authenticate(const RequestRecord& r, Accept accept) const {
  const auto header = r.header("Authorization");
  // A header of just the scheme and its space is treated like a missing one, so the credential
  // below has at least one character. It is taken as it stands, with its letter case.
  if (!header || header->size() <= kBearer.size() || lower_ascii(header->substr(0, kBearer.size())) != kBearer)
    return error_answer(401, kNoCredentialText);
  const std::string credential = header->substr(kBearer.size());
  // Accept::Guest skips the sessions, Accept::Session skips the guests, and with Accept::Either a
  // session is tried first. The caller that comes back has either user id and token or a guest
  // key, and later code tells the two apart by whether the guest key is empty.
  if (accept != Accept::Guest) {
    if (const auto it = sessions_.find(credential); it != sessions_.end())
      return Caller{.user_id = it->second.user_id, .token = credential};
  }
  if (accept != Accept::Session) {
    for (auto g = guests_.rbegin(); g != guests_.rend(); ++g)
      if (g->key == credential) return Caller{.guest_key = credential};
  }
  return error_answer(401, kBadCredentialText);
}

// Exact paths stand before the prefixes that would also match them, and that order must be kept.
// Within an endpoint the method is checked before the credential and the credential before the
// body. A wrong method is thus a 405 even without signing in, and a bad body is reported only to a
// caller who is signed in.
Answer AccountCore::route(const RequestRecord& r, std::string_view path) {
  const std::string_view m = r.method;
  // Runs `fn` with the caller and the body once both are good.
  auto with = [&](Accept accept, bool needs_body, auto fn) -> Answer {
    // The caller is settled before the body is parsed. When no body is needed, `fn` gets a default
    // value and must not read members from it.
    auto caller = authenticate(r, accept);
    if (auto* refused = std::get_if<Answer>(&caller)) return std::move(*refused);
    json::Value body;
    if (needs_body) {
      auto parsed = object_body(r);
      if (auto* bad = std::get_if<Answer>(&parsed)) return std::move(*bad);
      body = std::move(std::get<json::Value>(parsed));
    }
    return fn(std::get<Caller>(caller), body);
  };
  auto open_body = [&](auto fn) -> Answer {
    auto parsed = object_body(r);
    if (auto* bad = std::get_if<Answer>(&parsed)) return std::move(*bad);
    return fn(std::get<json::Value>(parsed));
  };

  if (path == "/v1/auth/signup") {
    if (m != "POST") return not_allowed();
    return open_body([&](const json::Value& b) { return signup(b); });
  }
  if (path == "/v1/auth/login") {
    if (m != "POST") return not_allowed();
    return open_body([&](const json::Value& b) { return login(b); });
  }
  if (path == "/v1/auth/sso/discover") {
    if (m != "POST") return not_allowed();
    return open_body([&](const json::Value& b) { return sso_discover(b); });
  }
  if (path == "/v1/auth/sso/start" || path == kSsoProviderPath) {
    // The path carries no query, so it is cut out of the full target. The form sent to the
    // provider page has to be handled before the test for GET, which would refuse it.
    const std::size_t q = r.target.find('?');
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1);
    if (path == kSsoProviderPath && m == "POST") return sso_provider_submit(r.body);
    if (m != "GET") return not_allowed();
    return path == kSsoProviderPath ? sso_provider_page(query) : sso_start(query);
  }
  if (path == "/v1/auth/sso/token") {
    if (m != "POST") return not_allowed();
    return open_body([&](const json::Value& b) { return sso_token(b); });
  }
  if (path == "/v1/auth/login/mfa") {
    if (m != "POST") return not_allowed();
    return open_body([&](const json::Value& b) { return login_mfa(b); });
  }
  if (path == "/v1/auth/logout") {
    if (m != "POST") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) {
      // Ends this session and no other. The device that registered with it stays in the list.
      sessions_.erase(c.token);
      return no_content();
    });
  }
  if (path == "/v1/me") {
    if (m != "PATCH") return not_allowed();
    return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return patch_me(c, b); });
  }
  if (path == "/v1/devices") {
    if (m != "GET") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return list_devices(c); });
  }
  if (path == "/v1/alerts") {
    if (m != "GET") return not_allowed();
    const std::size_t q = r.target.find('?');
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1);
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return list_alerts(c, query); });
  }
  // Must stand before the prefix below, which would take "current" for a device id.
  if (path == "/v1/devices/current") {
    if (m != "PUT") return not_allowed();
    return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return put_current_device(c, b); });
  }
  if (starts_with(path, "/v1/devices/")) {
    // 12 is the length of the prefix. "abc" gives one part and is the device itself; "abc/wake"
    // gives two and is its wake endpoint; any other shape is a 404, whatever the method.
    const auto seg = segments(path.substr(12));
    if (seg.size() == 2 && seg[1] == "wake" && !seg[0].empty()) {
      if (m != "POST") return not_allowed();
      return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return wake_device(c, seg[0]); });
    }
    if (seg.size() != 1 || seg[0].empty()) return not_found();
    if (m == "PATCH")
      return with(Accept::Session, true,
                  [&](const Caller& c, const json::Value& b) { return patch_device(c, seg[0], b); });
    if (m == "DELETE")
      return with(Accept::Session, false,
                  [&](const Caller& c, const json::Value&) { return delete_device(c, seg[0]); });
    return not_allowed();
  }
  if (path == "/v1/agents") {
    if (m != "GET") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return list_agents(c); });
  }
  if (path == "/v1/agents/activity") {
    if (m != "GET") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return agent_activity(c); });
  }
  if (starts_with(path, "/v1/agents/")) {
    const auto seg = segments(path.substr(11));
    if (seg.size() != 1 || seg[0].empty()) return not_found();
    if (m != "DELETE") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return revoke_agent(c, seg[0]); });
  }
  if (path == "/v1/presence") {
    if (m != "POST") return not_allowed();
    return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return presence(c, b); });
  }
  // Before the organisations' prefix for the same reason. A list given by the script replaces the
  // computed one and has to be valid JSON, as its parse result is used without a test.
  if (path == "/v1/orgs/devices") {
    if (m != "GET") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) -> Answer {
      json::Value v = json::Value::object();
      if (script_.org_devices) v.set("devices", json::Value::parse(*script_.org_devices).value());
      else v.set("devices", orgs_.shared_devices(org_world(), c.user_id));
      return json_answer(200, v);
    });
  }
  if (path == "/v1/orgs" || starts_with(path, "/v1/orgs/") || starts_with(path, "/v1/org-invites/")) {
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) -> Answer {
      json::Value body = json::Value::object();
      // Which calls need a body is for the organisations' handler to know, so a missing one
      // becomes an empty object here. One that was sent must still be a JSON object.
      if (!r.body.empty()) {
        auto parsed = object_body(r);
        if (auto* bad = std::get_if<Answer>(&parsed)) return std::move(*bad);
        body = std::move(std::get<json::Value>(parsed));
      }
      OrgAnswer a = orgs_.handle(org_world(), c.user_id, m, r.target, body);
      // An answer without a body, such as a 204, must not get an empty JSON text.
      if (!a.body) return Answer{.status = a.status};
      return json_answer(a.status, *a.body);
    });
  }
  if (path == "/v1/proof/challenge") {
    if (m != "GET") return not_allowed();
    return challenge();
  }
  if (path == "/v1/relay/key") {
    if (m != "POST") return not_allowed();
    return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return relay_key(c, b); });
  }
  if (path == "/v1/relay/guest") {
    if (m != "POST") return not_allowed();
    return open_body([&](const json::Value& b) { return relay_guest(b); });
  }
  if (path == "/v1/guest/claims") {
    if (m != "POST") return not_allowed();
    return with(Accept::Guest, true, [&](const Caller& c, const json::Value& b) { return claim_guest(c, b); });
  }
  if (path == "/v1/guest") {
    if (m != "PUT") return not_allowed();
    return with(Accept::Guest, true, [&](const Caller& c, const json::Value& b) { return put_guest(c, b); });
  }
  if (starts_with(path, "/v1/trust/")) {
    const std::string_view key = path.substr(10);
    // The form of the key is checked first, so a malformed key is a 404 for any method.
    if (!is_hex64_lower(key)) return not_found();
    if (m != "GET") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return trust(c, key); });
  }
  if (path == "/v1/links") {
    if (m != "POST") return not_allowed();
    return with(Accept::Either, true, [&](const Caller& c, const json::Value& b) { return create_link(c, b); });
  }
  if (starts_with(path, "/v1/links/")) {
    const auto seg = segments(path.substr(10));
    if (seg[0].empty() || seg.size() > 2 || (seg.size() == 2 && seg[1] != "used")) return not_found();
    const std::string_view id = seg[0];
    if (seg.size() == 2) {
      if (m != "POST") return not_allowed();
      // Asks for a JSON object although the handler ignores its content; an empty request body is
      // refused with a 400 here.
      return with(Accept::Either, true, [&](const Caller& c, const json::Value&) { return link_used(c, id); });
    }
    // Reading an invite link takes no credential: whoever was given the link may look it up.
    if (m == "GET") return get_link(id);
    if (m == "DELETE")
      return with(Accept::Either, false, [&](const Caller& c, const json::Value&) { return delete_link(c, id); });
    return not_allowed();
  }
  if (path == "/v1/data") {
    if (m != "GET") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return data_all(c); });
  }
  if (starts_with(path, "/v1/data/")) {
    const std::string_view key = path.substr(9);
    if (key.empty() || key.find('/') != std::string_view::npos) return not_found();
    if (m == "GET")
      return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return data_get(c, key); });
    if (m == "PUT")
      return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return data_put(c, key, b); });
    return not_allowed();
  }
  if (path == "/v1/me/password") {
    if (m != "POST") return not_allowed();
    return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return change_password(c, b); });
  }
  if (path == "/v1/me/password/check") {
    if (m != "POST") return not_allowed();
    return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return password_check(c, b); });
  }
  if (path == "/v1/tunnels") {
    if (m == "GET") return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return list_tunnels(c); });
    if (m == "POST")
      return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return create_tunnel(c, b); });
    return not_allowed();
  }
  if (starts_with(path, "/v1/tunnels/")) {
    const auto seg = segments(path.substr(12));
    if (seg[0].empty() || seg.size() > 2 || (seg.size() == 2 && seg[1] != "log")) return not_found();
    const std::string_view id = seg[0];
    if (seg.size() == 2) {
      if (m != "GET") return not_allowed();
      return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return tunnel_log(c, id); });
    }
    if (m == "PATCH")
      return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return patch_tunnel(c, id, b); });
    if (m == "DELETE")
      return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return delete_tunnel(c, id); });
    return not_allowed();
  }
  if (path == "/v1/scripts") {
    if (m == "GET") return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return list_scripts(c); });
    if (m == "POST")
      return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return create_script(c, b); });
    return not_allowed();
  }
  // Both run paths have to come before the scripts' prefix, or "runs" would be looked up as a
  // script id.
  if (path == "/v1/scripts/runs") {
    if (m == "GET") return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return list_runs(c); });
    if (m == "POST")
      return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return start_run(c, b); });
    return not_allowed();
  }
  if (starts_with(path, "/v1/scripts/runs/")) {
    const auto seg = segments(path.substr(17));
    if (seg.size() != 1 || seg[0].empty()) return not_found();
    if (m != "GET") return not_allowed();
    return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return get_run(c, seg[0]); });
  }
  if (starts_with(path, "/v1/scripts/")) {
    const auto seg = segments(path.substr(12));
    if (seg.size() != 1 || seg[0].empty()) return not_found();
    const std::string_view id = seg[0];
    if (m == "GET") return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return get_script(c, id); });
    if (m == "PATCH")
      return with(Accept::Session, true, [&](const Caller& c, const json::Value& b) { return patch_script(c, id, b); });
    if (m == "DELETE")
      return with(Accept::Session, false, [&](const Caller& c, const json::Value&) { return delete_script(c, id); });
    return not_allowed();
  }
  // Reached by an ordinary request to the link's address. A caller with a good credential learns
  // that it has to be an upgrade; the upgrade itself is decided by admit_link().
  if (path == "/v1/link") {
    if (m != "GET") return not_allowed();
    return with(Accept::Either, false,
                [&](const Caller&, const json::Value&) { return error_answer(400, kNotUpgradeText); });
  }
  return not_found();
}

namespace {
json::Value data_view(const std::string& key, const json::Value& value, std::int64_t version) {
  json::Value v = json::Value::object();
  v.set("key", key);
  v.set("value", value);
  v.set("version", version);
  return v;
}
}  // namespace

std::map<std::string, AccountCore::DataValue>& AccountCore::data_of(const std::string& user_id) {
  // A user's store is made at the first access and filled from the script with version 1. After
  // that the script's data is not read again for this user, so changes and later scripts do not
  // mix. A scripted text that is not JSON is left out. Handlers write through the returned
  // reference.
  auto [it, fresh] = data_.try_emplace(user_id);
  if (fresh) {
    for (const auto& [key, text] : script_.data) {
      auto parsed = json::Value::parse(text);
      if (parsed.ok()) it->second[key] = DataValue{std::move(parsed).value(), 1};
    }
  }
  return it->second;
}

Answer AccountCore::data_all(const Caller& c) {
  json::Value items = json::Value::array();
  // The store is ordered by key, so the items come out in that order on each call.
  for (const auto& [key, d] : data_of(c.user_id)) items.if_array()->push_back(data_view(key, d.value, d.version));
  json::Value v = json::Value::object();
  v.set("items", std::move(items));
  return json_answer(200, v);
}

Answer AccountCore::data_get(const Caller& c, std::string_view key) {
  auto& store = data_of(c.user_id);
  const auto it = store.find(std::string(key));
  if (it == store.end()) return not_found();
  return json_answer(200, data_view(it->first, it->second.value, it->second.version));
}

// Writes one item under optimistic locking. A key that does not exist has version 0, and each
// write adds 1. With version 3 stored, a base_version of 3 stores version 4, while 2 gets a 409
// that carries the current item. A base_version of 0 therefore means "only if it is new", and
// leaving it out overwrites whatever is there.
Answer AccountCore::data_put(const Caller& c, std::string_view key_view, const json::Value& body) {
  const std::string key(key_view);
  auto& store = data_of(c.user_id);
  const auto it = store.find(key);
  const std::int64_t current = it == store.end() ? 0 : it->second.version;
  auto conflict = [&] {
    json::Value v = json::Value::object();
    v.set("detail", kDataChangedText);
    v.set("current", it == store.end() ? json::Value() : data_view(key, it->second.value, it->second.version));
    return json_answer(409, v);
  };
  // Conflicts ordered by the script, counted down per key for all users together. They come before
  // the version test, so even a write with the right base is refused until the count is used up.
  if (auto left = data_conflicts_left_.find(key); left != data_conflicts_left_.end() && left->second > 0) {
    --left->second;
    return conflict();
  }
  if (const json::Value* base = body.find("base_version")) {
    const auto b = base->as_i64();
    if (!b) return error_answer(400, kBadRequestText);
    if (*b != current) return conflict();
  }
  const json::Value* value = body.find("value");
  // A body without "value" stores a default JSON value rather than being refused.
  DataValue next{value ? *value : json::Value(), current + 1};
  store[key] = next;
  json::Value frame = json::Value::object();
  frame.set("type", "data_changed");
  frame.set("key", key);
  frame.set("version", next.version);
  Answer a = json_answer(200, data_view(key, next.value, next.version));
  // Addressed to the user, not to one device, so that the account's links can learn of the new
  // version. The frame names key and version but leaves out the value, which has to be fetched.
  a.frames.emplace_back(LinkOwner{.user_id = c.user_id}, frame.to_text());
  return a;
}

Answer AccountCore::password_check(const Caller& c, const json::Value& body) {
  const User* u = user_by_id(c.user_id);
  const json::Value* pw = body.find("password");
  // A missing password, one of another type and a wrong one all get the same answer, so the reply
  // does not say which it was.
  if (!u || !pw || !pw->is_string() || *pw->if_string() != u->account.password)
    return error_answer(403, kPasswordCheckText);
  return json_answer(200, json::Value::object());
}

// Sets a new password and, if the body has one, stores a new vault key in the same request. All
// checks come before the first change, so a refusal leaves both as they were.
Answer AccountCore::change_password(const Caller& c, const json::Value& b) {
  if (auto bad = check_fields(b, {{"current_password", Want::String, true},
                                  {"new_password", Want::String, true},
                                  {"vault_key", Want::Object}}))
    return *bad;
  auto u = std::find_if(users_.begin(), users_.end(), [&](const User& x) { return x.id == c.user_id; });
  // A wrong current password is no refused session: 401 would end the caller's sign-in.
  if (u == users_.end() ||
      !crypto::constant_time_equal(as_bytes(text_of(b, "current_password")), as_bytes(u->account.password)))
    return error_answer(403, kCurrentPasswordText);
  const std::string_view next = text_of(b, "new_password");
  // Characters, not bytes: a UTF-8 continuation byte starts none.
  const auto chars = std::count_if(next.begin(), next.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
  if (static_cast<std::size_t>(chars) < kShortestNewPassword) return error_answer(400, kShortPasswordText);
  u->account.password = std::string(next);
  Answer a = json_answer(200, json::Value::object());
  // The key goes into the ordinary data store under a fixed name, so it can be read through the
  // data endpoints. There is no base version to compare: the write goes through and takes the next
  // version, 1 if there was none. The frame has the same form as the one from data_put().
  if (const json::Value* key = b.find("vault_key")) {
    auto& store = data_of(c.user_id);
    const std::string name = "vault_key";
    const auto it = store.find(name);
    DataValue stored{*key, (it == store.end() ? 0 : it->second.version) + 1};
    store[name] = stored;
    json::Value frame = json::Value::object();
    frame.set("type", "data_changed");
    frame.set("key", name);
    frame.set("version", stored.version);
    a.frames.emplace_back(LinkOwner{.user_id = c.user_id}, frame.to_text());
  }
  return a;
}

Answer AccountCore::signup(const json::Value& b) {
  if (auto bad = check_fields(b, {{"email", Want::String, true}, {"password", Want::String, true},
                                  {"name", Want::String, false, true}}))
    return *bad;
  const std::string_view email = text_of(b, "email");
  if (email.find('@') == std::string_view::npos) return error_answer(400, "\"email\" must be an email address.");
  // Asked before the account is built, so the result of add_account() below needs no test and the
  // last user in the list is the new one.
  if (user_by_email(email)) return error_answer(409, kEmailTakenText);
  ScriptAccount a{.email = std::string(email), .password = std::string(text_of(b, "password"))};
  // The name may be null, which is treated like leaving it out.
  if (const json::Value* n = b.find("name"); n && n->is_string()) a.name = *n->if_string();
  add_account(a);
  return sign_in_answer(users_.back());
}

Answer AccountCore::login(const json::Value& b) {
  if (auto bad = check_fields(b, {{"email", Want::String, true}, {"password", Want::String, true}})) return *bad;
  const User* u = user_by_email(text_of(b, "email"));
  // An unknown email and a wrong password give the same answer. The demand for single sign-on
  // comes before the password is compared, so such an account is sent there whatever was typed.
  if (!u) return error_answer(401, kWrongPasswordText);
  if (u->account.sso_required) return error_answer(403, kSsoRequiredText, kSsoRequiredCode);
  const std::string_view password = text_of(b, "password");
  if (!crypto::constant_time_equal(as_bytes(password), as_bytes(u->account.password)))
    return error_answer(401, kWrongPasswordText);
  // With a second factor the right password opens no session yet. It yields a token that stands
  // for this half-finished sign-in, and the answer is still a 401; login_mfa() trades token and
  // code for the session.
  if (u->account.code) {
    const std::string token = random_text(kTokenBytes);
    mfa_[token] = MfaPending{u->id, clock_.now(), 0};
    json::Value v = json::Value::object();
    v.set("detail", kMfaRequiredText);
    v.set("error", kMfaRequiredCode);
    v.set("mfa_token", token);
    return json_answer(401, v);
  }
  return sign_in_answer(*u);
}

Answer AccountCore::login_mfa(const json::Value& b) {
  if (auto bad = check_fields(b, {{"mfa_token", Want::String, true}, {"code", Want::String, true}})) return *bad;
  const auto it = mfa_.find(std::string(text_of(b, "mfa_token")));
  if (it == mfa_.end()) return error_answer(401, kMfaExpiredText, kMfaExpiredCode);
  // The token ends at exactly its lifetime, not just after it. An expired token is removed and
  // answered like an unknown one, so the client has one case to handle: start again with the
  // password.
  if (clock_.now() - it->second.created >= script_.mfa_ttl) {
    mfa_.erase(it);
    return error_answer(401, kMfaExpiredText, kMfaExpiredCode);
  }
  const User* u = user_by_id(it->second.user_id);
  // The account may have gone or lost its code since the password step, for example through a
  // restored state. The token is useless then.
  if (!u || !u->account.code) {
    mfa_.erase(it);
    return error_answer(401, kMfaExpiredText, kMfaExpiredCode);
  }
  if (crypto::constant_time_equal(as_bytes(text_of(b, "code")), as_bytes(*u->account.code))) {
    // Removed before the session is made, so one token gives one sign-in.
    mfa_.erase(it);
    return sign_in_answer(*u);
  }
  // Counts this attempt first. With mfa_attempts at 3, three wrong codes each get a 401 and may be
  // tried again; the fourth gets the 429 and takes the token away, after which even the right code
  // is answered as expired.
  if (++it->second.wrong > script_.mfa_attempts) {
    mfa_.erase(it);
    return error_answer(429, kMfaTooManyText);
  }
  return error_answer(401, kMfaCodeText, kMfaCodeCode);
}

namespace {

json::Value user_json(const std::string& id, const ScriptAccount& a) {
  json::Value u = json::Value::object();
  u.set("id", id);
  u.set("email", a.email);
  u.set("name", a.name ? json::Value(*a.name) : json::Value(nullptr));
  // Under this name the client gets a boolean, whether the account has a password, and not the
  // password itself.
  u.set("password", a.has_password);
  return u;
}

}  // namespace

namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr auto kSsoCodeLife = std::chrono::seconds(60);
constexpr std::size_t kSsoCodeBytes = 24;
// SHA-256 gives 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters without
// padding.
constexpr std::size_t kChallengeChars = 43;

std::string html_text(std::string_view text) {
  std::string out;
  // Each input character is looked at once, so the "&" of an entity just written is not escaped
  // again: "a<b" becomes "a&lt;b".
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

// Escapes the title but puts `inner` in as it is, since it holds markup. Whoever builds `inner`
// has to pass values from a request through html_text().
Answer html_answer(unsigned status, std::string_view title, std::string_view inner) {
  std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>";
  body += html_text(title);
  body += "</title></head>\n<body>\n";
  body += inner;
  body += "\n</body>\n</html>\n";
  return Answer{.status = status, .content_type = std::string(kHtmlType), .body = std::move(body)};
}

Answer bad_sso_request(std::string_view why) {
  return html_answer(400, "Bad sign-in request", "<p>" + html_text(why) + "</p>");
}

Answer redirect_to(std::string location) {
  Answer a{.status = 302};
  a.location = std::move(location);
  return a;
}

// A repeated key gives its last value, so "a=1&a=2" reads as "2". A missing key gives an empty
// string, which callers treat as absent.
std::string last_value(const core::text::FormPairs& pairs, std::string_view key) {
  std::string out;
  for (const auto& [k, v] : pairs)
    if (k == key) out = v;
  return out;
}

// "http://127.0.0.1:" + a port of 1 to 65535 in plain decimal + "/sso".
bool loopback_callback(std::string_view uri) {
  constexpr std::string_view kHead = "http://127.0.0.1:";
  constexpr std::string_view kTail = "/sso";
  // The size test makes sure that head and tail do not overlap and that at least one character is
  // left between them; port.front() below relies on that.
  if (!uri.starts_with(kHead) || !uri.ends_with(kTail) || uri.size() <= kHead.size() + kTail.size()) return false;
  const std::string_view port = uri.substr(kHead.size(), uri.size() - kHead.size() - kTail.size());
  // Five digits at most keeps the conversion below from overflowing. The ban on a leading zero
  // rules out port 0 as well as a second spelling of a port, such as 080 for 80.
  if (port.size() > 5 || port.front() == '0' || port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return std::stoul(std::string(port)) <= 65535;
}

std::string pkce_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(as_bytes(verifier));
  // The S256 form of PKCE: the digest in base64 with the URL alphabet and without padding. The
  // result is compared as text with what the client sent at the start, so all three steps have to
  // match that form.
  std::string text = to_base64(ByteView(digest.data(), digest.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

Answer AccountCore::sso_discover(const json::Value& b) {
  if (auto bad = check_fields(b, {{"email", Want::String, true}})) return *bad;
  const std::string_view email = text_of(b, "email");
  // The last "@" ends the local part, so the domain is right even if that part contains one. The
  // domain is lowered and then compared exactly, which means that the script has to list domains
  // in lower case.
  const std::size_t at = email.rfind('@');
  if (at != std::string_view::npos) {
    std::string domain(email.substr(at + 1));
    for (char& c : domain)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& org : script_.sso_orgs) {
      if (org.domain != domain) continue;
      json::Value o = json::Value::object();
      o.set("id", "org-" + org.domain);
      o.set("name", org.name);
      json::Value v = json::Value::object();
      v.set("sso", true);
      v.set("required", org.required);
      v.set("org", o);
      return json_answer(200, v);
    }
  }
  return not_found();
}

// Ends a sign-in at the provider by building the address to send the browser back to. The script
// decides whether it carries an error, nothing but the state, or a new code that is remembered
// with the flow's email and challenge. An unknown state gives an empty string, so callers check
// the state first.
std::string AccountCore::sso_callback(const std::string& state, bool stale) {
  const auto it = sso_flows_.find(state);
  if (it == sso_flows_.end()) return {};
  const SsoFlow& flow = it->second;
  core::text::FormPairs pairs;
  switch (script_.sso_idp) {
    case SsoIdpMode::Error:
      pairs.emplace_back("error", script_.sso_error);
      if (script_.sso_error_description) pairs.emplace_back("error_description", *script_.sso_error_description);
      break;
    case SsoIdpMode::NoCode:
      break;
    default: {
      const std::string code = random_text(kSsoCodeBytes);
      sso_codes_[code] = SsoCode{flow.email, flow.challenge, clock_.now()};
      pairs.emplace_back("code", code);
    }
  }
  // A stale callback carries an altered state, which the client has to reject. Its flow is kept so
  // that the right callback can still follow.
  pairs.emplace_back("state", stale ? state + "-stale" : state);
  const std::string location = flow.redirect + "?" + core::text::form_encode(pairs);
  // Comes after the last use of `flow`, which refers to the entry that is erased here. From then
  // on the state is unknown, so a sign-in can be finished once.
  if (!stale) sso_flows_.erase(it);
  return location;
}

Answer AccountCore::sso_start(std::string_view query) {
  const auto pairs = core::text::form_decode(query);
  // A bad request is answered with a page instead of a redirect, since the address to redirect to
  // has not been accepted at this point.
  if (last_value(pairs, "client") != "app") return bad_sso_request("The client is not known.");
  const std::string redirect = last_value(pairs, "redirect_uri");
  if (!loopback_callback(redirect)) return bad_sso_request("The redirect address is not allowed.");
  const std::string challenge = last_value(pairs, "code_challenge");
  if (challenge.size() != kChallengeChars) return bad_sso_request("The code challenge is not valid.");
  const std::string state = last_value(pairs, "state");
  if (state.empty()) return bad_sso_request("The state is missing.");
  // A second start with the same state replaces the first flow.
  sso_flows_[state] = SsoFlow{last_value(pairs, "email"), redirect, challenge};
  switch (script_.sso_idp) {
    case SsoIdpMode::Form:
      return redirect_to(std::string(kSsoProviderPath) + "?" + core::text::form_encode({{"state", state}}));
    case SsoIdpMode::StaleStateFirst:
      return redirect_to(sso_callback(state, true));
    // Here the provider shows no page: the browser goes straight back with a code, an error or the
    // bare state, as the script's mode says.
    default:
      return redirect_to(sso_callback(state, false));
  }
}

Answer AccountCore::sso_provider_page(std::string_view query) {
  const std::string state = last_value(core::text::form_decode(query), "state");
  const auto it = sso_flows_.find(state);
  if (it == sso_flows_.end()) return bad_sso_request("This sign-in is not known.");
  if (script_.sso_idp == SsoIdpMode::StaleStateFirst) {
    // Building the right address uses up the flow, so the page can be loaded once per sign-in and
    // `it` must not be used after this call. The address holds "&" characters, which is why it is
    // escaped for the attribute.
    const std::string right = sso_callback(state, false);
    return html_answer(200, "Sign in", "<p><a id=\"continue\" href=\"" + html_text(right) + "\">Continue</a></p>");
  }
  std::string inner = "<h1>Sign in</h1>\n<form method=\"post\" action=\"" + std::string(kSsoProviderPath) + "\">\n";
  inner += "<p id=\"email\">" + html_text(it->second.email) + "</p>\n";
  // The state goes through the form as a hidden field, since it is what ties the submission to its
  // flow.
  inner += "<input type=\"hidden\" name=\"state\" value=\"" + html_text(state) + "\">\n";
  inner += "<label>Password <input id=\"password\" type=\"password\" name=\"password\"></label>\n";
  inner += "<button id=\"submit\" type=\"submit\">Sign in</button>\n</form>";
  return html_answer(200, "Sign in", inner);
}

Answer AccountCore::sso_provider_submit(std::string_view form) {
  // The state is the one field read from the form. What was typed as password has no influence on
  // the result.
  const std::string state = last_value(core::text::form_decode(form), "state");
  if (!sso_flows_.contains(state)) return bad_sso_request("This sign-in is not known.");
  return redirect_to(sso_callback(state, false));
}

Answer AccountCore::sso_token(const json::Value& b) {
  if (auto bad = check_fields(b, {{"code", Want::String, true}, {"code_verifier", Want::String, true}})) return *bad;
  const auto it = sso_codes_.find(std::string(text_of(b, "code")));
  if (it == sso_codes_.end()) return error_answer(400, kSsoCodeText);
  // A copy, because the entry is erased on the next line and its values are still needed.
  const SsoCode code = it->second;
  sso_codes_.erase(it);  // valid once, whatever the outcome
  // The code ends at exactly 60 seconds. The verifier must hash to the challenge given at the
  // start, which ties the code to the client that began the sign-in.
  if (clock_.now() - code.created >= kSsoCodeLife || pkce_challenge(text_of(b, "code_verifier")) != code.challenge)
    return error_answer(400, kSsoCodeText);
  // The first sign-in through the provider creates the account, marked as having no password. The
  // user is looked up again afterwards, because adding one may have moved the list.
  if (!user_by_email(code.email)) {
    ScriptAccount a{.email = code.email, .password = {}};
    a.has_password = false;
    add_account(a);
  }
  return sign_in_answer(*user_by_email(code.email));
}

Answer AccountCore::sign_in_answer(const User& user) {
  const std::string token = random_text(kTokenBytes);
  // The session starts without a device. The client has to register one through
  // put_current_device() before calls that need it, such as relay_key(), can work.
  sessions_[token] = Session{user.id, {}};
  ++counters_.sign_ins;
  json::Value v = json::Value::object();
  v.set("token", token);
  v.set("user", user_json(user.id, user.account));
  return json_answer(200, v);
}

Answer AccountCore::patch_me(const Caller& c, const json::Value& b) {
  if (auto bad = check_fields(b, {{"name", Want::String, true, true}})) return *bad;
  auto it = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.id == c.user_id; });
  if (it == users_.end()) return error_answer(401, kBadCredentialText);
  const json::Value* name = b.find("name");
  // Null clears the name. The pointer needs no test, since the check above has required the
  // member.
  it->account.name = name->is_string() ? std::optional<std::string>(*name->if_string()) : std::nullopt;
  json::Value v = json::Value::object();
  v.set("user", user_json(it->id, it->account));
  return json_answer(200, v);
}

json::Value AccountCore::device_view(const Device& d, bool current) const {
  // Works on a copy of the record. "current" depends on who asks and "online" on the moment, so
  // both are computed for each view and are not kept in the record.
  json::Value v = d.record;
  v.set("current", current);
  v.set("online", device_online(d));
  return v;
}

bool AccountCore::device_online(const Device& d) const {
  const auto scripted = script_.device_online.find(d.public_key);
  // A scripted state wins in both directions: a device can be shown offline while it has a link,
  // or online without one.
  return scripted != script_.device_online.end() ? scripted->second : d.links > 0;
}

Answer AccountCore::wake_device(const Caller& c, std::string_view id) {
  const auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const Device& d) { return d.user_id == c.user_id && d.id == id; });
  if (it == devices_.end()) return error_answer(404, kUnknownDeviceText);
  const json::Value* wake = it->record.find("wake");
  auto list = [&](std::string_view key) {
    // An array is returned even if the device gave no wake data or gave it in another form, so the
    // client and the helpers can go through it without a test.
    const json::Value* v = wake ? wake->find(key) : nullptr;
    return v && v->is_array() ? *v : json::Value::array();
  };
  json::Value frame = json::Value::object();
  frame.set("type", "wake");
  frame.set("macs", list("macs"));
  frame.set("broadcasts", list("broadcasts"));
  const json::Value* name = it->record.find("name");
  frame.set("device", name && name->is_string() ? *name : json::Value(""));
  json::Value v = json::Value::object();
  v.set("macs", list("macs"));
  v.set("broadcasts", list("broadcasts"));
  // The other online devices of the account send the packets; the caller's
  // own device sends them itself, so it is not told (it would send twice).
  const auto session = sessions_.find(c.token);
  const std::string callers_device = session == sessions_.end() ? std::string() : session->second.device_id;
  std::vector<std::pair<std::string, std::string>> frames;
  for (const auto& d : devices_)
    if (d.user_id == c.user_id && d.id != it->id && d.id != callers_device && device_online(d))
      frames.emplace_back(d.id, frame.to_text());
  // Counts the devices the packet request is addressed to, not those that have carried it out. 0
  // tells the caller that no other device can help.
  v.set("helpers", static_cast<std::int64_t>(frames.size()));
  Answer out = json_answer(200, v);
  out.device_frames = std::move(frames);
  return out;
}

std::string AccountCore::rfc3339(std::chrono::system_clock::time_point t) const {
  // Fractions are cut to the whole second before the conversion. The text is in UTC with a "Z" and
  // has 20 characters for a four-digit year, so the buffer has room to spare.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return stamp;
}

Answer AccountCore::list_agents(const Caller& c) {
  const User* user = user_by_id(c.user_id);
  json::Value list = json::Value::array();
  for (const auto& a : script_.agents) {
    // Skips other users' agents and those revoked since the script was set. The email is compared
    // exactly here, letter case included, so the script has to write it as in the account.
    if (!user || a.email != user->account.email || revoked_agents_.contains({a.email, a.id})) continue;
    json::Value scopes = json::Value::array();
    for (const auto& s : a.scopes) scopes.push_back(s);
    json::Value v = json::Value::object();
    v.set("id", a.id);
    v.set("client_id", "client-" + a.id);
    v.set("client_name", a.client_name);
    v.set("scopes", std::move(scopes));
    v.set("created_at", rfc3339(started_));
    v.set("last_used_at", a.last_used.empty() ? json::Value() : json::Value(a.last_used));
    // 30 days after the start time that also serves as the creation time, so both stay the same
    // from call to call.
    v.set("expires_at", rfc3339(started_ + std::chrono::hours(24 * 30)));
    list.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v.set("agents", std::move(list));
  return json_answer(200, v);
}

Answer AccountCore::agent_activity(const Caller& c) {
  const User* user = user_by_id(c.user_id);
  json::Value list = json::Value::array();
  // The script lists them oldest first.
  for (auto it = script_.agent_activity.rbegin(); it != script_.agent_activity.rend(); ++it)
    if (user && it->first == user->account.email) list.push_back(json::Value::parse(it->second).value());
  json::Value v = json::Value::object();
  v.set("activity", std::move(list));
  return json_answer(200, v);
}

Answer AccountCore::revoke_agent(const Caller& c, std::string_view id) {
  const User* user = user_by_id(c.user_id);
  // Revoking is remembered in a set of its own and the script stays untouched; a new script
  // empties that set. Revoking the same agent a second time finds nothing and is a 404.
  for (const auto& a : script_.agents)
    if (user && a.email == user->account.email && a.id == id && !revoked_agents_.contains({a.email, a.id})) {
      revoked_agents_.insert({a.email, a.id});
      return no_content();
    }
  return error_answer(404, "Connected app not found.");
}

Answer AccountCore::presence(const Caller& c, const json::Value& body) {
  const json::Value* ids = body.find("ids");
  if (!ids || !ids->is_array()) return error_answer(400, kBadRequestText);
  json::Value online = json::Value::array();
  // One entry that is not a string refuses the whole request. Ids that are offline, unknown or
  // another user's are simply missing from the result, and the rest keep the spelling and the
  // order in which they were asked for.
  for (const auto& id : *ids->if_array()) {
    const std::string* text = id.if_string();
    if (!text) return error_answer(400, kBadRequestText);
    // A device id or a relay id.
    const bool on = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) {
      if (d.user_id != c.user_id || !device_online(d)) return false;
      const json::Value* relay = d.record.find("relay_id");
      return d.id == *text || (relay && relay->if_string() && *relay->if_string() == *text);
    });
    if (on) online.push_back(*text);
  }
  json::Value v = json::Value::object();
  v.set("online", std::move(online));
  return json_answer(200, v);
}

json::Value AccountCore::guest_view(const Guest& g) const {
  json::Value v = g.record;
  v.set("online", g.links > 0);
  return v;
}

// Registers the device behind a session, or updates it. The key identifies the device: the same
// user with the same key keeps the old id, while a new key adds a device. The session is then tied
// to it, which later calls use to find the caller's device.
Answer AccountCore::put_current_device(const Caller& c, const json::Value& b) {
  if (auto bad = check_fields(b, {{"name", Want::String},
                                  {"platform", Want::String},
                                  {"app_version", Want::String},
                                  {"protocol", Want::Number},
                                  {"allow_agent", Want::Bool},
                                  {"allow_shell", Want::Bool},
                                  {"relay_id", Want::String},
                                  {"public_key", Want::String, true},
                                  {"wake", Want::Object},
                                  {"inventory", Want::Object}}))
    return *bad;
  const auto key = key_from_hex(text_of(b, "public_key"));
  if (!key) return error_answer(400, kPublicKeyText);
  // The refusal is built in advance because it also holds the verdict, which is needed on both
  // ways out. The proof is checked even if the script does not demand one, so its challenge is
  // used up and the counts are right.
  Answer refusal = error_answer(403, kProofRequiredText);
  refusal.proof = check_proof(b.find("proof"), kDeviceContext, *key);
  if (script_.require_proof && refusal.proof != ProofVerdict::Valid) return refusal;

  const std::string public_key = to_hex(*key);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.user_id == c.user_id && d.public_key == public_key; });
  if (it == devices_.end()) {
    devices_.push_back(Device{.id = new_uuid(), .user_id = c.user_id, .public_key = public_key});
    // Adding may have moved the list, so the iterator is taken anew.
    it = devices_.end() - 1;
  }
  json::Value record = json::Value::object();
  record.set("id", it->id);
  // The record is rebuilt from the body, so a member that is not sent this time is gone from it.
  // The proof is not kept, the id is the server's own, and the other two are computed by
  // device_view().
  for (const auto& member : *b.if_object())
    if (member.key != "proof" && member.key != "id" && member.key != "current" && member.key != "online")
      record.set(member.key, member.value);
  // Plays a server that turns the permission down: the request succeeds and the answer shows
  // false, so the client has to read it back.
  if (script_.refuse_allow_agent && bool_of(record, "allow_agent", false)) record.set("allow_agent", false);
  if (script_.refuse_allow_shell && bool_of(record, "allow_shell", false)) record.set("allow_shell", false);
  it->record = std::move(record);
  sessions_[c.token].device_id = it->id;
  ++counters_.registrations;

  json::Value v = json::Value::object();
  v.set("device", device_view(*it, true));
  Answer a = json_answer(200, v);
  // handle() counts the verdict from the answer that goes out.
  a.proof = refusal.proof;
  return a;
}

// A fresh copy of people and devices for each call, so the organisations' code sees the present
// names and online states and cannot change this core's lists.
OrgWorld AccountCore::org_world() const {
  OrgWorld w;
  for (const auto& u : users_) w.people[u.id] = OrgPerson{u.account.name.value_or(std::string()), u.account.email};
  for (const auto& d : devices_) w.devices[d.id] = OrgDeviceRecord{d.user_id, d.record, device_online(d)};
  return w;
}

Answer AccountCore::list_devices(const Caller& c) {
  // The token has just been found by authenticate(), so this looks up the session and does not
  // create one. With no device registered the id is empty and matches none.
  const std::string& mine = sessions_[c.token].device_id;
  json::Value list = json::Value::array();
  for (const auto& d : devices_)
    if (d.user_id == c.user_id) list.push_back(device_view(d, d.id == mine));
  json::Value v = json::Value::object();
  v.set("devices", std::move(list));
  return json_answer(200, v);
}

namespace {
constexpr std::string_view kTunnelDomain = "tunnels.standin.test";
constexpr std::int64_t kTunnelsPerDevice = 8;
}  // namespace

json::Value AccountCore::tunnel_view(const Tunnel& t, const std::string& caller_device) const {
  std::string device_name;
  for (const auto& d : devices_) {
    if (d.id != t.device_id) continue;
    const json::Value* n = d.record.find("name");
    if (n && n->is_string()) device_name = *n->if_string();
  }
  // A tunnel without a name is reached under its id: the name "blog" gives a host that starts with
  // "blog.", and null gives one that starts with the UUID.
  const std::string host = (t.name.is_string() ? *t.name.if_string() : t.id) + "." + std::string(kTunnelDomain);
  json::Value v = json::Value::object();
  v.set("id", t.id);
  v.set("name", t.name);
  v.set("url", "https://" + host);
  v.set("label", t.label);
  v.set("host_header", t.host_header);
  v.set("enabled", t.enabled);
  v.set("device_id", t.device_id);
  v.set("device_name", device_name);
  v.set("this_device", t.device_id == caller_device);
  v.set("detached", false);
  const auto sockets = tunnel_sockets_.find(t.device_id);
  // Needs both the switch and at least one open socket from the tunnel's device. An entry can be
  // there with a count of 0, hence the second test.
  v.set("online", t.enabled && sockets != tunnel_sockets_.end() && sockets->second > 0);
  v.set("created_at", t.created_at);
  v.set("last_used_at", t.last_used_at.empty() ? json::Value(nullptr) : json::Value(t.last_used_at));
  v.set("month_bytes", std::int64_t{0});
  return v;
}

Answer AccountCore::list_tunnels(const Caller& c) {
  const std::string& mine = sessions_[c.token].device_id;
  json::Value v = json::Value::object();
  v.set("available", script_.tunnels_available);
  // If the script says so, the member is missing altogether instead of being an empty list, so a
  // client can be tested against both.
  if (script_.tunnels_list) {
    json::Value list = json::Value::array();
    for (const auto& t : tunnels_)
      if (t.user_id == c.user_id) list.push_back(tunnel_view(t, mine));
    v.set("tunnels", std::move(list));
  }
  v.set("domain", std::string(kTunnelDomain));
  v.set("max_per_device", kTunnelsPerDevice);
  json::Value usage = json::Value::object();
  usage.set("month_bytes", std::int64_t{0});
  v.set("usage", std::move(usage));
  return json_answer(200, v);
}

namespace {
// The members an add or an edit may set; a wrong type is refused.
std::optional<Answer> read_tunnel_members(const json::Value& body, std::optional<std::string>& label,
                                          std::optional<json::Value>& host_header, std::optional<json::Value>& name,
                                          std::optional<bool>& enabled) {
  // A member that is absent leaves its output unset, while null for the host header or the name is
  // passed on as a value. An edit can thus tell "leave it" from "clear it". On a refusal some
  // outputs may be filled already, so the caller has to drop them.
  if (const json::Value* l = body.find("label")) {
    if (!l->is_string()) return error_answer(422, "\"label\" must be a string.");
    label = *l->if_string();
  }
  if (const json::Value* h = body.find("host_header")) {
    if (!h->is_string() && !h->is_null()) return error_answer(422, "\"host_header\" must be a string or null.");
    host_header = *h;
  }
  if (const json::Value* n = body.find("name")) {
    if (!n->is_string() && !n->is_null()) return error_answer(422, "\"name\" must be a string or null.");
    name = *n;
  }
  if (const json::Value* e = body.find("enabled")) {
    if (!e->is_bool()) return error_answer(422, "\"enabled\" must be a boolean.");
    enabled = *e->if_bool();
  }
  return std::nullopt;
}
}  // namespace

Answer AccountCore::create_tunnel(const Caller& c, const json::Value& body) {
  std::optional<std::string> label;
  std::optional<json::Value> host_header, name;
  std::optional<bool> enabled;
  if (auto bad = read_tunnel_members(body, label, host_header, name, enabled)) return std::move(*bad);
  Tunnel t;
  t.id = new_uuid();
  t.user_id = c.user_id;
  // Empty if the session has not registered a device yet; the tunnel is stored all the same.
  t.device_id = sessions_[c.token].device_id;
  t.name = name.value_or(json::Value(nullptr));
  t.label = label.value_or("");
  t.host_header = host_header.value_or(json::Value(nullptr));
  t.created_at = rfc3339(std::chrono::system_clock::now());
  tunnels_.push_back(t);
  json::Value v = json::Value::object();
  // The tunnel is in the list by now. With this setting the answer just does not describe it, so
  // the client has to fetch the list.
  if (!script_.tunnel_answer) {
    v.set("ok", true);
    return json_answer(201, v);
  }
  v.set("tunnel", tunnel_view(t, t.device_id));
  return json_answer(201, v);
}

Answer AccountCore::patch_tunnel(const Caller& c, std::string_view id, const json::Value& body) {
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(),
                         [&](const Tunnel& t) { return t.id == id && t.user_id == c.user_id; });
  if (it == tunnels_.end()) return not_found();
  std::optional<std::string> label;
  std::optional<json::Value> host_header, name;
  std::optional<bool> enabled;
  // All members are checked before the first is applied, so a refused edit changes nothing.
  // Another user's tunnel has already been answered like an unknown one.
  if (auto bad = read_tunnel_members(body, label, host_header, name, enabled)) return std::move(*bad);
  if (label) it->label = *label;
  if (host_header) it->host_header = *host_header;
  if (name) it->name = *name;
  if (enabled) it->enabled = *enabled;
  json::Value v = json::Value::object();
  v.set("tunnel", tunnel_view(*it, sessions_[c.token].device_id));
  return json_answer(200, v);
}

Answer AccountCore::delete_tunnel(const Caller& c, std::string_view id) {
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(),
                         [&](const Tunnel& t) { return t.id == id && t.user_id == c.user_id; });
  if (it == tunnels_.end()) return not_found();
  tunnels_.erase(it);
  return no_content();
}

Answer AccountCore::tunnel_log(const Caller& c, std::string_view id) {
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(),
                         [&](const Tunnel& t) { return t.id == id && t.user_id == c.user_id; });
  if (it == tunnels_.end()) return not_found();
  json::Value list = json::Value::array();
  // Newest first, because record_visit() adds at the front.
  for (const auto& visit : it->visits) list.push_back(visit);
  json::Value v = json::Value::object();
  v.set("requests", std::move(list));
  return json_answer(200, v);
}

// Counts sockets instead of keeping a flag, since a device may open a new one before the old one
// is closed. The count stops at 0, so a surplus close does not swallow the next open.
void AccountCore::tunnel_socket_changed(const std::string& device_id, bool open) {
  if (device_id.empty()) return;
  int& n = tunnel_sockets_[device_id];
  n = std::max(0, n + (open ? 1 : -1));
}

std::vector<std::string> AccountCore::tunnel_ids() const {
  std::vector<std::string> ids;
  for (const auto& t : tunnels_) ids.push_back(t.id);
  return ids;
}

namespace {
constexpr std::size_t kKeptVisits = 100;

// Visitors write these bytes: anything but printable ASCII becomes "?", so
// the log stays valid JSON text.
std::string printable(std::string_view text) {
  // Cut before it is cleaned, so a single visitor cannot make an entry of any length.
  std::string out(text.substr(0, 2048));
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
  return out;
}

std::string_view first_line(std::string_view head) {
  const std::size_t end = head.find("\r\n");
  // Without a line end there is no first line: an unfinished one counts as missing, not as a short
  // one.
  return end == std::string_view::npos ? std::string_view() : head.substr(0, end);
}

// The value of one header of an HTTP head, by its name in any case.
std::string_view header_value(std::string_view head, std::string_view name) {
  // Starts at the end of the request line, so that line is not taken for a header.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(at, end - at);
    // The length test comes first, so the index is valid. The colon has to follow the name
    // directly, which keeps "User-Agent-X" from matching "User-Agent". The first header that
    // matches is the one returned.
    if (line.size() > name.size() && line[name.size()] == ':' && lower_ascii(line.substr(0, name.size())) == lower_ascii(name)) {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return line;
    }
    // Points at the line end just found; the next round steps over its two characters.
    at = end;
  }
  return {};
}
}  // namespace

void AccountCore::record_visit(std::string_view tunnel_id, const TunnelVisit& visit) {
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const Tunnel& t) { return t.id == tunnel_id; });
  if (it == tunnels_.end()) return;
  // "GET /path HTTP/1.1"; a visitor that sent no request line leaves both empty.
  const std::string_view request = first_line(visit.request_head);
  std::string_view method, path;
  if (const std::size_t sp = request.find(' '); sp != std::string_view::npos) {
    method = request.substr(0, sp);
    path = request.substr(sp + 1);
    // Cuts at the last space, the one before the version, so a target that contains spaces stays
    // whole: "/a b HTTP/1.1" gives "/a b".
    if (const std::size_t sp2 = path.rfind(' '); sp2 != std::string_view::npos) path = path.substr(0, sp2);
  }
  // "HTTP/1.0 200 OK"; a target that never answered is a bad gateway.
  std::int64_t status = 502;
  const std::string_view response = first_line(visit.response_head);
  if (const std::size_t sp = response.find(' '); response.rfind("HTTP/", 0) == 0 && sp != std::string_view::npos) {
    std::int64_t n = 0;
    const std::string_view digits = response.substr(sp + 1, 3);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Three digits from 100 to 599 replace the 502. A cut-off status such as "20" parses as a
    // number but is below the range, so the 502 stays.
    if (ec == std::errc() && end == digits.data() + digits.size() && n >= 100 && n <= 599) status = n;
  }
  const std::string agent = printable(header_value(visit.request_head, "User-Agent"));
  // The application is the agent's first product name ("curl" of "curl/8.1").
  const std::string app = agent.substr(0, agent.find_first_of("/ "));

  it->last_used_at = rfc3339(std::chrono::system_clock::now());
  json::Value entry = json::Value::object();
  entry.set("at", it->last_used_at);
  entry.set("method", printable(method));
  entry.set("path", printable(path));
  entry.set("status", status);
  entry.set("ms", visit.ms);
  entry.set("app", app);
  entry.set("user_agent", agent);
  entry.set("ip", printable(visit.from));
  it->visits.push_front(std::move(entry));
  // One entry comes in per visit, so dropping one is enough to stay at the limit. The oldest is at
  // the back.
  if (it->visits.size() > kKeptVisits) it->visits.pop_back();
}

Answer AccountCore::list_alerts(const Caller& c, std::string_view query) {
  // The smallest value there is, so without "after" each alert passes the test below.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  std::int64_t limit = 20;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // A parameter without "=" is skipped. One with "=" must have a whole number as its value even
    // if its name is unknown, or the query is refused. A negative limit becomes 0 and gives an
    // empty list.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return error_answer(400, "Bad query.");
    if (name == "after") after = n;
    if (name == "limit") limit = std::max<std::int64_t>(0, n);
  }
  const User* user = user_by_id(c.user_id);
  // The script cannot know the ids given at run time, so it writes "self" for the user's first
  // device. It stays empty if the user has none.
  std::string first_device;
  for (const auto& d : devices_)
    if (d.user_id == c.user_id) {
      first_device = d.id;
      break;
    }
  std::vector<const ScriptAlert*> mine;
  for (const auto& a : script_.alerts)
    if (user && a.email == user->account.email && a.id > after) mine.push_back(&a);
  // Sorted before it is cut, so the limit keeps the newest. With ids 4 to 9, after=5 and limit=2
  // give 9 and 8.
  std::stable_sort(mine.begin(), mine.end(), [](const ScriptAlert* x, const ScriptAlert* y) { return x->id > y->id; });
  if (static_cast<std::int64_t>(mine.size()) > limit) mine.resize(static_cast<std::size_t>(limit));
  json::Value list = json::Value::array();
  for (const ScriptAlert* a : mine) {
    const std::string device = a->device == "self" ? first_device : a->device;
    json::Value detail = a->detail.empty() ? json::Value::object() : json::Value::parse(a->detail).value();
    // The device's name is filled in unless the script has put one in the detail.
    if (!detail.find("name")) {
      for (const auto& d : devices_)
        if (d.id == device)
          if (const json::Value* name = d.record.find("name")) detail.set("name", *name);
    }
    // The age counts back from the start time, not from this request, so an alert shows the same
    // time on each call.
    const auto created = std::chrono::floor<std::chrono::seconds>(started_ - std::chrono::seconds(a->age_s));
    json::Value v = json::Value::object();
    v.set("id", a->id);
    v.set("kind", a->kind);
    v.set("device_id", device);
    const std::time_t secs = std::chrono::system_clock::to_time_t(created);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    v.set("created_at", std::string(stamp));
    v.set("detail", std::move(detail));
    list.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out.set("alerts", std::move(list));
  return json_answer(200, out);
}

Answer AccountCore::patch_device(const Caller& c, std::string_view id, const json::Value& b) {
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.user_id == c.user_id && d.id == id; });
  if (it == devices_.end()) return error_answer(404, kUnknownDeviceText);
  // Checked as a whole before the first member is written. Members outside this list are ignored
  // and not stored, so the key or the id cannot be changed this way.
  if (auto bad = check_fields(b, {{"name", Want::String},
                                  {"allow_agent", Want::Bool},
                                  {"allow_shell", Want::Bool},
                                  {"alert_offline", Want::Bool},
                                  {"alert_disk", Want::Bool}}))
    return *bad;
  for (const std::string_view key : {"name", "allow_agent", "allow_shell", "alert_offline", "alert_disk"})
    if (const json::Value* v = b.find(key)) it->record.set(key, *v);
  json::Value v = json::Value::object();
  v.set("device", device_view(*it, it->id == sessions_[c.token].device_id));
  return json_answer(200, v);
}

Answer AccountCore::delete_device(const Caller& c, std::string_view id) {
  const auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const Device& d) { return d.user_id == c.user_id && d.id == id; });
  if (it == devices_.end()) return error_answer(404, kUnknownDeviceText);
  // Sessions that used the device stay signed in but lose the tie to it. They then count as having
  // no device, and relay_key() answers them with the 409 until one registers again.
  for (auto& [token, session] : sessions_)
    if (session.device_id == id) session.device_id.clear();
  devices_.erase(it);
  return no_content();
}

Answer AccountCore::challenge() {
  const auto now = clock_.now();
  // Old challenges are cleared out when a new one is asked for, so no timer is needed. If the list
  // is still full, whichever entry the container holds first has to go; its place depends on the
  // random text, not on its age.
  std::erase_if(challenges_, [&](const auto& c) { return now - c.second >= kChallengeLifetime; });
  if (challenges_.size() >= kMaxChallenges) challenges_.erase(challenges_.begin());
  const std::string text = random_text(kChallengeBytes);
  challenges_[text] = now;
  json::Value v = json::Value::object();
  v.set("server_key", server_public_hex());
  v.set("challenge", text);
  return json_answer(200, v);
}

ProofVerdict AccountCore::check_proof(const json::Value* proof, std::string_view context,
                                      const crypto::X25519Key& device_public) {
  // No proof and a bad proof are different verdicts: a missing one adds to neither count in
  // handle(), a bad one is counted as invalid.
  if (!proof) return ProofVerdict::Absent;
  if (!proof->is_object()) return ProofVerdict::Invalid;
  const std::string_view challenge = text_of(*proof, "challenge");
  const auto mac = base64url_decode(text_of(*proof, "mac"));
  // A challenge serves one proof, good or bad.
  const auto it = challenges_.find(std::string(challenge));
  if (it == challenges_.end()) return ProofVerdict::Invalid;
  // Read before the entry is erased. Erasing comes ahead of the remaining checks, so that even a
  // proof with a malformed code uses up its challenge.
  const bool fresh = clock_.now() - it->second < kChallengeLifetime;
  challenges_.erase(it);
  if (!fresh || !mac || mac->size() != crypto::kSha256Len) return ProofVerdict::Invalid;
  crypto::X25519Key shared = crypto::x25519(server_secret_, device_public);
  bool ok = false;
  // An all-zero result means that the device's public key adds nothing of its own to the
  // agreement, so anyone could compute the code. Such a key fails without a comparison.
  if (!crypto::is_all_zero(shared)) {
    // The context differs per endpoint and goes into the code, so a proof made for registering a
    // device does not serve for a relay key.
    const auto expected = crypto::key_proof(shared, context, challenge, device_public);
    ok = crypto::constant_time_equal(expected, *mac);
  }
  // The shared secret is overwritten on both outcomes, before the only return that follows its
  // computation.
  crypto::wipe(shared);
  return ok ? ProofVerdict::Valid : ProofVerdict::Invalid;
}

Answer AccountCore::grant(const std::string& key) const {
  json::Value v = json::Value::object();
  v.set("address", script_.relay_address);
  v.set("key", key);
  // Sends a member of the wrong JSON type on purpose, to see how a client copes with it.
  if (script_.relay_server_key_number) {
    v.set("server_key", kServerKeyNumber);
  } else {
    v.set("server_key", server_public_hex());
  }
  return json_answer(200, v);
}

Answer AccountCore::relay_key(const Caller& c, const json::Value& b) {
  const std::string& device_id = sessions_[c.token].device_id;
  const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device_id; });
  // The device may be missing because none was registered or because it was deleted since.
  if (device_id.empty() || it == devices_.end()) return error_answer(409, kNoDeviceText);
  Answer refusal = error_answer(403, kProofRequiredText);
  // The dereference needs a stored key of 64 hex digits; registration and seeding both write it
  // that way.
  refusal.proof = check_proof(b.find("proof"), kRelayKeyContext, *key_from_hex(it->public_key));
  if (script_.require_proof && refusal.proof != ProofVerdict::Valid) return refusal;
  // Made at the first request and kept, so a device gets the same key each time. A key from the
  // script takes its place in the answer, but the stored one stays.
  if (it->relay_key.empty()) it->relay_key = random_text(kTokenBytes);
  ++counters_.grants;
  Answer a = grant(script_.relay_key.value_or(it->relay_key));
  a.proof = refusal.proof;
  return a;
}

Answer AccountCore::relay_guest(const json::Value& b) {
  if (auto bad = check_fields(b, {{"public_key", Want::String, true},
                                  {"name", Want::String},
                                  {"platform", Want::String},
                                  {"app_version", Want::String}}))
    return *bad;
  const auto key = key_from_hex(text_of(b, "public_key"));
  if (!key) return error_answer(400, kPublicKeyText);
  Answer refusal = error_answer(403, kProofRequiredText);
  refusal.proof = check_proof(b.find("proof"), kRelayGuestContext, *key);
  if (script_.require_proof && refusal.proof != ProofVerdict::Valid) return refusal;

  const std::string public_key = to_hex(*key);
  Guest g;
  // A guest is recognised by its public key. It is taken out of the list and put back at the end,
  // so it keeps its id, its permissions and its link count but becomes the newest. A new guest
  // starts with both permissions off.
  if (const auto it = std::find_if(guests_.begin(), guests_.end(), [&](const Guest& x) { return x.public_key == public_key; });
      it != guests_.end()) {
    g = std::move(*it);
    guests_.erase(it);
  } else {
    g.public_key = public_key;
    g.record = json::Value::object();
    g.record.set("id", new_uuid());
    g.record.set("public_key", public_key);
    g.record.set("allow_agent", false);
    g.record.set("allow_shell", false);
  }
  for (const std::string_view member : {"name", "platform", "app_version"})
    if (const json::Value* v = b.find(member)) g.record.set(member, *v);
  // The scripted key goes to each guest, so several may share one. That is why lookups by key go
  // through the list from the back. Otherwise a guest keeps the key it was first given.
  if (script_.relay_key) {
    g.key = *script_.relay_key;
  } else if (g.key.empty()) {
    g.key = random_text(kTokenBytes);
  }
  guests_.push_back(std::move(g));  // the newest grant answers for its key
  ++counters_.grants;
  Answer a = grant(guests_.back().key);
  a.proof = refusal.proof;
  return a;
}

Answer AccountCore::put_guest(const Caller& c, const json::Value& b) {
  if (auto bad = check_fields(b, {{"allow_agent", Want::Bool, true}, {"allow_shell", Want::Bool, true}})) return *bad;
  // authenticate() found this key a moment ago, so the search has a hit. Going from the back picks
  // the newest guest that holds it.
  auto it = std::find_if(guests_.rbegin(), guests_.rend(), [&](const Guest& g) { return g.key == c.guest_key; });
  it->record.set("allow_agent", *b.find("allow_agent"));
  it->record.set("allow_shell", *b.find("allow_shell"));
  json::Value v = json::Value::object();
  v.set("guest", guest_view(*it));
  return json_answer(200, v);
}

Answer AccountCore::claim_guest(const Caller& c, const json::Value& b) {
  if (auto bad = check_fields(b, {{"token", Want::String, true}})) return *bad;
  const std::string token(text_of(b, "token"));
  // Asked before the script is, so a token used once stays a 409 even if a later script no longer
  // lists it.
  if (spent_claims_.contains(token)) return error_answer(409, kSpentClaimText);
  const auto claim = script_.guest_claims.find(token);
  if (claim == script_.guest_claims.end()) return error_answer(404, kUnknownClaimText);
  spent_claims_.insert(token);
  auto it = std::find_if(guests_.rbegin(), guests_.rend(), [&](const Guest& g) { return g.key == c.guest_key; });
  json::Value account = json::Value::object();
  account.set("email", claim->second);
  json::Value v = json::Value::object();
  v.set("account", std::move(account));
  v.set("guest", guest_view(*it));
  return json_answer(200, v);
}

Answer AccountCore::trust(const Caller& c, std::string_view key) {
  // A scripted result for this key comes first, with its own status and body, even when the device
  // belongs to the caller.
  if (const auto scripted = script_.trust.find(std::string(key)); scripted != script_.trust.end())
    return Answer{.status = scripted->second.status, .content_type = scripted->second.body.content_type,
                  .body = scripted->second.body.bytes, .scripted = true};
  // Trust covers the caller's own devices. Another user's device is answered like an unknown key:
  // a 200 that says false.
  const bool ours = std::any_of(devices_.begin(), devices_.end(),
                                [&](const Device& d) { return d.user_id == c.user_id && d.public_key == key; });
  json::Value v = json::Value::object();
  v.set("trusted", ours);
  if (ours) v.set("kind", "account");
  return json_answer(200, v);
}

bool AccountCore::link_alive(const Link& link) const {
  // A link of 60 seconds is dead at exactly 60. One made with a lifetime of 0 is dead at once.
  return clock_.now() - link.created < std::chrono::seconds(link.expires_in);
}

namespace {

json::Value link_json(std::string_view id, std::uint64_t expires_in, const std::string& base) {
  json::Value link = json::Value::object();
  link.set("id", id);
  // The lifetime the link was made with, not the time it has left.
  link.set("expires_in", expires_in);
  json::Value v = json::Value::object();
  v.set("link", std::move(link));
  v.set("url", base + "/l/" + std::string(id));
  return v;
}

LinkOwner owner_of(const std::string& user_id, const std::string& guest_key) {
  // Fills one of the two members, so comparing two owners also tells a guest from a user.
  return guest_key.empty() ? LinkOwner{.user_id = user_id} : LinkOwner{.guest_key = guest_key};
}

}  // namespace

Answer AccountCore::create_link(const Caller& c, const json::Value& b) {
  const json::Value* e = b.find("expires_in");
  // A missing member and one that is no whole number both end up empty and get the same 400.
  auto expires_in = e ? e->as_u64() : std::nullopt;
  if (!expires_in) return error_answer(400, "\"expires_in\" must be a whole number of seconds.");
  // As the server does: a lifetime past a week is a week (no time past it is counted).
  expires_in = std::min<std::uint64_t>(*expires_in, kMaxLinkLifetime.count());
  const std::string id = random_text(kLinkIdBytes);
  links_[id] = Link{owner_of(c.user_id, c.guest_key), *expires_in, clock_.now()};
  return json_answer(200, link_json(id, *expires_in, base_url_));
}

Answer AccountCore::get_link(std::string_view id) {
  const auto it = links_.find(std::string(id));
  // An expired link stays in the list but is answered like an unknown one.
  if (it == links_.end() || !link_alive(it->second)) return error_answer(404, kUnknownLinkText);
  return json_answer(200, link_json(id, it->second.expires_in, base_url_));
}

Answer AccountCore::delete_link(const Caller& c, std::string_view id) {
  const auto it = links_.find(std::string(id));
  // Someone else's link gives the same 404 as one that does not exist, so the answer does not
  // reveal it. The age is not looked at: an owner may remove a link that has run out.
  if (it == links_.end() || !(it->second.owner == owner_of(c.user_id, c.guest_key)))
    return error_answer(404, kUnknownLinkText);
  links_.erase(it);
  return no_content();
}

Answer AccountCore::link_used(const Caller& c, std::string_view id) {
  const auto it = links_.find(std::string(id));
  if (it == links_.end() || !(it->second.owner == owner_of(c.user_id, c.guest_key)))
    return error_answer(404, kUnknownLinkText);
  links_.erase(it);  // spent
  return no_content();
}

// Decides whether a link may be opened; it does not open it. Either the refusal is set or the
// owner is, and with it the id of the session's device. A scripted refusal counts as a fault, the
// others as refused.
LinkAdmission AccountCore::admit_link(const RequestRecord& request) {
  ++counters_.requests;
  LinkAdmission out;
  if (auto scripted = scripted_answer(request.method, request.path())) {
    out.refusal = std::move(*scripted);
    return out;
  }
  auto caller = authenticate(request, Accept::Either);
  if (auto* refused = std::get_if<Answer>(&caller)) {
    ++counters_.refused;
    out.refusal = std::move(*refused);
    return out;
  }
  if (request.path() == "/v1/tunnel" && !script_.public_tunnels) {
    ++counters_.refused;
    out.refusal = error_answer(404, kNoPublicTunnelsText);
    return out;
  }
  const auto& c = std::get<Caller>(caller);
  out.owner = owner_of(c.user_id, c.guest_key);
  // A guest has no token, and looking up an empty one would create a session entry.
  if (!c.token.empty()) out.device_id = sessions_[c.token].device_id;
  return out;
}

// Builds the first frame of a link. "online" in it comes from the link count, so this link is
// included only if link_opened() has run before. The device is null for a guest and for a session
// without one.
std::string AccountCore::welcome(const LinkOwner& owner, const std::string& device_id) const {
  json::Value v = json::Value::object();
  v.set("type", "welcome");
  const auto d = std::find_if(devices_.begin(), devices_.end(), [&](const Device& x) { return x.id == device_id; });
  v.set("device", device_id.empty() || d == devices_.end() ? json::Value(nullptr) : device_view(*d, true));
  if (owner.is_guest()) {
    const auto g = std::find_if(guests_.rbegin(), guests_.rend(), [&](const Guest& x) { return x.key == owner.guest_key; });
    v.set("guest", g == guests_.rend() ? json::Value(nullptr) : guest_view(*g));
  }
  return v.to_text();
}

// The count, not a flag, makes a device with two links stay online when one of them closes. Call
// link_closed() with the same owner and device id, or the count will not come back down.
void AccountCore::link_opened(const LinkOwner& owner, const std::string& device_id) {
  ++counters_.links_opened;
  if (owner.is_guest()) {
    const auto g = std::find_if(guests_.rbegin(), guests_.rend(), [&](const Guest& x) { return x.key == owner.guest_key; });
    if (g != guests_.rend()) ++g->links;
    return;
  }
  for (auto& d : devices_)
    if (d.id == device_id) ++d.links;
}

void AccountCore::link_closed(const LinkOwner& owner, const std::string& device_id) {
  ++counters_.links_closed;
  if (owner.is_guest()) {
    const auto g = std::find_if(guests_.rbegin(), guests_.rend(), [&](const Guest& x) { return x.key == owner.guest_key; });
    // A link may outlive the entry it was counted on, for example when restore_state() has
    // replaced the lists in between, so the count is kept from going below 0.
    if (g != guests_.rend() && g->links > 0) --g->links;
    return;
  }
  for (auto& d : devices_)
    if (d.id == device_id && d.links > 0) --d.links;
}

namespace {

constexpr std::size_t kRunsListed = 20;
constexpr std::size_t kRunPreviewChars = 200;
constexpr std::int64_t kRunDefaultTimeout = 60;

bool blank(const json::Value* v) {
  const std::string* s = v ? v->if_string() : nullptr;
  // True for a member that is missing, is not a string, is empty or holds just white space;
  // callers refuse all of these with one message.
  return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The first characters, not cut inside a UTF-8 sequence.
std::string preview_of(std::string_view body) {
  std::size_t i = 0;
  // Each round takes one lead byte and the continuation bytes after it. 200 times "é" is therefore
  // shown in full although it is 400 bytes long.
  for (std::size_t chars = 0; i < body.size() && chars < kRunPreviewChars; ++chars) {
    ++i;
    while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(body.substr(0, i));
}

}  // namespace

Answer AccountCore::list_scripts(const Caller& c) {
  std::vector<const SavedScript*> mine;
  for (const auto& s : scripts_)
    if (s.user_id == c.user_id) mine.push_back(&s);
  // By the bytes of the name, so upper case sorts before lower case. Scripts of the same name keep
  // the order in which they were added.
  std::stable_sort(mine.begin(), mine.end(), [](const SavedScript* a, const SavedScript* b) { return a->name < b->name; });
  json::Value list = json::Value::array();
  for (const SavedScript* s : mine) {
    json::Value v = json::Value::object();
    v.set("id", s->id);
    v.set("name", s->name);
    v.set("body", s->body);
    v.set("created_at", s->created_at);
    v.set("updated_at", s->updated_at);
    list.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v.set("scripts", std::move(list));
  return json_answer(200, v);
}

namespace {
json::Value script_view(const std::string& id, const std::string& name, const std::string& body,
                        const std::string& created, const std::string& updated) {
  json::Value v = json::Value::object();
  v.set("id", id);
  v.set("name", name);
  v.set("body", body);
  v.set("created_at", created);
  v.set("updated_at", updated);
  json::Value out = json::Value::object();
  out.set("script", std::move(v));
  return out;
}
}  // namespace

Answer AccountCore::create_script(const Caller& c, const json::Value& b) {
  if (blank(b.find("name"))) return error_answer(422, kScriptNameText);
  if (blank(b.find("body"))) return error_answer(422, kScriptEmptyText);
  const std::string now = rfc3339(std::chrono::system_clock::now());
  // The name loses its outer white space, while the body is kept exactly as sent, since white
  // space can matter in a script.
  SavedScript s{.id = new_uuid(), .user_id = c.user_id, .name = trimmed(text_of(b, "name")),
                .body = std::string(text_of(b, "body")), .created_at = now, .updated_at = now};
  scripts_.push_back(s);
  return json_answer(201, script_view(s.id, s.name, s.body, s.created_at, s.updated_at));
}

Answer AccountCore::get_script(const Caller& c, std::string_view id) {
  for (const auto& s : scripts_)
    if (s.user_id == c.user_id && s.id == id) return json_answer(200, script_view(s.id, s.name, s.body, s.created_at, s.updated_at));
  return error_answer(404, kUnknownScriptText);
}

Answer AccountCore::patch_script(const Caller& c, std::string_view id, const json::Value& b) {
  auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const SavedScript& s) { return s.user_id == c.user_id && s.id == id; });
  if (it == scripts_.end()) return error_answer(404, kUnknownScriptText);
  // Both are checked before either changes, so a refused change changes nothing.
  const json::Value* name = b.find("name");
  const json::Value* body = b.find("body");
  if (name && blank(name)) return error_answer(422, kScriptNameText);
  if (body && blank(body)) return error_answer(422, kScriptEmptyText);
  // blank() has shown that a member which is there is a string, so the pointer is valid. A member
  // that is absent leaves its value alone.
  if (name) it->name = trimmed(*name->if_string());
  if (body) it->body = *body->if_string();
  it->updated_at = rfc3339(std::chrono::system_clock::now());
  return json_answer(200, script_view(it->id, it->name, it->body, it->created_at, it->updated_at));
}

Answer AccountCore::delete_script(const Caller& c, std::string_view id) {
  auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const SavedScript& s) { return s.user_id == c.user_id && s.id == id; });
  if (it == scripts_.end()) return error_answer(404, kUnknownScriptText);
  scripts_.erase(it);
  return no_content();
}

// No timer ends an overdue run: the two calls that show runs do it first. Deadlines are measured
// on the injected clock, while the time shown comes from the system clock.
void AccountCore::expire_runs() {
  const auto now = clock_.now();
  const std::string at = rfc3339(std::chrono::system_clock::now());
  for (auto& run : runs_)
    for (auto& r : run.results) {
      // Finished results are left alone, so their state and time stay. A result expires at its
      // deadline, not after it.
      if (r.state != "running" || now < r.deadline) continue;
      r.state = "failed";
      r.timed_out = true;
      r.error = kRunNoAnswerText;
      r.finished_at = at;
    }
}

json::Value AccountCore::run_view(const ScriptRun& run) const {
  json::Value results = json::Value::array();
  for (const auto& r : run.results) {
    json::Value v = json::Value::object();
    v.set("device_id", r.device_id);
    v.set("device_name", r.device_name);
    v.set("platform", r.platform);
    v.set("state", r.state);
    v.set("exit_code", r.exit_code ? json::Value(*r.exit_code) : json::Value(nullptr));
    v.set("timed_out", r.timed_out);
    // Empty text inside means "not there" and is shown as null; the two outputs are shown as they
    // are, so an empty output stays an empty string.
    v.set("error", r.error.empty() ? json::Value(nullptr) : json::Value(r.error));
    v.set("stdout", r.stdout_text);
    v.set("stderr", r.stderr_text);
    v.set("finished_at", r.finished_at.empty() ? json::Value(nullptr) : json::Value(r.finished_at));
    results.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v.set("id", run.id);
  v.set("name", run.name);
  v.set("body", run.body);
  v.set("timeout_seconds", run.timeout_seconds);
  v.set("created_at", run.created_at);
  v.set("results", std::move(results));
  return v;
}

Answer AccountCore::list_runs(const Caller& c) {
  expire_runs();
  json::Value list = json::Value::array();
  std::size_t n = 0;
  for (const auto& run : runs_) {
    if (run.user_id != c.user_id) continue;
    // Counts the caller's own runs and stops at the 21st. As start_run() adds at the front, the 20
    // shown are the newest.
    if (n++ == kRunsListed) break;
    json::Value counts = json::Value::object();
    // These have to be all the states that start_run(), expire_runs() and take_link_text() set, or
    // the counts would not add up to the number of devices.
    for (const char* state : {"running", "done", "failed", "offline", "refused"})
      counts.set(state, static_cast<std::int64_t>(std::count_if(run.results.begin(), run.results.end(),
                                                                [&](const RunResult& r) { return r.state == state; })));
    json::Value v = json::Value::object();
    v.set("id", run.id);
    v.set("name", run.name);
    v.set("preview", preview_of(run.body));
    v.set("created_at", run.created_at);
    v.set("timeout_seconds", run.timeout_seconds);
    v.set("counts", std::move(counts));
    v.set("devices", static_cast<std::int64_t>(run.results.size()));
    list.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v.set("runs", std::move(list));
  return json_answer(200, v);
}

Answer AccountCore::get_run(const Caller& c, std::string_view id) {
  expire_runs();
  for (const auto& run : runs_)
    if (run.user_id == c.user_id && run.id == id) {
      json::Value v = json::Value::object();
      v.set("run", run_view(run));
      return json_answer(200, v);
    }
  return error_answer(404, kUnknownRunText);
}

Answer AccountCore::start_run(const Caller& c, const json::Value& b) {
  if (blank(b.find("body"))) return error_answer(422, kScriptEmptyText);
  const json::Value* ids = b.find("devices");
  const json::Value::Array* list = ids ? ids->if_array() : nullptr;
  if (!list || list->empty()) return error_answer(422, kNoRunDevicesText);
  // Pointers into the device list, valid because nothing below adds or removes a device. One id
  // that is unknown, another user's or no string refuses the whole run, before any command is
  // prepared.
  std::vector<const Device*> chosen;
  for (const auto& id : *list) {
    const std::string* text = id.if_string();
    auto d = std::find_if(devices_.begin(), devices_.end(),
                          [&](const Device& x) { return text && x.id == *text && x.user_id == c.user_id; });
    if (d == devices_.end()) return error_answer(422, kForeignRunDeviceText);
    chosen.push_back(&*d);
  }
  // Stays at 60 if the member is missing, is no whole number or is not above 0.
  std::int64_t timeout = kRunDefaultTimeout;
  if (const json::Value* t = b.find("timeout_seconds"))
    if (auto n = t->as_i64(); n && *n > 0) timeout = *n;

  const std::string now = rfc3339(std::chrono::system_clock::now());
  ScriptRun run{.id = new_uuid(), .user_id = c.user_id, .name = trimmed(text_of(b, "name")),
                .body = std::string(text_of(b, "body")), .timeout_seconds = timeout, .created_at = now};
  Answer a;
  for (const Device* d : chosen) {
    RunResult r{.device_id = d->id, .device_name = std::string(text_of(d->record, "name")),
                .platform = std::string(text_of(d->record, "platform"))};
    const bool kvm = r.platform == "nanokvm" || r.platform == "kvm";
    // The order of these cases decides what is reported: a device that does not allow commands is
    // "refused" even while it is offline. Just the last case sends something, and the others are
    // finished at once.
    if (kvm || !bool_of(d->record, "allow_shell", false)) {
      r.state = "refused";
      r.error = kRunCommandsOffText;
      r.finished_at = now;
    } else if (!device_online(*d)) {
      r.state = "offline";
      r.error = kRunOfflineText;
      r.finished_at = now;
    } else if (d->links == 0) {
      // Shown online by the script, but there is no link to send the command on.
      r.state = "failed";
      r.timed_out = true;
      r.error = kRunNoAnswerText;
      r.finished_at = now;
    } else {
      r.state = "running";
      r.command_id = new_uuid();
      // The device gets `timeout` to run the command and some grace on top to report back, so its
      // own timeout report can still arrive before the run is given up here.
      r.deadline = clock_.now() + std::chrono::seconds(timeout) + kRunAnswerGrace;
      json::Value args = json::Value::object();
      args.set("command", run.body);
      args.set("timeout_seconds", timeout);
      json::Value frame = json::Value::object();
      frame.set("type", "command");
      frame.set("id", r.command_id);
      frame.set("name", "run_command");
      frame.set("agent", "scripts");
      frame.set("args", std::move(args));
      a.device_frames.emplace_back(d->id, frame.to_text());
    }
    run.results.push_back(std::move(r));
  }
  json::Value v = json::Value::object();
  // The view is made first, because the run is moved away on the next line.
  v.set("run", run_view(run));
  runs_.insert(runs_.begin(), std::move(run));
  Answer out = json_answer(201, v);
  out.device_frames = std::move(a.device_frames);
  return out;
}

void AccountCore::take_link_text(const std::string& device_id, std::string_view text) {
  auto parsed = json::Value::parse(text);
  if (!parsed.ok() || !parsed->is_object() || text_of(*parsed, "type") != "result") return;
  const std::string_view id = text_of(*parsed, "id");
  if (id.empty()) return;
  for (auto& run : runs_)
    for (auto& r : run.results) {
      // The answer has to come from the device that was asked and carry that command's id. A
      // result that is no longer running is passed over, so an answer after the deadline does not
      // change it.
      if (r.state != "running" || r.device_id != device_id || r.command_id != id) continue;
      r.finished_at = rfc3339(std::chrono::system_clock::now());
      const json::Value* data = parsed->find("data");
      if (!bool_of(*parsed, "ok", false) || !data || !data->is_object()) {
        r.state = "failed";
        const std::string_view error = text_of(*parsed, "error");
        // A refusal without a reason gets the same text as no answer, so a failed result of this
        // kind has something to show.
        r.error = error.empty() ? std::string(kRunNoAnswerText) : std::string(error);
        return;
      }
      const json::Value* code = data->find("exit_code");
      r.exit_code = code ? code->as_i64() : std::nullopt;
      r.timed_out = bool_of(*data, "timed_out", false);
      r.stdout_text = text_of(*data, "stdout");
      r.stderr_text = text_of(*data, "stderr");
      // A missing exit code does not equal 0, so it counts as failed, as does a timeout with code
      // 0.
      r.state = r.exit_code == 0 && !r.timed_out ? "done" : "failed";
      return;
    }
}

}  // namespace kestrune::tools::account_standin
