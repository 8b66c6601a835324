/*
 * Turns each received datagram into the list of datagrams to send back, keeping the registrations,
 * challenges and sessions this needs. handle() expires stale devices, answers STUN, decodes and
 * records the request, applies scripted drops, and then calls the handler for its kind. A device
 * has to register first, since the other handlers check its id and token through authorise().
 * Connect opens the session that Answer and Forward look up. Replies are encoded and collected in
 * a vector, and nothing is sent here; time and random bytes come from the injected clock and
 * random source.
 */
#include "tools/relay_standin/relay_core.hpp"

#include <algorithm>

#include "common/overloaded.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/peer_blob.hpp"
#include "tools/relay_standin/addresses.hpp"
#include "tools/relay_standin/stun.hpp"

namespace kestrune::tools::relay_standin {
namespace {

namespace crypto = core::crypto;

// Records kept for assertions; a long manual run forgets the oldest.
constexpr std::size_t kMaxRecords = 4096;

// Callers append at the back, so begin() is the oldest entry: adding entry 4097 pushes out the
// first.
template <class T>
void keep_bounded(T& container) {
  while (container.size() > kMaxRecords) container.erase(container.begin());
}

}  // namespace

Bytes undecodable_frame() {
  proto::Error e{.code = proto::RelayErrorCode::TargetOffline, .message = {}};
  Bytes out = proto::encode_relay_frame(proto::BorrowedRelayFrame{e});
  // Code field right after the variant index.
  out[4] = 7;
  return out;
}

// script_ is declared before next_id_, so it already holds the script when first_id is read from
// it. Swapping the two fields would read an object not yet constructed.
RelayCore::RelayCore(platform::Clock& clock, platform::RandomSource& random, Script script)
    : clock_(clock), random_(random), script_(std::move(script)), next_id_(script_.first_id) {}

// Registrations, sessions and counters survive a script change, and the id counter never moves
// back: at 5, a first_id of 3 leaves it at 5, while 100 raises it to 100.
void RelayCore::set_script(Script script) {
  script_ = std::move(script);
  next_id_ = std::max(next_id_, script_.first_id);
}

std::vector<Outgoing> RelayCore::handle(ByteView datagram, const platform::IpEndpoint& from) {
  // Runs before the request is looked at, so a keepalive that arrives after its registration ran
  // out gets NotRegistered instead of reviving it.
  sweep();
  // STUN requests return before the received count and the drop fault, so they leave no record and
  // use up no scripted drops.
  if (is_binding_request(datagram)) {
    ++counters_.stun_requests;
    auto answer = binding_answer(datagram, from, script_.stun);
    if (!answer) return {};
    return {Outgoing{std::move(*answer), from}};
  }
  ++counters_.received;
  ReceivedRecord rec{.at = clock_.now(), .from = from};
  auto decoded = proto::decode_relay_request(datagram);
  // The record keeps its default kind, Undecodable, and an empty request.
  if (!decoded) {
    ++counters_.undecodable;
    received_.push_back(std::move(rec));
    keep_bounded(received_);
    return {};
  }
  rec.kind = std::visit(overloaded{[](const proto::Register&) { return RequestKind::Register; },
                                   [](const proto::Keepalive&) { return RequestKind::Keepalive; },
                                   [](const proto::Connect&) { return RequestKind::Connect; },
                                   [](const proto::Answer&) { return RequestKind::Answer; },
                                   [](const proto::Forward&) { return RequestKind::Forward; },
                                   [](const proto::RelayReserved&) { return RequestKind::Reserved; }},
                        *decoded);
  rec.request = *decoded;
  auto& faults = script_.faults;
  // The drop comes before the handlers, so a dropped request changes no registration or session,
  // yet it is recorded. Without drop_kind every decoded request matches. With drop_first 2 and
  // kind Connect, a keepalive passes and the next two connects are swallowed.
  if (faults.drop_first > 0 && (!faults.drop_kind || *faults.drop_kind == rec.kind)) {
    --faults.drop_first;
    ++counters_.dropped;
    rec.dropped = true;
    received_.push_back(std::move(rec));
    keep_bounded(received_);
    return {};
  }
  received_.push_back(std::move(rec));
  keep_bounded(received_);

  std::vector<Outgoing> out;
  std::visit(overloaded{
                 [&](const proto::Register& r) { on_register(out, r, from); },
                 [&](const proto::Keepalive& k) { on_keepalive(out, k, from); },
                 [&](const proto::Connect& c) { on_connect(out, c, from); },
                 [&](const proto::Answer& a) { on_answer(out, a, from); },
                 [&](const proto::Forward& f) { on_forward(out, f, from); },
                 [&](const proto::RelayReserved&) {
                   error(out, proto::RelayErrorCode::Protocol, kReservedText, from);
                 },
             },
             *decoded);
  // The fault is used up only when there is a reply to put the bad frame in front of.
  if (!out.empty() && faults.undecodable_before_reply > 0) {
    --faults.undecodable_before_reply;
    // A copy, because inserting at the front invalidates references into the vector.
    const auto to = out.front().to;
    out.insert(out.begin(), Outgoing{undecodable_frame(), to});
  }
  return out;
}

// Ids are collected first because drop_device() erases from the map being walked. A device exactly
// registration_ttl old is kept; it goes once it is older.
std::vector<std::uint32_t> RelayCore::sweep() {
  const auto now = clock_.now();
  std::vector<std::uint32_t> gone;
  for (const auto& [id, d] : devices_)
    if (now - d.last_seen > script_.registration_ttl) gone.push_back(id);
  for (const auto id : gone) {
    drop_device(id);
    ++counters_.expired;
  }
  return gone;
}

// The nonce is stored like that of any other challenge, so the device's next Register can answer
// it even when the policy asks for no challenge.
std::optional<Outgoing> RelayCore::demand_auth(std::uint32_t id) {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return challenge(it->second.pubkey, it->second.addr);
}

std::optional<platform::IpEndpoint> RelayCore::device_addr(std::uint32_t id) const {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.addr;
}

// Moves the registration to another map key while its token, address and times stay the same. Zero
// is refused, as accept() never hands it out either. The entry in ids_ has to change too, or the
// device's next Register would bring back the old id.
std::optional<Outgoing> RelayCore::reissue(std::uint32_t id, std::uint32_t fresh) {
  const auto it = devices_.find(id);
  if (it == devices_.end() || fresh == 0 || devices_.contains(fresh)) return std::nullopt;
  DeviceInfo d = std::move(it->second);
  devices_.erase(it);
  d.id = fresh;
  ids_[d.pubkey] = fresh;
  proto::Registered frame{.id = fresh, .token = d.token, .e2e_required = script_.e2e_required, .auth_key = {}};
  if (script_.auth_key) frame.auth_key = as_bytes(*script_.auth_key);
  // Copied out before d is moved into the map.
  const platform::IpEndpoint to = d.addr;
  devices_.emplace(fresh, std::move(d));
  std::vector<Outgoing> out;
  reply(out, frame, to);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

bool RelayCore::forget(std::uint32_t id) {
  if (!devices_.contains(id)) return false;
  drop_device(id);
  return true;
}

// Returns copies in ascending id order, so later changes in the relay do not show in them.
std::vector<DeviceInfo> RelayCore::devices() const {
  std::vector<DeviceInfo> out;
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

std::optional<DeviceInfo> RelayCore::device(std::uint32_t id) const {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

// Encodes at once, so a frame may borrow from the calling handler's locals, such as its hello or
// answer buffer.
void RelayCore::reply(std::vector<Outgoing>& out, const proto::BorrowedRelayFrame& frame,
                      const platform::IpEndpoint& to) {
  out.push_back(Outgoing{proto::encode_relay_frame(frame), to});
}

void RelayCore::error(std::vector<Outgoing>& out, proto::RelayErrorCode code, std::string_view message,
                      const platform::IpEndpoint& to) {
  ++counters_.errors;
  reply(out, proto::Error{.code = code, .message = std::string(message)}, to);
}

// On failure the Error is already queued in out, and the caller only has to return on null. The
// source address is not compared, so a device can send a keepalive from a new one. The pointer
// leads into devices_ and dangles once drop_device() removes that id.
DeviceInfo* RelayCore::authorise(std::vector<Outgoing>& out, std::uint32_t id, const proto::RelayToken& token,
                                 const platform::IpEndpoint& from) {
  const auto it = devices_.find(id);
  if (it == devices_.end()) {
    error(out, proto::RelayErrorCode::NotRegistered, kNotRegisteredText, from);
    return nullptr;
  }
  if (!crypto::constant_time_equal(it->second.token, token)) {
    error(out, proto::RelayErrorCode::BadToken, kBadTokenText, from);
    return nullptr;
  }
  return &it->second;
}

Outgoing RelayCore::challenge(const proto::PublicKey& key, const platform::IpEndpoint& to) {
  Challenge c;
  random_.fill(c.nonce);
  // Replaces an earlier nonce for the key, so only the latest challenge can be answered.
  challenges_[key] = c;
  ++counters_.challenges;
  const auto& policy = script_.auth;
  proto::AuthRequired frame{.password = policy.asks_password(), .totp = policy.asks_totp(), .nonce = c.nonce};
  return Outgoing{proto::encode_relay_frame(frame), to};
}

// Each part the policy sets must hold, and unset parts are skipped. Password and relay secret are
// alternatives: a proof that matches either is enough. With a password and totp both set, a right
// proof without a code still fails. The nonce itself was matched by on_register() beforehand.
bool RelayCore::credentials_ok(const proto::RelayAuth& auth, const proto::PublicKey& key) const {
  const auto& policy = script_.auth;
  if (policy.password || policy.relay_secret) {
    if (!auth.proof) return false;
    bool ok = false;
    if (policy.password) {
      // The digest covers the raw nonce bytes followed by the password, whereas the key proof
      // below takes the nonce as hex text. A client has to keep the two forms apart.
      const auto digest = crypto::sha256({ByteView(auth.nonce), as_bytes(*policy.password)});
      ok = crypto::constant_time_equal(digest, *auth.proof);
    }
    if (!ok && policy.relay_secret) {
      auto shared = crypto::x25519(*policy.relay_secret, key);
      // A low-order public key makes the x25519 result all zero whatever the secret is, so a proof
      // built on it would show nothing and is refused.
      if (!crypto::is_all_zero(shared)) {
        const auto expected = crypto::key_proof(shared, crypto::kRelayRegisterContext, to_hex(auth.nonce), key);
        ok = crypto::constant_time_equal(expected, *auth.proof);
      }
      crypto::wipe(shared);
    }
    if (!ok) return false;
  }
  if (policy.totp && (!auth.code || !crypto::constant_time_equal(as_bytes(*auth.code), as_bytes(*policy.totp)))) {
    return false;
  }
  if (policy.access && auth.access != policy.access) return false;
  return true;
}

// Checks run in a fixed order: scripted error, version range, answer to a pending challenge, new
// challenge, access. A challenged login takes two Registers: the first earns a nonce, the second
// returns it with the credentials and reaches accept().
void RelayCore::on_register(std::vector<Outgoing>& out, const proto::Register& r, const platform::IpEndpoint& from) {
  ++counters_.registers;
  if (script_.register_error) {
    // Copied because the next line may reset the optional while the code and message are still
    // needed. With times 2 the error is sent twice and then cleared; with 0 it stays.
    const ScriptedError e = *script_.register_error;
    if (e.times > 0 && --script_.register_error->times == 0) script_.register_error.reset();
    error(out, e.code, e.message, from);
    return;
  }
  if (r.version < script_.min_version || r.version > script_.max_version) {
    error(out, script_.version_error, script_.version_error_message, from);
    return;
  }
  const auto& policy = script_.auth;
  const auto pending = challenges_.find(r.pubkey);
  // An outdated or unknown nonce is not counted as a failed login; under a challenge policy it
  // just earns a new challenge.
  const bool answers = r.auth && pending != challenges_.end() &&
                       crypto::constant_time_equal(r.auth->nonce, pending->second.nonce);
  if (answers && !policy.never_accept) {
    // Erased before the credentials are checked, so each nonce allows one attempt.
    challenges_.erase(pending);
    if (!credentials_ok(*r.auth, r.pubkey)) {
      ++counters_.auth_failures;
      // A registration that fails to prove itself again is not kept either.
      if (const auto known = ids_.find(r.pubkey); known != ids_.end()) drop_device(known->second);
      error(out, proto::RelayErrorCode::BadAuth, kBadAuthText, from);
      return;
    }
    accept(out, r, from);
    return;
  }
  // Under never_accept even a correct answer ends up here and is challenged again.
  if (policy.challenge || policy.never_accept) {
    out.push_back(challenge(r.pubkey, from));
    return;
  }
  if (policy.access && (!r.auth || r.auth->access != policy.access)) {
    ++counters_.auth_failures;
    error(out, proto::RelayErrorCode::BadAuth, kBadAuthText, from);
    return;
  }
  accept(out, r, from);
}

// A known key keeps its id. If its device is still present, the token and registered_at stay as
// well, so a repeated Register refreshes address, name and expiry without breaking sessions. If
// the device was dropped, the same id returns with a new token.
void RelayCore::accept(std::vector<Outgoing>& out, const proto::Register& r, const platform::IpEndpoint& from) {
  const auto now = clock_.now();
  auto& faults = script_.faults;
  const auto known = ids_.find(r.pubkey);
  bool fresh = known == ids_.end();
  if (!fresh && faults.new_id_on_register > 0) {
    --faults.new_id_on_register;
    drop_device(known->second);
    fresh = true;
  }
  std::uint32_t id = 0;
  if (fresh) {
    while (next_id_ == 0 || devices_.contains(next_id_)) ++next_id_;
    // The loop has passed over 0, which the counter reaches when it wraps, and over ids already in
    // use: if reissue() gave out 4 and the counter stands at 4, this takes 5.
    id = next_id_++;
    ids_[r.pubkey] = id;
  } else {
    id = known->second;
  }
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    DeviceInfo d;
    d.id = id;
    random_.fill(d.token);
    d.registered_at = now;
    it = devices_.emplace(id, std::move(d)).first;
  }
  auto& d = it->second;
  d.pubkey = r.pubkey;
  d.name = r.name;
  d.version = r.version;
  d.addr = from;
  d.last_seen = now;
  challenges_.erase(r.pubkey);
  ++counters_.registered;
  proto::Registered frame{.id = id, .token = d.token, .e2e_required = script_.e2e_required, .auth_key = {}};
  if (script_.auth_key) frame.auth_key = as_bytes(*script_.auth_key);
  reply(out, frame, from);
}

void RelayCore::on_keepalive(std::vector<Outgoing>& out, const proto::Keepalive& k, const platform::IpEndpoint& from) {
  auto* d = authorise(out, k.id, k.token, from);
  if (!d) return;
  auto& faults = script_.faults;
  // The token was right, but the device is told it is not registered, as if the relay had lost it.
  // After drop_device() d dangles, so this branch must return.
  if (faults.forget_on_keepalive > 0) {
    --faults.forget_on_keepalive;
    drop_device(k.id);
    error(out, proto::RelayErrorCode::NotRegistered, kNotRegisteredText, from);
    return;
  }
  const auto now = clock_.now();
  // Incoming, PeerFound and Relayed frames go to this stored address, so a device whose source
  // port changed is reachable again after its next keepalive.
  d->addr = from;
  d->last_seen = now;
  d->keepalives.push_back(now);
  keep_bounded(d->keepalives);
  ++counters_.keepalives;
  // The challenge takes the place of the Ack. The keepalive already counts, and the registration
  // stays in force meanwhile.
  if (faults.reauth_on_keepalive > 0) {
    --faults.reauth_on_keepalive;
    out.push_back(challenge(d->pubkey, from));
    return;
  }
  if (script_.ack_keepalive) reply(out, proto::Ack{}, from);
}

void RelayCore::on_connect(std::vector<Outgoing>& out, const proto::Connect& c, const platform::IpEndpoint& from) {
  ++counters_.connects;
  if (!authorise(out, c.id, c.token, from)) return;
  const auto target = devices_.find(c.target);
  if (target == devices_.end()) {
    error(out, proto::RelayErrorCode::TargetOffline, kTargetOfflineText, from);
    return;
  }
  // The same pair may repeat a Connect, as a retry does, and the Incoming is sent again. If 3
  // opened session 7 towards 8, any other pair is refused, even 8 towards 3.
  if (const auto s = sessions_.find(c.session);
      s != sessions_.end() && (s->second.initiator != c.id || s->second.target != c.target)) {
    error(out, proto::RelayErrorCode::Protocol, kSessionTakenText, from);
    return;
  }
  sessions_[c.session] = Session{c.id, c.target};
  Bytes hello = c.hello;
  if (script_.faults.strip_v6_hello && hello.size() > proto::peer_blob::kIpv6End) {
    hello.resize(proto::peer_blob::kIpv6End);
  }
  // The target learns the address this datagram came from, not the one stored at registration.
  const proto::Incoming frame{.from = c.id, .from_addr = to_socket_addr(from), .session = c.session, .hello = hello};
  // Values 0 and 1 both send one frame; 3 sends three and adds three to the counter.
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(1, script_.faults.incoming_copies); ++i) {
    reply(out, frame, target->second.addr);
    ++counters_.incomings;
  }
}

void RelayCore::on_answer(std::vector<Outgoing>& out, const proto::Answer& a, const platform::IpEndpoint& from) {
  ++counters_.answers;
  if (!authorise(out, a.id, a.token, from)) return;
  const auto s = sessions_.find(a.session);
  // Only the target may answer; the initiator gets the same error as for an unknown session.
  if (s == sessions_.end() || s->second.target != a.id) {
    error(out, proto::RelayErrorCode::Protocol, kUnknownSessionText, from);
    return;
  }
  const auto initiator = devices_.find(s->second.initiator);
  if (initiator == devices_.end()) {
    error(out, proto::RelayErrorCode::TargetOffline, kTargetOfflineText, from);
    return;
  }
  Bytes answer = a.answer;
  const auto& faults = script_.faults;
  if (faults.strip_v6_answer && answer.size() > proto::peer_blob::kIpv6End) answer.resize(proto::peer_blob::kIpv6End);
  // The size is tested after any cut above, and an answer shorter than the key is left alone, so
  // the copy cannot run past its end.
  if (faults.answer_key && answer.size() >= faults.answer_key->size()) {
    std::copy(faults.answer_key->begin(), faults.answer_key->end(), answer.begin());
  }
  const proto::PeerFound frame{.target = a.id,
                               .target_addr = to_socket_addr(from),
                               .session = a.session,
                               .answer = answer,
                               .rate_cap_kbps = script_.rate_cap_kbps};
  reply(out, frame, initiator->second.addr);
  ++counters_.peer_founds;
}

void RelayCore::on_forward(std::vector<Outgoing>& out, const proto::Forward& f, const platform::IpEndpoint& from) {
  ++counters_.forwards;
  // Forwards do not touch last_seen, so a device that sends nothing else still expires.
  if (!authorise(out, f.id, f.token, from)) return;
  const auto s = sessions_.find(f.session);
  if (s == sessions_.end() || (s->second.initiator != f.id && s->second.target != f.id)) {
    error(out, proto::RelayErrorCode::Protocol, kUnknownSessionText, from);
    return;
  }
  // Either end may send: with initiator 3 and target 8, a Forward from 8 goes to 3.
  const std::uint32_t other = s->second.initiator == f.id ? s->second.target : s->second.initiator;
  const auto peer = devices_.find(other);
  if (peer == devices_.end()) {
    error(out, proto::RelayErrorCode::TargetOffline, kTargetOfflineText, from);
    return;
  }
  reply(out, proto::Relayed{.session = f.session, .data = f.data}, peer->second.addr);
  ++counters_.relayed;
}

// The key's entry in ids_ stays, which is how a returning device gets its old id back. Sessions
// with the device at either end go, so the peer's next Forward is refused as an unknown session.
void RelayCore::drop_device(std::uint32_t id) {
  devices_.erase(id);
  std::erase_if(sessions_, [id](const auto& kv) { return kv.second.initiator == id || kv.second.target == id; });
}

}  // namespace kestrune::tools::relay_standin
