/*
 * Exercises the CPace key exchange and the pieces it is built from. The initiator's start yields a
 * share, respond turns it into the responder's share, key and tags, and finish checks the
 * responder's tag and yields the initiator's key and tag, which the responder compares with the
 * one it expects. Fixed vectors pin exact bytes, seeded scalars show that both ends agree, and the
 * failure tests name the error each refusal must give. The last test checks the field arithmetic
 * by itself.
 */
#include <gtest/gtest.h>

#include "crypto/test_hex.hpp"
#include "kestrune-core/crypto/field25519.hpp"
#include "kestrune-core/v6/cpace/cpace.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::core::v6::cpace {
namespace {

using test::filled;
using test::hex;
using test::hex_array;

// The published CPace X25519 / SHA-512 test vectors; ISK, Ta and Tb with empty
// associated data.
struct Vectors {
  Bytes prs = hex("50617373776F7264");
  Bytes ci = hex("0B415F696E69746961746F720B425F726573706F6E646572");
  Bytes sid = hex("7E4B4791D6A8EF019B936C79FB7F2C57");
  // What map_to_curve must yield for the three inputs above.
  Share g = hex_array<32>("D04BF6D41F6A289632A2E929FA29BEBD51092512A7829FDDE7D314B62F05A73F");
  // Lower-case names hold the secret scalars, the capitalized ones the public shares that start
  // and respond must make from them.
  Scalar ya = hex_array<32>("21B4F4BD9E64ED355C3EB676A28EBEDAF6D8F17BDC365995B319097153044080");
  Share Ya = hex_array<32>("1D13C89278CDADD826F6D8D7F887701430F8380DDC17611CDD6DC989CE0C9F32");
  Scalar yb = hex_array<32>("848B0779FF415F0AF4EA14DF9DD1D3C29AC41D836C7808896C4EBA19C51AC40A");
  Share Yb = hex_array<32>("248CCCF6D5CDC3646F0AD593F9E6CEF4E69D4945F8372E623512ECEA32185623");
  crypto::X25519Key K =
      hex_array<32>("5B067EFFBDC0B2A0E1D907B21EBB25CFEDB96A852179A847C37E43EE71322C6B");
  // Used only for the hash built by hand in the vector test; the exchange functions take no
  // associated data, so their key is compared with isk and not with isk_with_ad.
  Bytes ada = hex("414461");
  Bytes adb = hex("414462");
  Isk isk_with_ad = hex_array<64>(
      "6E19B875F7A561D6B3CA3DBB9EF42AC55DE3E717881018204B8922B4D5E53BB2AA82C300BEA7B65D2B671DA71922"
      "DDF6472301B79BC270ADFA8BF413285F2263");
  Isk isk = hex_array<64>(
      "91209846343E56A2595C9FAA93BC600CF31A11D1D43D9E28895F799632CE02D615EAF9B71E56805E3F46259DB988"
      "536DDCD4193FFDABD40598D8203834ED42E9");
  // The initiator's tag: finish returns it and respond predicts it. The one below is the
  // responder's, which finish has to verify.
  Tag ta = hex_array<64>(
      "04534D505574811090CC4DB9210354E1E9AD81EE3D24D6E118308D19AB7B981F019C4E38FC998C8CC4096CC95A66"
      "4F58A0BC79C9AEB131C63B6DCC6F180A2121");
  Tag tb = hex_array<64>(
      "B96367E7549298639A850F926482A6CDF313DE176A56808C959C945323BDADC0B24CC049453C6756E0057145D4F2"
      "0030EAB40AAAB1C4A82AE75C4792C09F1799");

  Context context() const { return Context{prs, ci, sid}; }
};

// The published list of low-order encodings. X25519 ignores bit 255 of a
// u-coordinate, so the last five, which are low-order only when that bit
// counts, decode to ordinary points here.
const char* const kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ECFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F",
    "E0EB7A7C3B41B8AE1656E3FAF19FC46ADA098DEB9C32B1FD866205165F49B800",
    "5F9C95BCA3508C24B1D0B1559C83EF5B04445CC4581C8E86D8224EDDD09F1157",
    "EDFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F",
    "EEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F",
};
// The last byte of each has its top bit set, so the low-order test can clear that bit and expect
// the same X25519 result.
const char* const kLowOrderOnlyWithBit255[] = {
    "DAFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "DBFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "D9FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "CDEB7A7C3B41B8AE1656E3FAF19FC46ADA098DEB9C32B1FD866205165F49B880",
    "4C9C95BCA3508C24B1D0B1559C83EF5B04445CC4581C8E86D8224EDDD09F11D7",
};

