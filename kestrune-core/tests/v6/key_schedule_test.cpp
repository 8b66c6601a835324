/*
 * Checks how session keys are derived: the result has to equal an HKDF-SHA256 computed by hand,
 * and a change to an input has to change the keys.
 */
#include <gtest/gtest.h>

#include "crypto/test_hex.hpp"
#include "kestrune-core/v6/key_schedule.hpp"

namespace kestrune::core::v6 {
namespace {

using test::filled;

// Joins the two directions, initiator's first, in the order the 64 bytes of HKDF output are split.
Bytes both(const SessionKeys& k) {
  Bytes b(k.initiator_to_responder.begin(), k.initiator_to_responder.end());
  b.insert(b.end(), k.responder_to_initiator.begin(), k.responder_to_initiator.end());
  return b;
}

TEST(KeySchedule, HkdfOverSplitKeysThenExtra) {
  const auto salt = filled<32>(1);
  const auto a = filled<32>(2);
  const auto b = filled<32>(3);
  const auto extra = filled<64>(4);
  // The key material is a, then b, then extra: 32 + 32 + 64 = 128 bytes.
  Bytes ikm(a.begin(), a.end());
  ikm.insert(ikm.end(), b.begin(), b.end());
  ikm.insert(ikm.end(), extra.begin(), extra.end());
  Bytes expected(64);
  crypto::hkdf_sha256(salt, ikm, as_bytes(kSessionLabel), expected);
  EXPECT_EQ(both(derive_session_keys(salt, a, b, extra)), expected);
  EXPECT_EQ(both(derive_session_keys(salt, a, b, extra)), both(derive_session_keys(salt, a, b, extra)));
}

TEST(KeySchedule, EveryInputMatters) {
  const auto salt = filled<32>(1);
  const auto a = filled<32>(2);
  const auto b = filled<32>(3);
  const auto extra = filled<64>(4);
  const Bytes base = both(derive_session_keys(salt, a, b, extra));
  // Swapping the two keys must show, so their order is part of the derivation.
  EXPECT_NE(both(derive_session_keys(salt, b, a, extra)), base);
  EXPECT_NE(both(derive_session_keys(filled<32>(9), a, b, extra)), base);
  EXPECT_NE(both(derive_session_keys(salt, a, b, filled<64>(5))), base);
  // An empty extra is allowed and gives keys of its own.
  const Bytes empty_extra = both(derive_session_keys(salt, a, b, {}));
  EXPECT_NE(empty_extra, base);
  auto k = derive_session_keys(salt, a, b, extra);
  EXPECT_NE(k.initiator_to_responder, k.responder_to_initiator);
}

}  // namespace
}  // namespace kestrune::core::v6
