/*
 * Runs both sides of a password-authenticated key exchange. The secret, channel identifier and
 * session id are hashed to a curve point that serves as generator; each side multiplies it by its
 * own scalar to get its share, and the peer's share by the same scalar to get a common point. An
 * all-zero point ends the exchange; otherwise it is hashed with both shares into the session key,
 * from which a tag per share is made. The order is start, respond, finish, and then the
 * responder's caller compares the initiator's tag with the expected one.
 */
#include "kestrune-core/v6/cpace/cpace.hpp"

#include <algorithm>

#include "kestrune-core/crypto/field25519.hpp"

namespace kestrune::core::v6::cpace {
namespace {

namespace fe = crypto::field25519;

constexpr std::uint32_t kMontgomeryA = 486662;
constexpr std::string_view kLowOrderShareText = "the CPace share is a low-order point";
constexpr std::string_view kTagMismatchText = "the CPace confirmation tag does not match";

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// lv_cat(Y, empty): the share with its length, then an empty associated data.
Bytes share_with_empty_ad(const Share& y) { return lv_cat({y, ByteView{}}); }

// Elligator2 on Curve25519 (Z = 2), u-coordinate only.
Share elligator2(const fe::FeBytes& h) {
  // With t = 1 + 2u², x1 = -A / t. The inversion never meets zero, because -1/2 is not a square in
  // this field.
  const fe::Fe one = fe::from_u32(1);
  const fe::Fe a = fe::from_u32(kMontgomeryA);
  const fe::Fe u = fe::from_bytes(h);
  const fe::Fe u2 = fe::square(u);
  const fe::Fe t = fe::add(one, fe::add(u2, u2));
  const fe::Fe x1 = fe::neg(fe::mul(a, fe::invert(t)));
  // The curve's right-hand side x³ + Ax² + x at x1, in nested form. If it is not a square, x1 is
  // not on the curve, but x2 = -x1 - A then is. Both candidates are computed and one selected
  // without a branch, since the input depends on the password.
  const fe::Fe gx1 = fe::mul(x1, fe::add(fe::mul(fe::add(x1, a), x1), one));
  const std::uint32_t non_square = fe::equal(fe::legendre(gx1), fe::neg(one));
  const fe::Fe x2 = fe::sub(fe::neg(x1), a);
  return fe::to_bytes(fe::select(x1, x2, non_square));
}

Result<ResponderResult, Error> respond_with(const Context& ctx, const Share& ya_share,
                                            const Scalar& yb) {
  const Share g = map_to_curve(ctx.prs, ctx.ci, ctx.sid);
  ResponderResult r;
  r.share = crypto::x25519(yb, g);
  crypto::X25519Key k = crypto::x25519(yb, ya_share);
  // A low-order share gives zero whatever yb is, so the key would no longer depend on the secret.
  // This has to precede the key derivation.
  if (crypto::is_all_zero(k)) return err(Error::LowOrderShare);
  r.isk = derive_isk(ctx.sid, k, ya_share, r.share);
  crypto::wipe(k);
  r.tag = confirm_tag(ctx.sid, r.isk, r.share);
  r.expected_initiator_tag = confirm_tag(ctx.sid, r.isk, ya_share);
  return r;
}

}  // namespace

// The name is hashed into the channel identifier, so changing one makes peers derive different
// generators. The last return covers values outside the enumerators.
std::string_view kind_name(SecretKind kind) {
  switch (kind) {
    case SecretKind::otp:
      return "otp";
    case SecretKind::permanent:
      return "permanent";
    case SecretKind::link:
      return "link";
  }
  return "otp";
}

std::string_view error_text(Error e) {
  return e == Error::LowOrderShare ? kLowOrderShareText : kTagMismatchText;
}

Context::~Context() { crypto::wipe(prs); }
InitiatorState::~InitiatorState() { crypto::wipe(secret); }
ResponderResult::~ResponderResult() {
  crypto::wipe(isk);
  crypto::wipe(expected_initiator_tag);
}
InitiatorResult::~InitiatorResult() { crypto::wipe(isk); }

Bytes prepend_len(ByteView data) {
  Bytes out;
  // Ten bytes hold the longest prefix, as a 64-bit length takes at most ten groups of seven bits.
  // A length of 300 becomes AC 02; an empty input still yields one zero byte, because the loop
  // body runs first.
  out.reserve(data.size() + 10);
  std::size_t len = data.size();
  do {
    std::uint8_t byte = len & 0x7F;
    len >>= 7;
    if (len != 0) byte |= 0x80;
    out.push_back(byte);
  } while (len != 0);
  append(out, data);
  return out;
}

Bytes lv_cat(std::initializer_list<ByteView> pieces) {
  Bytes out;
  for (auto p : pieces) append(out, prepend_len(p));
  return out;
}

// Length prefixes keep the boundaries between pieces, so "ab", "c" and "a", "bc" encode
// differently.
Bytes channel_id(SecretKind kind, std::string_view link) {
  return lv_cat({as_bytes(kContextLabel), as_bytes(kind_name(kind)), as_bytes(link)});
}

Bytes generator_string(ByteView prs, ByteView ci, ByteView sid) {
  const std::size_t used = prepend_len(prs).size() + prepend_len(as_bytes(kDsi)).size();
  // Pads so that the label, secret and padding fill the first hash block. A 9-byte secret gives
  // used = 10 + 9 = 19 and 108 zeros; the 1 subtracted is the padding's own length byte, for 128
  // in total. A longer secret gets empty padding, not a wrapped subtraction.
  const std::size_t zpad_len = used + 1 < kHashBlockLen ? kHashBlockLen - 1 - used : 0;
  const Bytes zpad(zpad_len, 0);
  Bytes out = lv_cat({as_bytes(kDsi), prs, zpad, ci, sid});
  return out;
}

Share map_to_curve(ByteView prs, ByteView ci, ByteView sid) {
  Bytes gen = generator_string(prs, ci, sid);
  crypto::Sha512Digest digest = crypto::sha512(gen);
  crypto::wipe(gen);
  fe::FeBytes h{};
  std::copy_n(digest.begin(), h.size(), h.begin());
  crypto::wipe(digest);
  // Field elements have 255 bits, so the top bit of the last byte is cleared.
  h[31] &= 0x7F;
  Share g = elligator2(h);
  crypto::wipe(h);
  return g;
}

InitiatorState start(const Context& ctx, platform::RandomSource& rng) {
  Scalar ya{};
  rng.fill(ya);
  InitiatorState s = start(ctx, ya);
  crypto::wipe(ya);
  return s;
}

InitiatorState start(const Context& ctx, const Scalar& secret) {
  InitiatorState s;
  s.sid = ctx.sid;
  s.secret = secret;
  s.share = crypto::x25519(secret, map_to_curve(ctx.prs, ctx.ci, ctx.sid));
  return s;
}

Result<ResponderResult, Error> respond(const Context& ctx, const Share& initiator_share,
                                       platform::RandomSource& rng) {
  Scalar yb{};
  rng.fill(yb);
  auto r = respond_with(ctx, initiator_share, yb);
  crypto::wipe(yb);
  return r;
}

Result<ResponderResult, Error> respond(const Context& ctx, const Share& initiator_share,
                                       const Scalar& secret) {
  return respond_with(ctx, initiator_share, secret);
}

Result<InitiatorResult, Error> finish(InitiatorState&& state, const Share& responder_share,
                                      ByteView responder_tag) {
  // InitiatorState declares a destructor and so has no implicit move constructor: this copies, and
  // the caller's secret must be wiped separately.
  InitiatorState s = std::move(state);
  crypto::wipe(state.secret);
  crypto::X25519Key k = crypto::x25519(s.secret, responder_share);
  if (crypto::is_all_zero(k)) return err(Error::LowOrderShare);
  InitiatorResult r;
  r.isk = derive_isk(s.sid, k, s.share, responder_share);
  crypto::wipe(k);
  // No key leaves before the responder has proved it holds the same one; on a mismatch the
  // destructor of r wipes it.
  if (!tags_equal(confirm_tag(s.sid, r.isk, responder_share), responder_tag))
    return err(Error::TagMismatch);
  r.tag = confirm_tag(s.sid, r.isk, s.share);
  return r;
}

// Both ends must pass the initiator's share first, whichever is their own, or their keys differ.
Isk derive_isk(ByteView sid, const crypto::X25519Key& k, const Share& initiator_share,
               const Share& responder_share) {
  Bytes prefix = lv_cat({as_bytes(kIskDsi), sid, k});
  const Bytes a = share_with_empty_ad(initiator_share);
  const Bytes b = share_with_empty_ad(responder_share);
  Isk isk = crypto::sha512({prefix, a, b});
  crypto::wipe(prefix);
  return isk;
}

// The tag covers its sender's share, so the two directions get different tags from one key.
Tag confirm_tag(ByteView sid, const Isk& isk, const Share& share) {
  crypto::Sha512Digest mac_key = crypto::sha512({as_bytes(kMacDsi), sid, isk});
  Tag tag = crypto::hmac_sha512(mac_key, share_with_empty_ad(share));
  crypto::wipe(mac_key);
  return tag;
}

bool tags_equal(const Tag& expected, ByteView received) {
  return received.size() == expected.size() && crypto::constant_time_equal(expected, received);
}

}  // namespace kestrune::core::v6::cpace