// Plays both roles with the fixed scalars, so each intermediate value can be compared and a
// failure shows the first step that went astray.
TEST(Cpace, PublishedVectors) {
  const Vectors v;
  EXPECT_EQ(map_to_curve(v.prs, v.ci, v.sid), v.g);
  const Context ctx = v.context();
  InitiatorState a = start(ctx, v.ya);
  EXPECT_EQ(a.share, v.Ya);
  // The responder reaches the same K from the other pair, yb and Ya.
  EXPECT_EQ(crypto::x25519(v.ya, v.Yb), v.K);
  // The initiator's share goes before the responder's; both ends have to keep that order or their
  // keys differ.
  EXPECT_EQ(derive_isk(v.sid, v.K, v.Ya, v.Yb), v.isk);

  // The same transcript with the vectors' associated data gives their ISK.
  EXPECT_EQ(crypto::sha512({lv_cat({as_bytes(kIskDsi), v.sid, v.K}), lv_cat({v.Ya, v.ada}),
                            lv_cat({v.Yb, v.adb})}),
            v.isk_with_ad);

  auto b = respond(ctx, v.Ya, v.yb);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->share, v.Yb);
  EXPECT_EQ(b->isk, v.isk);
  EXPECT_EQ(b->tag, v.tb);
  EXPECT_EQ(b->expected_initiator_tag, v.ta);

  // The state is moved into finish, so its share had to be checked before this call.
  auto done = finish(std::move(a), b->share, b->tag);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->isk, v.isk);
  EXPECT_EQ(done->tag, v.ta);
  // The closing step of the exchange: the responder accepts the initiator's tag.
  EXPECT_TRUE(tags_equal(b->expected_initiator_tag, done->tag));
  EXPECT_NE(v.ta, v.tb);
}

// The length goes in front seven bits at a time, lowest group first, with the top bit set on each
// byte that has a successor. 300 is 2 * 128 + 44, so it becomes 0xAC (44 with the top bit) and
// 0x02. The cases sit where the prefix grows: 127 to 128, and 16384, the first to need three
// bytes.
TEST(Cpace, PrependLenBoundaries) {
  struct Case {
    std::size_t len;
    Bytes prefix;
  };
  const std::vector<Case> cases = {
      {0, {0x00}}, {1, {0x01}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    const Bytes data(c.len, 0x5A);
    const Bytes out = prepend_len(data);
    // Stops on a wrong size, because the iterators below would otherwise run past the end of out.
    ASSERT_EQ(out.size(), c.prefix.size() + c.len) << c.len;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())),
              c.prefix)
        << c.len;
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()), out.end()), data);
  }
}

// The zero padding fills the first 128-byte SHA-512 block. An 8-byte PRS takes 9 bytes with its
// prefix, which leaves 128 - 1 - 9 - 9 = 109 zeros; from 117 bytes on no zeros are left to add.
TEST(Cpace, GeneratorStringPadding) {
  struct Case {
    std::size_t prs_len;
    std::size_t zpad_len;
  };
  // 128 - 1 - len(prepend_len(PRS)) - 9, and never below zero.
  const std::vector<Case> cases = {{0, 117}, {8, 109}, {116, 1}, {117, 0}, {118, 0}, {200, 0}};
  const Bytes ci = hex("0102");
  const Bytes sid = hex("A0A1A2");
  for (const auto& c : cases) {
    const Bytes prs(c.prs_len, 0x77);
    const Bytes zpad(c.zpad_len, 0);
    EXPECT_EQ(generator_string(prs, ci, sid), lv_cat({as_bytes(kDsi), prs, zpad, ci, sid}))
        << c.prs_len;
  }
  // The padding's own prefix is a single byte: 109 before 109 zeros, 0 when there is none.
  const Bytes g8 = generator_string(Bytes(8, 1), ci, sid);
  // Index 18 follows 9 bytes of label and 9 of PRS, each with its prefix.
  EXPECT_EQ(g8[18], 109);
  // The first three terms add up to 128, so ci and sid, with one prefix byte each, start in the
  // second block.
  EXPECT_EQ(g8.size(), 9u + 9u + 110u + 3u + 4u);
  const Bytes g117 = generator_string(Bytes(117, 1), ci, sid);
  // At 9 + 118 = 127 the empty padding's prefix is the last byte of the first block.
  EXPECT_EQ(g117[9 + 118], 0);
}

