/*
 * Checks how pairs of SessionCipher objects seal and open payloads under V5 and V6 keys. Typically
 * a test builds an initiator (viewer) and a responder (host) from matching inputs, seals at one
 * end and opens at the other; where the key is known, the bytes are also compared with a direct
 * aead_seal. A number is recorded in the replay window only once decryption has succeeded, so
 * failed attempts use up none. Rekeying returns a new cipher that shares the window and accepts
 * the old receive key for a limited grace, which the manual clock lets the tests step through to
 * the millisecond.
 */
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "crypto/test_hex.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/v6/key_schedule.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::core::crypto {
namespace {

using namespace std::chrono_literals;
using test::filled;
using test::hex;
using test::hex_array;

// RFC 7748 section 6.1 key pairs.
const X25519Key kAliceSecret =
    hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const X25519Key kAlicePublic =
    hex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const X25519Key kBobSecret =
    hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const X25519Key kBobPublic =
    hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const X25519Key kShared =
    hex_array<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Both ends get the same salts and id but mirrored keys: each passes its own secret and public
// key, then the peer's public key. The clock and inputs stand before the ciphers because members
// are initialised in declaration order.
struct V5Pair {
  platform::sim::ManualClock clock;
  Salt hello_salt = filled<32>(0x11);
  Salt ack_salt = filled<32>(0x22);
  std::uint64_t id = 0x0102030405060708;
  SessionCipherRef viewer = SessionCipher::from_v5(kAliceSecret, kAlicePublic, kBobPublic,
                                                   hello_salt, ack_salt, id, Role::Initiator,
                                                   clock)
                                .value();
  SessionCipherRef host = SessionCipher::from_v5(kBobSecret, kBobPublic, kAlicePublic,
                                                 hello_salt, ack_salt, id, Role::Responder, clock)
                              .value();
};

// Both ends take the two keys in the same order; the role decides which one seals. The viewer
// seals with i2r and opens with r2i, the host the other way round.
struct V6Pair {
  platform::sim::ManualClock clock;
  HandshakeHash hash = filled<32>(0x33);
  AeadKey i2r = filled<32>(0x44);
  AeadKey r2i = filled<32>(0x55);
  SessionCipherRef viewer = SessionCipher::from_v6(hash, i2r, r2i, Role::Initiator, clock);
  SessionCipherRef host = SessionCipher::from_v6(hash, i2r, r2i, Role::Responder, clock);
};

// Returns the ciphertext followed by the 16-byte tag, so a two-byte text gives 18 bytes. The
// sequence number is the caller's choice and must match the one given to open.
Bytes sealed(const SessionCipher& c, std::uint64_t seq, std::string_view plain) {
  Bytes b = text(plain);
  seal_in_place(c, seq, b);
  return b;
}

// A payload nonce is the role byte (0 initiator, 1 responder), three zero bytes and the sequence
// number as eight big-endian bytes. A punch nonce has 1 in its second byte and the kind in its
// third (0 Punch, 1 PunchAck), so the two forms cannot meet under the same key.
TEST(SessionCipher, NonceLayouts) {
  EXPECT_EQ(to_hex(payload_nonce(Role::Responder, 0x0102030405060708)), "010000000102030405060708");
  EXPECT_EQ(to_hex(payload_nonce(Role::Initiator, 7)), "000000000000000000000007");
  EXPECT_EQ(to_hex(punch_nonce(Role::Initiator, PunchKind::PunchAck, 0xA1B2C3D4)),
            "0001010000000000a1b2c3d4");
  EXPECT_EQ(to_hex(punch_nonce(Role::Responder, PunchKind::Punch, 9)), "010100000000000000000009");
}

TEST(SessionCipher, V5KeyIsTheHashOfSortedInputs) {
  V5Pair p;
  // Alice's key sorts first (0x85 < 0xde); the hello salt is the smaller one.
  Sha256Digest key = sha256({as_bytes(kV5SessionLabel), kAlicePublic, kBobPublic, kShared,
                             p.hello_salt, p.ack_salt, hex("0102030405060708")});
  AeadKey k;
  std::copy(key.begin(), key.end(), k.begin());
  Bytes b = sealed(*p.viewer, 3, "hi");
  EXPECT_EQ(b, aead_seal(k, payload_nonce(Role::Initiator, 3), {}, as_bytes("hi")));

  // The order in which the two salts are handed over does not matter.
  auto swapped = SessionCipher::from_v5(kBobSecret, kBobPublic, kAlicePublic, p.ack_salt,
                                        p.hello_salt, p.id, Role::Responder, p.clock);
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(open(**swapped, 3, b));
  EXPECT_EQ(b, text("hi"));
}

// X25519 with any of these peer keys gives an all-zero result whatever our own secret is, so the
// exchange would add nothing secret to the session key; from_v5 has to refuse them.
TEST(SessionCipher, V5RefusesLowOrderPeerKey) {
  for (auto peer : {filled<32>(0), hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"),
                    hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")}) {
    auto c = SessionCipher::from_v5(kAliceSecret, kAlicePublic, peer, filled<32>(1), filled<32>(2),
                                    1, Role::Initiator);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), CryptoError::LowOrder);
    EXPECT_EQ(error_text(c.error()), kLowOrderText);
  }
}

