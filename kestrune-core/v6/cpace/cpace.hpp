#pragma once
// The password proof: balanced CPace over X25519 / SHA-512 with explicit key
// confirmation. The viewer is the initiator, the host the responder.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "platform/random.hpp"

namespace kestrune::core::v6::cpace {

// Binds the channel identifier to this system; must be the same on every node.
inline constexpr std::string_view kContextLabel = "kestrune-pake-v6";
static_assert(kContextLabel.size() == 16);

inline constexpr std::string_view kDsi = "CPace255";
inline constexpr std::string_view kIskDsi = "CPace255_ISK";
inline constexpr std::string_view kMacDsi = "CPaceMac";
// SHA-512's input block, which the generator string is padded to fill.
inline constexpr std::size_t kHashBlockLen = 128;

enum class SecretKind { otp, permanent, link };
std::string_view kind_name(SecretKind kind);

using Share = crypto::X25519Key;
using Scalar = crypto::X25519Key;
using Isk = std::array<std::uint8_t, 64>;
using Tag = std::array<std::uint8_t, 64>;

enum class Error {
  LowOrderShare,  // the shared point is all zeros
  TagMismatch,    // the peer's confirmation tag is wrong or wrongly sized
};
std::string_view error_text(Error e);

// The same on both ends. Associated data is always empty.
struct Context {
  Bytes prs;  // the secret's bytes
  Bytes ci;   // channel_id()
  Bytes sid;  // the session's handshake hash

  ~Context();
};

struct InitiatorState {
  Bytes sid;
  Scalar secret{};  // ya
  Share share{};    // Ya, sent in PakeStart

  ~InitiatorState();
};

struct ResponderResult {
  Isk isk{};
  Tag expected_initiator_tag{};  // Ta, checked against PakeConfirm
  Share share{};                 // Yb
  Tag tag{};                     // Tb; share and tag go out in PakeReply

  ~ResponderResult();
};

struct InitiatorResult {
  Isk isk{};
  Tag tag{};  // Ta, sent in PakeConfirm

  ~InitiatorResult();
};

// Length as unsigned LEB128, then the data.
Bytes prepend_len(ByteView data);
// The concatenation of prepend_len of each piece.
Bytes lv_cat(std::initializer_list<ByteView> pieces);

Bytes channel_id(SecretKind kind, std::string_view link);
Bytes generator_string(ByteView prs, ByteView ci, ByteView sid);
// The Elligator2 image of the generator string's hash, in constant time.
Share map_to_curve(ByteView prs, ByteView ci, ByteView sid);

InitiatorState start(const Context& ctx, platform::RandomSource& rng = platform::os_random());
InitiatorState start(const Context& ctx, const Scalar& secret);

Result<ResponderResult, Error> respond(const Context& ctx, const Share& initiator_share,
                                       platform::RandomSource& rng = platform::os_random());
Result<ResponderResult, Error> respond(const Context& ctx, const Share& initiator_share,
                                       const Scalar& secret);

// Consumes the state; the received tag must be exactly 64 bytes.
Result<InitiatorResult, Error> finish(InitiatorState&& state, const Share& responder_share,
                                      ByteView responder_tag);

Isk derive_isk(ByteView sid, const crypto::X25519Key& k, const Share& initiator_share,
               const Share& responder_share);
Tag confirm_tag(ByteView sid, const Isk& isk, const Share& share);
// Constant time over all 64 bytes; any other length never matches.
bool tags_equal(const Tag& expected, ByteView received);

}  // namespace kestrune::core::v6::cpace