// An empty id still adds its zero length byte, so the third part is present for each kind.
TEST(Cpace, ChannelIdNamesTheKind) {
  EXPECT_EQ(channel_id(SecretKind::otp, ""),
            lv_cat({as_bytes(kContextLabel), as_bytes("otp"), ByteView{}}));
  EXPECT_EQ(channel_id(SecretKind::link, "abc"),
            lv_cat({as_bytes(kContextLabel), as_bytes("link"), as_bytes("abc")}));
  EXPECT_EQ(kind_name(SecretKind::permanent), "permanent");
}

// One exchange with matching contexts at both ends. The fixed seed makes each run draw the same
// scalars.
struct Exchange {
  platform::sim::SeededRandom rng{42};
  Context viewer{as_bytes_vec("correct horse"), channel_id(SecretKind::permanent, ""),
                 Bytes(32, 0xC3)};
  // Initialized from viewer, which therefore has to stay declared above it.
  Context host = viewer;

  static Bytes as_bytes_vec(std::string_view s) { return Bytes(s.begin(), s.end()); }
};

// Both ends draw from the same generator, first start and then respond, so this order decides
// which scalars they get.
TEST(Cpace, BothEndsAgreeWithRandomScalars) {
  Exchange x;
  InitiatorState a = start(x.viewer, x.rng);
  auto b = respond(x.host, a.share, x.rng);
  ASSERT_TRUE(b);
  auto done = finish(std::move(a), b->share, b->tag);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->isk, b->isk);
  EXPECT_TRUE(tags_equal(b->expected_initiator_tag, done->tag));
  EXPECT_NE(done->tag, b->tag);
  EXPECT_EQ(map_to_curve(x.viewer.prs, x.viewer.ci, x.viewer.sid),
            map_to_curve(x.host.prs, x.host.ci, x.host.sid));
}