// V5 has one key for both directions, so the role byte in the nonce is what keeps two frames with
// the same number 7 from sharing a nonce. The opening end uses the peer's role byte, which is why
// an end cannot open its own frame.
TEST(SessionCipher, V5DirectionsUseTheRoleByte) {
  V5Pair p;
  Bytes from_viewer = sealed(*p.viewer, 7, "same text");
  Bytes from_host = sealed(*p.host, 7, "same text");
  EXPECT_NE(from_viewer, from_host);
  ASSERT_TRUE(open(*p.host, 7, from_viewer));
  ASSERT_TRUE(open(*p.viewer, 7, from_host));
  EXPECT_EQ(from_viewer, text("same text"));
  EXPECT_EQ(from_host, text("same text"));

  // An end cannot open what it sealed itself.
  Bytes own = sealed(*p.viewer, 8, "mine");
  auto r = open(*p.viewer, 8, own);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::Decrypt);
}

TEST(SessionCipher, FailuresLeaveTheBufferUntouched) {
  V6Pair p;
  Bytes good = sealed(*p.viewer, 1, "payload");
  struct Bad {
    const char* name;
    Bytes buffer;
    std::uint64_t seq;
  };
  Bytes flipped_body = good;
  flipped_body[0] ^= 0x80;
  Bytes flipped_tag = good;
  flipped_tag.back() ^= 1;
  const std::vector<Bad> cases = {
      {"body bit", flipped_body, 1},
      {"tag bit", flipped_tag, 1},
      {"other sequence number", good, 2},
      {"shorter than a tag", Bytes(good.begin(), good.begin() + 15), 1},
      {"empty", Bytes{}, 1},
  };
  for (const auto& c : cases) {
    Bytes b = c.buffer;
    auto r = open(*p.host, c.seq, b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CryptoError::Decrypt) << c.name;
    EXPECT_EQ(error_text(r.error()), kDecryptText);
    EXPECT_EQ(b, c.buffer) << c.name;
  }
  // Failed attempts record nothing: the real payload still opens.
  ASSERT_TRUE(open(*p.host, 1, good));
  EXPECT_EQ(good, text("payload"));
}

// The receive path's form opens from a read-only buffer into a new one and
// must give the same verdicts as the in-place open, under either key.
TEST(SessionCipher, OpenCopyAgreesWithTheInPlaceOpen) {
  V6Pair p;
  const Bytes good = sealed(*p.viewer, 1, "payload");
  Bytes flipped_body = good;
  flipped_body[0] ^= 0x80;
  Bytes flipped_tag = good;
  flipped_tag.back() ^= 1;
  struct Case {
    const char* name;
    Bytes buffer;
    std::uint64_t seq;
    std::optional<CryptoError> error;
  };
  // The order matters, since the cases share one host and its window: "replayed" is refused only
  // because "good" took number 1 just before, and the failing cases ahead of them must not have
  // used it up.
  const std::vector<Case> cases = {
      {"body bit", flipped_body, 1, CryptoError::Decrypt},
      {"tag bit", flipped_tag, 1, CryptoError::Decrypt},
      {"other sequence number", good, 2, CryptoError::Decrypt},
      {"shorter than a tag", Bytes(good.begin(), good.begin() + 15), 1, CryptoError::Decrypt},
      {"good", good, 1, std::nullopt},
      {"replayed", good, 1, CryptoError::Replay},
      {"empty plaintext", sealed(*p.viewer, 3, ""), 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = c.buffer;
    auto r = open_copy(*p.host, c.seq, c.buffer);
    EXPECT_EQ(c.buffer, before);  // the source is never written
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r);
      Bytes in_place = c.buffer;
      // A fresh host has the same fixed keys but an empty window; p.host has already taken this
      // number and would answer Replay.
      V6Pair fresh;
      ASSERT_TRUE(open(*fresh.host, c.seq, in_place));
      EXPECT_EQ(r.value(), in_place);
    }
  }

  // After a rekey the previous key still opens within its grace.
  const Bytes early = sealed(*p.viewer, 10, "late one");
  auto host = *rekey(*p.host, filled<64>(0x66));
  p.clock.advance(kPreviousKeyGrace - 1ms);
  auto r = open_copy(*host, 10, early);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), text("late one"));
  p.clock.advance(1ms);
  // Number 11 is new to the window, so the refusal comes from the expired key: the clock now
  // stands exactly at the end of the grace, which no longer counts.
  auto late = open_copy(*host, 11, sealed(*p.viewer, 11, "later one"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), CryptoError::Decrypt);
}

TEST(SessionCipher, ReplayIsRefusedAfterDecryption) {
  V6Pair p;
  Bytes once = sealed(*p.viewer, 42, "twice");
  // The first open turns its buffer into plaintext, so the replay needs its own copy of the
  // ciphertext.
  Bytes again = once;
  ASSERT_TRUE(open(*p.host, 42, once));
  auto r = open(*p.host, 42, again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::Replay);
  EXPECT_EQ(error_text(r.error()), kReplayText);
}

TEST(SessionCipher, EmptyPlaintextAndSpanForm) {
  V6Pair p;
  Bytes b;
  seal_in_place(*p.host, 0, b);
  EXPECT_EQ(b.size(), kAeadTagLen);
  ASSERT_TRUE(open(*p.viewer, 0, b));
  EXPECT_TRUE(b.empty());

  Bytes d = sealed(*p.host, 5, "abc");
  // A span cannot shrink, so this form returns the plaintext length: of the 19 bytes only the
  // first 3 are text afterwards.
  auto n = open(*p.viewer, 5, std::span<std::uint8_t>(d));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 3), text("abc"));
}

// Sealing from two pieces gives the bytes sealing their join gives, wherever
// the split falls (a lone kind byte, either piece empty, a split inside a
// cipher block) and whether the body is already in place, for V5 and V6
// keys alike.
TEST(SessionCipher, SealingFromPiecesMatchesSealingTheJoinedPayload) {
  V5Pair v5;
  V6Pair v6;
  Bytes payload(1201);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The split at 70 falls 6 bytes into the second 64-byte ChaCha20 block; the last two pairs give
  // an empty payload and a single byte.
  const std::pair<std::size_t, std::size_t> splits[] = {{1, 1200}, {0, 1201}, {1201, 0}, {70, 1131}, {0, 0}, {1, 0}};
  for (const SessionCipher* c : {v5.host.get(), v6.host.get(), v6.viewer.get()}) {
    for (const auto& [head, body] : splits) {
      const ByteView all = ByteView(payload).first(head + body);
      Bytes joined(all.begin(), all.end());
      seal_in_place(*c, 9, joined);
      Bytes out(head + body + kAeadTagLen, 0xEE);
      seal_pieces_into(*c, 9, all.first(head), all.subspan(head), std::span(out));
      EXPECT_EQ(out, joined) << head << "+" << body;
      // The body already in place behind the room for its head.
      Bytes in_place(head + body + kAeadTagLen, 0xEE);
      std::copy(all.begin() + static_cast<std::ptrdiff_t>(head), all.end(), in_place.begin() + static_cast<std::ptrdiff_t>(head));
      // The body view points into the output at the very place where its ciphertext goes, so
      // sealing has to cope with source and target being the same bytes.
      seal_pieces_into(*c, 9, all.first(head), ByteView(in_place).subspan(head, body), std::span(in_place));
      EXPECT_EQ(in_place, joined) << head << "+" << body << " in place";
    }
  }
}