// Either end with a different secret, channel or session: the viewer refuses
// the host's tag, and the host refuses the viewer's.
TEST(Cpace, AnyMismatchFailsOnBothSides) {
  struct Case {
    const char* name;
    // Changes one input of the host's context in place; the viewer's stays as it was.
    void (*spoil)(Context&);
  };
  const Case cases[] = {
      {"secret", [](Context& c) { c.prs.back() ^= 1; }},
      {"channel", [](Context& c) { c.ci = channel_id(SecretKind::otp, ""); }},
      {"session", [](Context& c) { c.sid[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    Exchange x;
    c.spoil(x.host);
    InitiatorState a = start(x.viewer, x.rng);
    // Share and secret are kept aside because finish takes the state by move, and the viewer's key
    // is worked out again further down.
    const Share ya = a.share;
    const Scalar ya_secret = a.secret;
    auto b = respond(x.host, a.share, x.rng);
    // The host cannot notice a mismatch yet: respond succeeds, and the difference first shows in
    // the viewer's tag check.
    ASSERT_TRUE(b) << c.name;
    auto done = finish(std::move(a), b->share, b->tag);
    ASSERT_FALSE(done) << c.name;
    // The error is the same for all three causes, so it does not tell which input differed.
    EXPECT_EQ(done.error(), Error::TagMismatch) << c.name;

    // Had the viewer gone on, its tag would not pass at the host.
    const Isk viewer_isk =
        derive_isk(x.viewer.sid, crypto::x25519(ya_secret, b->share), ya, b->share);
    EXPECT_NE(viewer_isk, b->isk) << c.name;
    EXPECT_FALSE(tags_equal(b->expected_initiator_tag, confirm_tag(x.viewer.sid, viewer_isk, ya)))
        << c.name;
  }
}

TEST(Cpace, LowOrderSharesAreRefused) {
  const Vectors v;
  for (const char* point : kLowOrderPoints) {
    const Share bad = hex_array<32>(point);
    auto b = respond(v.context(), bad, v.yb);
    ASSERT_FALSE(b) << point;
    EXPECT_EQ(b.error(), Error::LowOrderShare) << point;

    // The bad share would spoil the tag as well, so getting LowOrderShare here shows that the
    // share is judged before the tag.
    auto done = finish(start(v.context(), v.ya), bad, v.tb);
    ASSERT_FALSE(done) << point;
    EXPECT_EQ(done.error(), Error::LowOrderShare) << point;
  }
  for (const char* point : kLowOrderOnlyWithBit255) {
    Share share = hex_array<32>(point);
    const crypto::X25519Key k = crypto::x25519(v.yb, share);
    // The encoding is little-endian, so bit 255 is the top bit of the last byte.
    share[31] &= 0x7F;
    EXPECT_EQ(k, crypto::x25519(v.yb, share)) << point;
    EXPECT_FALSE(crypto::is_all_zero(k)) << point;
  }
}

TEST(Cpace, WronglySizedTagsNeverMatch) {
  const Vectors v;
  const Bytes full(v.tb.begin(), v.tb.end());
  EXPECT_TRUE(tags_equal(v.tb, full));
  // Each length is a prefix of the right tag, so only the size can make the comparison fail.
  for (std::size_t len : {0u, 1u, 32u, 63u}) {
    EXPECT_FALSE(tags_equal(v.tb, ByteView(full).first(len))) << len;
    // Every call needs a fresh state, since finish consumes the one it gets.
    auto done = finish(start(v.context(), v.ya), v.Yb, ByteView(full).first(len));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), Error::TagMismatch);
  }
  Bytes longer = full;
  // The first 64 bytes still match; the extra zero alone has to cause the refusal.
  longer.push_back(0);
  EXPECT_FALSE(tags_equal(v.tb, longer));
  auto done = finish(start(v.context(), v.ya), v.Yb, longer);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), Error::TagMismatch);

  // A single flipped bit anywhere, the last byte included.
  for (std::size_t i : {0u, 31u, 63u}) {
    Bytes t = full;
    t[i] ^= 0x01;
    EXPECT_FALSE(tags_equal(v.tb, t)) << i;
  }
}

namespace fe = crypto::field25519;

TEST(Field25519, ReductionAndInverses) {
  // p encodes as 0, 2^255 - 1 (top bit ignored: 2^255 - 1 mod p = 18) as 18.
  const auto p = hex_array<32>("EDFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F");
  EXPECT_EQ(fe::to_bytes(fe::from_bytes(p)), fe::FeBytes{});
  EXPECT_EQ(fe::to_bytes(fe::from_bytes(filled<32>(0xFF))), fe::to_bytes(fe::from_u32(18)));
  // Minus one is p - 1, hence EC where p has ED in its lowest byte.
  EXPECT_EQ(fe::to_bytes(fe::neg(fe::from_u32(1))),
            hex_array<32>("ECFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F"));

  platform::sim::SeededRandom rng(7);
  const fe::Fe one = fe::from_u32(1);
  for (int i = 0; i < 50; ++i) {
    fe::FeBytes raw{};
    rng.fill(raw);
    const fe::Fe a = fe::from_bytes(raw);
    // This and the next check hold only for a nonzero element, since zero has neither an inverse
    // nor a Legendre symbol of one. The fixed seed keeps the fifty values the same in each run.
    EXPECT_EQ(fe::equal(fe::mul(a, fe::invert(a)), one), 1u);
    EXPECT_EQ(fe::equal(fe::legendre(fe::square(a)), one), 1u);
    EXPECT_EQ(fe::equal(fe::sub(fe::add(a, one), one), a), 1u);
  }
  // 2 is not a square modulo p.
  EXPECT_EQ(fe::equal(fe::legendre(fe::from_u32(2)), fe::neg(one)), 1u);
  // Zero has no inverse; the function is expected to answer zero for it.
  EXPECT_EQ(fe::to_bytes(fe::invert(fe::Fe{})), fe::FeBytes{});
}

}  // namespace
}  // namespace kestrune::core::v6::cpace