TEST(SessionCipher, SealingUsesSpareCapacity) {
  V6Pair p;
  Bytes roomy(1216, 0xAB);
  // Reserving before the pointer is read leaves room for the tag, 1232 bytes in all, so an
  // unchanged address shows that sealing did not reallocate.
  roomy.reserve(1216 + kAeadTagLen);
  const auto* before = roomy.data();
  seal_in_place(*p.viewer, 1, roomy);
  EXPECT_EQ(roomy.data(), before);
  EXPECT_EQ(roomy.size(), 1216 + kAeadTagLen);

  Bytes tight(100, 1);
  tight.shrink_to_fit();
  seal_in_place(*p.viewer, 2, tight);
  EXPECT_EQ(tight.size(), 100 + kAeadTagLen);
  // Without spare room the buffer grows to exactly 116 bytes, not by a vector's usual larger step.
  EXPECT_EQ(tight.capacity(), 100 + kAeadTagLen);
}

TEST(SessionCipher, V6UsesOneSplitKeyPerDirection) {
  V6Pair p;
  EXPECT_EQ(p.viewer->version(), 6);
  EXPECT_TRUE(p.viewer->rekeyable());
  Bytes b = sealed(*p.viewer, 9, "x");
  EXPECT_EQ(b, aead_seal(p.i2r, payload_nonce(Role::Initiator, 9), {}, as_bytes("x")));
  Bytes c = sealed(*p.host, 9, "x");
  EXPECT_EQ(c, aead_seal(p.r2i, payload_nonce(Role::Responder, 9), {}, as_bytes("x")));
}

TEST(SessionCipher, RekeyOnlyOnceAndOnlyV6) {
  V5Pair v5;
  EXPECT_FALSE(rekey(*v5.viewer, hex("00")));
  V6Pair p;
  // rekey returns a new cipher and leaves the old one usable, which is why other tests can go on
  // sealing and opening with p.viewer and p.host.
  auto once = rekey(*p.viewer, filled<64>(7));
  ASSERT_TRUE(once);
  EXPECT_FALSE((*once)->rekeyable());
  EXPECT_EQ((*once)->version(), 6);
  EXPECT_EQ((*once)->role(), Role::Initiator);
  EXPECT_FALSE(rekey(**once, filled<64>(7)));
}

TEST(SessionCipher, RekeyedEndsTalkWithDerivedKeys) {
  V6Pair p;
  const auto isk = filled<64>(0x66);
  auto viewer = *rekey(*p.viewer, isk);
  auto host = *rekey(*p.host, isk);
  auto keys = v6::derive_session_keys(p.hash, p.i2r, p.r2i, isk);

  Bytes b = sealed(*viewer, 100, "after");
  EXPECT_EQ(b, aead_seal(keys.initiator_to_responder, payload_nonce(Role::Initiator, 100), {},
                         as_bytes("after")));
  Bytes c = sealed(*host, 100, "after");
  EXPECT_EQ(c, aead_seal(keys.responder_to_initiator, payload_nonce(Role::Responder, 100), {},
                         as_bytes("after")));
  ASSERT_TRUE(open(*host, 100, b));
  ASSERT_TRUE(open(*viewer, 100, c));

  // A different proof result gives keys that do not talk to these.
  auto stranger = *rekey(*p.viewer, filled<64>(0x67));
  Bytes d = sealed(*stranger, 101, "x");
  EXPECT_FALSE(open(*host, 101, d));
}

TEST(SessionCipher, PreviousReceiveKeyHonouredForFiveSeconds) {
  V6Pair p;
  const auto isk = filled<64>(0x66);
  // Sealed by the viewer before its switch, arriving after the host switched.
  Bytes early = sealed(*p.viewer, 10, "late one");
  Bytes late = sealed(*p.viewer, 11, "later one");
  auto host = *rekey(*p.host, isk);

  p.clock.advance(kPreviousKeyGrace - 1ms);
  ASSERT_TRUE(open(*host, 10, early));
  EXPECT_EQ(early, text("late one"));

  p.clock.advance(1ms);
  Bytes before = late;
  // This refused attempt must not record 11 in the shared window, or the old cipher's open of the
  // same frame below would fail as a replay.
  auto r = open(*host, 11, late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::Decrypt);
  EXPECT_EQ(late, before);

  // The old cipher keeps working for whoever still holds it.
  ASSERT_TRUE(open(*p.host, 11, late));
}

TEST(SessionCipher, ReplayWindowSurvivesRekey) {
  V6Pair p;
  Bytes b = sealed(*p.viewer, 20, "x");
  Bytes copy = b;
  ASSERT_TRUE(open(*p.host, 20, b));
  // The frame would still decrypt under the previous key, as the clock has not moved; only the
  // window carried over from the old cipher refuses it.
  auto host = *rekey(*p.host, filled<64>(1));
  EXPECT_EQ(host->replay_window(), p.host->replay_window());
  auto r = open(*host, 20, copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::Replay);
}

// A punch tag is the AEAD tag over empty text, bound to role, kind and number; changing any one of
// them makes verification fail.
TEST(SessionCipher, PunchTags) {
  V5Pair p;
  AeadTag tag = seal_empty(*p.viewer, PunchKind::Punch, 77);
  EXPECT_EQ(tag, seal_empty(*p.viewer, PunchKind::Punch, 77));
  EXPECT_TRUE(verify_empty(*p.host, PunchKind::Punch, 77, tag));
  EXPECT_FALSE(verify_empty(*p.host, PunchKind::PunchAck, 77, tag));
  EXPECT_FALSE(verify_empty(*p.host, PunchKind::Punch, 78, tag));
  // Its own tag does not pass at the end that made it.
  EXPECT_FALSE(verify_empty(*p.viewer, PunchKind::Punch, 77, tag));
  // The punch nonce space is apart from the payload one.
  EXPECT_NE(tag, AeadTag{});
  Bytes empty;
  // An empty payload seals to just its tag, so the two can be compared directly; the same key and
  // number 77 still give different tags, as the nonces differ.
  seal_in_place(*p.viewer, 77, empty);
  EXPECT_NE(Bytes(tag.begin(), tag.end()), empty);

  AeadTag ack = seal_empty(*p.host, PunchKind::PunchAck, 77);
  EXPECT_TRUE(verify_empty(*p.viewer, PunchKind::PunchAck, 77, ack));
}

TEST(SessionCipher, PunchTagsUnderThePreviousKey) {
  V6Pair p;
  AeadTag old_tag = seal_empty(*p.viewer, PunchKind::Punch, 5);
  auto host = *rekey(*p.host, filled<64>(2));
  EXPECT_TRUE(verify_empty(*host, PunchKind::Punch, 5, old_tag));
  // A single step of the full grace is enough: the old key is refused from that instant on.
  p.clock.advance(kPreviousKeyGrace);
  EXPECT_FALSE(verify_empty(*host, PunchKind::Punch, 5, old_tag));
}

// Threads share the ciphers and their window; each keeps its own AEAD state.
TEST(SessionCipher, ConcurrentSealAndOpen) {
  V6Pair p;
  constexpr int kThreads = 4;
  constexpr std::uint64_t kPerThread = 500;
  std::atomic<int> opened{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range, for example 1000 to 1499 for thread 2, so no number is
        // sealed twice under one key.
        const std::uint64_t seq = static_cast<std::uint64_t>(t) * kPerThread + i;
        Bytes b(64 + t, static_cast<std::uint8_t>(seq));
        const Bytes plain = b;
        seal_in_place(*p.viewer, seq, b);
        auto r = open(*p.host, seq, b);
        if (r && b == plain) {
          ++opened;
        } else if (r || r.error() != CryptoError::Replay) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only the window may refuse (a thread far behind the others is too old).
  EXPECT_EQ(wrong.load(), 0);
  // The last thread's numbers, 1500 to 1999, rise and lie above all others, so none of them can be
  // too old; its 500 opens are certain, while slower threads may lose some.
  EXPECT_GE(opened.load(), static_cast<int>(kPerThread));
}

}  // namespace
}  // namespace kestrune::core::crypto
