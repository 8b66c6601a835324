/*
 * Pins the wire format from several sides: malformed input and the error it gives, exact bytes and
 * sizes written out by hand, and round trips over generated values. The hand-written bytes catch a
 * change made to encoder and decoder alike, which a round trip cannot see. Further tests hold the
 * fixed-size packets and the three session encoders to the bytes of the general encoder, and check
 * which beacons the receive filter lets through. Tables of cases run in loops with SCOPED_TRACE,
 * so a failure names its case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/probe.hpp"
#include "support/wire_gen.hpp"

namespace kestrune::proto {
namespace {

using testing::hex;
using testing::WireGen;
using Kind = DecodeError::Kind;

// Builds the expected message from the library's own constants; the test that uses it also
// compares one result with a literal string, so that a changed constant is noticed.
std::string variant_index_text(std::uint64_t index, std::uint32_t count) {
  return std::string(kInvalidValuePrefix) + "integer `" + std::to_string(index) + "`, expected " +
         std::string(kVariantIndexExpected) + std::to_string(count);
}

enum class As { RelayFrame, PeerMsg };

// A decode that wrongly succeeds is recorded as a failure and yields a default error, so the
// remaining cases still run. ASSERT macros cannot be used here, as they need a function returning
// void.
DecodeError decode_error(As as, ByteView in) {
  if (as == As::RelayFrame) {
    auto r = decode_relay_frame(in);
    EXPECT_FALSE(r.ok());
    return r.ok() ? DecodeError{} : r.error();
  }
  auto r = decode_peer_msg(in);
  EXPECT_FALSE(r.ok());
  return r.ok() ? DecodeError{} : r.error();
}

struct BadInput {
  const char* name;
  As as;
  const char* hex;
  Kind kind;
  // Holds the offending byte for a bad bool or option tag; the cases of other kinds leave it at 0
  // and expect 0 back.
  std::uint8_t byte = 0;
};

TEST(CodecDecode, RefusesBadInputWithTheRightKind) {
  // The huge lengths test for wrap-around. In the Data case the header takes 28 bytes and the
  // length is 2^64 - 8, so a 64-bit sum of the two wraps to 20 and would seem to fit in the input.
  // The decoder has to compare the length with what is left instead. The two text cases are a
  // two-byte lead without its continuation byte, and an encoded surrogate, which UTF-8 forbids.
  const BadInput cases[] = {
      {"empty relay frame", As::RelayFrame, "", Kind::UnexpectedEnd},
      {"empty peer msg", As::PeerMsg, "", Kind::UnexpectedEnd},
      {"one byte", As::PeerMsg, "00", Kind::UnexpectedEnd},
      {"three bytes", As::RelayFrame, "01 00 00", Kind::UnexpectedEnd},
      {"punch cut in seq", As::PeerMsg, "00000000 0100000000000000 0200", Kind::UnexpectedEnd},
      {"relayed length past the end", As::RelayFrame, "04000000 0100000000000000 0500000000000000 01020304",
       Kind::UnexpectedEnd},
      {"relayed length near 2^64", As::RelayFrame, "04000000 0100000000000000 ffffffffffffffff 01",
       Kind::UnexpectedEnd},
      {"data payload near 2^64", As::PeerMsg, "02000000 0100000000000000 0200000000000000 f8ffffffffffffff",
       Kind::UnexpectedEnd},
      {"error message length 2^63", As::RelayFrame, "05000000 00000000 0000000000000080", Kind::UnexpectedEnd},
      {"registered bool 2", As::RelayFrame, "00000000 07000000 00000000000000000000000000000000 02 00",
       Kind::InvalidBool, 2},
      {"auth required bool ff", As::RelayFrame, "06000000 01 ff 00000000000000000000000000000000", Kind::InvalidBool,
       0xff},
      {"registered auth_key tag 2", As::RelayFrame, "00000000 07000000 00000000000000000000000000000000 01 02",
       Kind::InvalidOptionTag, 2},
      {"error message not utf-8", As::RelayFrame, "05000000 01000000 0200000000000000 c328", Kind::InvalidUtf8},
      {"error message surrogate", As::RelayFrame, "05000000 01000000 0300000000000000 eda080", Kind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is a temporary that lives until the end of this statement; the error is returned
    // by value, so it can be examined afterwards.
    const DecodeError e = decode_error(c.as, hex(c.hex));
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.byte, c.byte);
  }
}

TEST(CodecDecode, BadUnionIndexTexts) {
  struct Case {
    const char* name;
    As as;
    const char* hex;
    std::string text;
  };
  // The relay cases use the first index past the end: with 7 alternatives, 0 to 6 are valid and 7
  // is refused. A bad error code inside a frame gives the same text as a bad frame index, while a
  // socket address has a text of its own.
  const Case cases[] = {
      {"relay frame 7", As::RelayFrame, "07000000", variant_index_text(7, 7)},
      {"relay frame ffffffff", As::RelayFrame, "ffffffff", variant_index_text(0xffffffff, 7)},
      {"peer msg 8", As::PeerMsg, "08000000", variant_index_text(8, 8)},
      {"relay error code 7", As::RelayFrame, "05000000 07000000 0000000000000000", variant_index_text(7, 7)},
      {"socket address 2", As::RelayFrame, "02000000 01000000 02000000",
       std::string(kInvalidValuePrefix) + "integer `2`, expected " + std::string(kSocketAddrExpected)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeError e = decode_error(c.as, hex(c.hex));
    EXPECT_EQ(e.kind, Kind::InvalidValue);
    EXPECT_EQ(e.message(), c.text);
  }
  // Literal texts on purpose, since the cases above take their expectations from the same
  // constants as the decoder.
  EXPECT_EQ(variant_index_text(8, 8), "invalid value: integer `8`, expected variant index 0 <= i < 8");
  EXPECT_EQ(std::string(kSocketAddrExpected), "`V4` or `V6`");
}

TEST(CodecDecode, TrailingBytesAreIgnoredAndViewsBorrowTheInput) {
  // The input is kept in a variable because the decoded Data points into it. The declared payload
  // length is 3, so the last three bytes belong to nothing.
  Bytes in = hex("02000000 0100000000000000 0200000000000000 0300000000000000 aabbcc 99 98 97");
  auto msg = decode_peer_msg(in);
  ASSERT_TRUE(msg.ok());
  const auto& d = std::get<Data>(*msg);
  EXPECT_EQ(d.session, 1u);
  EXPECT_EQ(d.seq, 2u);
  ASSERT_EQ(d.payload.size(), 3u);
  // The payload starts after 4 bytes of index, 8 of session, 8 of sequence number and 8 of length,
  // hence offset 28.
  EXPECT_EQ(d.payload.data(), in.data() + 28);
}

TEST(CodecDecode, AuthKeyThatIsNotUtf8StillDecodes) {
  // The fields are index 0, id 7, the token, the bool 1, the option tag 1, a length of 2 and then
  // ff fe. Unlike the text of an error message, the key is not checked for UTF-8.
  const Bytes in = hex("00000000 07000000 0102030405060708090a0b0c0d0e0f10 01 01 0200000000000000 ff fe");
  auto f = decode_relay_frame(in);
  ASSERT_TRUE(f.ok());
  const auto& r = std::get<Registered>(*f);
  EXPECT_EQ(r.id, 7u);
  EXPECT_TRUE(r.e2e_required);
  ASSERT_TRUE(r.auth_key.has_value());
  EXPECT_EQ(to_hex(*r.auth_key), "fffe");
}

// Every strict prefix of a valid datagram is cut inside some value.
TEST(CodecDecode, EveryPrefixOfAValidDatagramIsUnexpectedEnd) {
  WireGen gen(7);
  for (int round = 0; round < 60; ++round) {
    const Bytes frame = encode(gen.make<BorrowedRelayFrame>());
    const Bytes msg = encode(gen.make<BorrowedPeerMsg>());
    // Starts at the empty prefix and stops one byte short of the full frame, which would decode.
    for (std::size_t n = 0; n < frame.size(); ++n) {
      auto r = decode_relay_frame(ByteView(frame).first(n));
      // Has to be an ASSERT, because the next line reads the error, which exists only when
      // decoding failed.
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error().kind, Kind::UnexpectedEnd);
    }
    for (std::size_t n = 0; n < msg.size(); ++n) {
      auto r = decode_peer_msg(ByteView(msg).first(n));
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_EQ(r.error().kind, Kind::UnexpectedEnd);
    }
  }
}

// ---- byte-exact encodings ----

struct Exact {
  const char* name;
  // Encoded while the table is being built, so the loop only compares.
  Bytes got;
  const char* want;
};

TEST(CodecEncode, ByteExactCases) {
  RelayToken tok;
  // Gives the token the distinct bytes a0 to af, so a shifted or reversed token would show in the
  // output.
  for (std::size_t i = 0; i < tok.size(); ++i) tok[i] = static_cast<std::uint8_t>(0xa0 + i);
  // A struct with a single field shows that fields are written without any framing: an absent
  // string is the one byte 00, an empty one is 01 and an 8-byte length of zero.
  struct OptStr {
    std::optional<std::string> s;
    KESTRUNE_WIRE_FIELDS(s)
  };
  // Integers are little-endian: port 5000 is 0x1388 and appears as 8813. This differs from the
  // ports inside a peer blob, which are big-endian. In the last case the versions 6 and 5 give
  // 0500, the smaller one.
  const Exact cases[] = {
      {"absent optional string", encode(OptStr{}), "00"},
      {"empty present string", encode(OptStr{std::string()}), "01 0000000000000000"},
      {"ipv4 address", encode(SocketAddr(SocketV4{{192, 0, 2, 1}, 5000})), "00000000 c0000201 8813"},
      {"ipv6 address", encode(SocketAddr(SocketV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1})),
       "01000000 20010db8000000000000000000000001 0100"},
      {"keepalive id 7", encode_keepalive(7, tok), "01000000 07000000 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"register, no name, no auth", encode_register(6, 6, PublicKey{}, std::nullopt, std::nullopt),
       "00000000 0600 0000000000000000000000000000000000000000000000000000000000000000 00 00"},
      {"register takes the lower version", encode_register(6, 5, PublicKey{}, std::string("ab"), std::nullopt),
       "00000000 0500 0000000000000000000000000000000000000000000000000000000000000000 01 0200000000000000 6162 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the expected text through hex and back removes its spaces, so both sides have the
    // same form and a mismatch prints as readable hex.
    EXPECT_EQ(to_hex(c.got), to_hex(hex(c.want)));
  }
  // Register without name and credentials: 4 + 2 + 32 + 1 + 1.
  EXPECT_EQ(encode_register(6, 6, PublicKey{}, std::nullopt, std::nullopt).size(), 40u);
}

template <std::size_t N>
Bytes bytes_of(const ByteArray<N>& a) {
  // Copies a fixed array into Bytes, so that it can be compared directly with the general
  // encoder's result.
  return Bytes(a.begin(), a.end());
}

TEST(CodecEncode, SizesOfEachRequestAndMessage) {
  const Bytes blob(10, 0x55);
  const RelayAuth auth{.proof = ByteArray<32>{}, .code = std::string("123456"), .access = std::nullopt};
  struct Size {
    const char* name;
    std::size_t got;
    std::size_t want;
  };
  // Sums are left unfolded to show the parts. The 40 of Register already counts the option tag of
  // the credentials; they then add 33 for tag and proof, 9 + 6 for tag, length and text of the
  // code, and 1 for the absent access, next to 16 more, 105 in all. Connect has 44 fixed bytes and
  // Answer 40, as only Connect carries a 4-byte target. An announce with an id grows by just 4,
  // its option tag being part of the 65.
  const Size cases[] = {
      {"register with auth", encode_register(6, 6, PublicKey{}, std::nullopt, auth).size(),
       40 + 16 + 33 + 9 + 6 + 1},
      {"connect", encode_relay_request(Connect{.hello = blob}).size(), 44 + 10},
      {"answer", encode_relay_request(Answer{.answer = blob}).size(), 40 + 10},
      {"forward", encode_relay_request(Forward{.data = blob}).size(), 40 + 10},
      {"relay reserved", encode_relay_request(RelayReserved{}).size(), 24},
      {"data", encode_peer_msg(Data{.payload = blob}).size(), 28 + 10},
      {"peer reserved", encode_peer_msg(PeerReserved{}).size(), 12},
      {"announce without id, 2-byte name", encode_announce(Announce{.name = "ab", .platform = "linux"}).size(),
       65 + 2 + 5},
      {"announce with id", encode_announce(Announce{.id = 9, .name = "ab", .platform = "windows"}).size(),
       65 + 2 + 7 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FixedPackets, LayoutsMatchTheCompactEncoding) {
  EXPECT_EQ(to_hex(bytes_of(encode_punch(1, 2))), "00000000" "0100000000000000" "02000000");
  const auto punch = encode_punch(0x1122334455667788, 0xdeadbeef);
  const auto ack = encode_punch_ack(0x1122334455667788, 0xdeadbeef);
  EXPECT_EQ(ack[0], 1);
  // Punch and acknowledgement may differ in byte 0 only, the low byte of the little-endian union
  // index.
  EXPECT_TRUE(std::equal(punch.begin() + 1, punch.end(), ack.begin() + 1));

  PublicKey pk;
  Salt salt;
  // Key and salt get separate value ranges, 00 to 1f and 80 to 9f, so that swapping the two fields
  // cannot go unnoticed.
  for (int i = 0; i < 32; ++i) {
    pk[i] = static_cast<std::uint8_t>(i);
    salt[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  const auto hello = encode_hello(5, pk, salt);
  const auto hello_ack = encode_hello_ack(5, pk, salt);
  static_assert(sizeof(hello) == 76);
  EXPECT_EQ(hello[0], 4);
  EXPECT_EQ(hello_ack[0], 5);
  EXPECT_TRUE(std::equal(hello.begin() + 1, hello.end(), hello_ack.begin() + 1));
  // The key begins after the 4-byte index and the 8-byte session, at 12, and the salt 32 bytes
  // later, at 44.
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), hello.begin() + 12));
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), hello.begin() + 44));

  PunchTag tag;
  tag.fill(0xab);
  const auto signed_punch = encode_punch_signed(3, 4, tag);
  static_assert(sizeof(signed_punch) == 32);
  EXPECT_EQ(signed_punch[0], 6);
  // The tag follows the 16 bytes that an unsigned punch would take.
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), signed_punch.begin() + 16));
  EXPECT_EQ(encode_punch_ack_signed(3, 4, tag)[0], 7);

  // Same bytes as the general encoder.
  EXPECT_EQ(bytes_of(hello), encode_peer_msg(Hello{.session = 5, .pubkey = pk, .salt = salt}));
  EXPECT_EQ(bytes_of(signed_punch), encode_peer_msg(PunchSigned{.session = 3, .seq = 4, .tag = tag}));
}

// ---- round trips over generated values of every variant ----

template <class V, class Decode, std::size_t... I>
void round_trip_each(WireGen& gen, Decode decode_fn, std::index_sequence<I...>) {
  // The alternative's number is passed as a type, because make_alt needs it at compile time; the
  // fold below calls this once for each index. A failed ASSERT leaves only this lambda call, so
  // later alternatives are still tried.
  auto one = [&]<std::size_t Alt>(std::integral_constant<std::size_t, Alt>) {
    for (int k = 0; k < 40; ++k) {
      const V v = gen.template make_alt<V, Alt>();
      // Must stay alive until the last comparison, since a decoded borrowed message points into
      // it.
      const Bytes first = encode(v);
      // The size computed in advance has to agree with the bytes written, as the encoder allocates
      // by it.
      ASSERT_EQ(first.size(), wire_size(v));
      auto back = decode_fn(first);
      ASSERT_TRUE(back.ok()) << "variant " << Alt << ": " << back.error().message();
      ASSERT_EQ(back->index(), Alt);
      // Encoding again and comparing bytes works for borrowed unions too, without relying on
      // equality of their views.
      EXPECT_EQ(encode(*back), first) << "variant " << Alt;
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

TEST(CodecRoundTrip, EveryVariantOfEveryUnion) {
  WireGen gen(2024);
  // The index list comes from the size of the variant, so an alternative added to a union is
  // covered without a change here.
  round_trip_each<RelayRequest>(gen, decode_relay_request, std::make_index_sequence<std::variant_size_v<RelayRequest>>{});
  round_trip_each<BorrowedRelayFrame>(gen, decode_relay_frame,
                                      std::make_index_sequence<std::variant_size_v<BorrowedRelayFrame>>{});
  round_trip_each<BorrowedPeerMsg>(gen, decode_peer_msg, std::make_index_sequence<std::variant_size_v<BorrowedPeerMsg>>{});
  for (int k = 0; k < 40; ++k) {
    const auto a = gen.make<Announce>();
    auto back = decode<Announce>(encode_announce(a));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);
  }
}

TEST(CodecRoundTrip, OwnedRequestsCompareEqual) {
  WireGen gen(99);
  for (int k = 0; k < 200; ++k) {
    const auto req = gen.make<RelayRequest>();
    // The encoded bytes are a temporary, gone after this line, so the comparison below holds only
    // if the decoded request owns its data.
    auto back = decode_relay_request(encode_relay_request(req));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, req);
  }
}

// ---- session datagrams ----

TEST(SessionDatagram, DirectIsDataAndRelayedIsForwardOfData) {
  const Bytes sealed = hex("0102030405060708090a0b0c0d0e0f101112");
  const SocketAddr peer = SocketV4{{10, 0, 0, 2}, 4000};
  const SocketAddr relay = SocketV4{{127, 0, 0, 1}, 9000};
  RelayToken tok;
  tok.fill(0x42);

  // Leaving out the relay is what selects the direct path; the destination is then the peer
  // address.
  const auto direct = encode_session_datagram({.session = 77, .peer_addr = peer}, 5, sealed);
  EXPECT_EQ(direct.to, peer);
  EXPECT_EQ(direct.bytes, encode_peer_msg(Data{.session = 77, .seq = 5, .payload = sealed}));

  const auto relayed = encode_session_datagram(
      {.session = 77, .peer_addr = peer, .relay = RelayPath{.id = 3, .token = tok, .relay_addr = relay}}, 5, sealed);
  EXPECT_EQ(relayed.to, relay);
  // Forward header, Data header and the 18 sealed bytes make 86. The ASSERT keeps a wrong size
  // from being followed by decoding errors that say less.
  ASSERT_EQ(relayed.bytes.size(), 40 + 28 + sealed.size());
  auto req = decode_relay_request(relayed.bytes);
  ASSERT_TRUE(req.ok());
  const auto& fwd = std::get<Forward>(*req);
  EXPECT_EQ(fwd.id, 3u);
  EXPECT_EQ(fwd.token, tok);
  EXPECT_EQ(fwd.session, 77u);
  // What the relay passes on is byte for byte the datagram that the direct path would have sent.
  EXPECT_EQ(fwd.data, direct.bytes);

  // Into a reused buffer: the same bytes and destination, whatever it held before.
  Bytes reused(500, 0xee);
  // The buffer has to shrink from 500 bytes to 46 here and grow to 86 in the relayed call, so
  // neither old length nor old content may survive.
  EXPECT_EQ(encode_session_datagram_into({.session = 77, .peer_addr = peer}, 5, sealed, reused), peer);
  EXPECT_EQ(reused, direct.bytes);
  EXPECT_EQ(encode_session_datagram_into(
                {.session = 77, .peer_addr = peer, .relay = RelayPath{.id = 3, .token = tok, .relay_addr = relay}}, 5,
                sealed, reused),
            relay);
  EXPECT_EQ(reused, relayed.bytes);

  // With room for the payload, filled afterwards: the same bytes again.
  for (const auto& [route, expected] :
       {std::pair{SessionRoute{.session = 77, .peer_addr = peer}, direct},
        std::pair{SessionRoute{.session = 77, .peer_addr = peer,
                               .relay = RelayPath{.id = 3, .token = tok, .relay_addr = relay}},
                  relayed}}) {
    // Starts smaller than either datagram, so the encoder has to enlarge it.
    Bytes room(7, 0xee);
    EXPECT_EQ(encode_session_datagram_room(route, 5, sealed.size(), room), expected.to);
    // Guards the copy below: with a shorter buffer, counting back 18 bytes from its end would land
    // before its beginning.
    ASSERT_EQ(room.size(), expected.bytes.size());
    std::copy(sealed.begin(), sealed.end(), room.end() - static_cast<std::ptrdiff_t>(sealed.size()));
    EXPECT_EQ(room, expected.bytes);
  }
}

TEST(Announce, ReceiveFilter) {
  // The name has exactly the greatest permitted length. Each refusal below changes one thing in a
  // fresh copy, so it can be put down to that change alone.
  const Announce good{.id = 1, .name = std::string(kAnnounceMaxName, 'n'), .node_port = 4000, .platform = "linux"};
  EXPECT_EQ(read_announce(encode_announce(good)), good);
  Announce a = good;
  // One more than the right magic, whose bytes on the wire are 53 4c 55 50, lowest first.
  a.magic = 0x50554C54;
  EXPECT_FALSE(read_announce(encode_announce(a)));
  a = good;
  a.version = 2;
  EXPECT_FALSE(read_announce(encode_announce(a)));
  a = good;
  // One byte beyond the limit is enough to be refused.
  a.name += 'x';
  EXPECT_FALSE(read_announce(encode_announce(a)));
  Bytes cut = encode_announce(good);
  cut.pop_back();
  EXPECT_FALSE(read_announce(cut));
  EXPECT_EQ(to_hex(ByteView(encode_announce(good)).first(4)), "534c5550");
  a = good;
  a.name = "a\xff";
  EXPECT_FALSE(read_announce(encode_announce(a)));
  a = good;
  // A lone lead byte at the very end checks that the text check does not accept an unfinished
  // sequence; ff above can occur nowhere in UTF-8.
  a.platform = "\xc3";
  EXPECT_FALSE(read_announce(encode_announce(a)));
  Bytes tag2 = encode_announce(good);
  // Byte 6 follows the 4-byte magic and the 2-byte version and is the option tag of the id, where
  // only 0 and 1 are valid.
  tag2[6] = 2;
  EXPECT_FALSE(read_announce(tag2));
  Bytes longer = encode_announce(good);
  longer.insert(longer.end(), {9, 9, 9});
  // Extra bytes at the end are ignored, as in the other decoders, whereas one missing byte was
  // refused above.
  EXPECT_EQ(read_announce(longer), good);
}

// A device named Desk without an id: the same head whatever the platform,
// 76 bytes with "windows" and 74 with "linux".
TEST(Announce, DeskBeaconBytes) {
  // Magic, version, absent id, name length 4 and the name itself: 4 + 2 + 1 + 8 + 4 = 19 bytes,
  // which is why the port is looked for at 19.
  const std::string head = "534c5550" "0100" "00" "0400000000000000" "4465736b";
  struct Golden {
    const char* platform;
    std::size_t size;
  };
  // The fixed 65 bytes plus 4 for the name plus 7 or 5 for the platform.
  const Golden golden[] = {{"windows", 76}, {"linux", 74}};
  for (const Golden& g : golden) {
    SCOPED_TRACE(g.platform);
    const Bytes b = encode_announce(Announce{.name = "Desk", .node_port = 0x1234, .platform = g.platform, .nonce = 5});
    ASSERT_EQ(b.size(), g.size);
    EXPECT_EQ(to_hex(ByteView(b).first(19)), head);
    EXPECT_EQ(to_hex(ByteView(b).subspan(19, 2)), "3412");
    // The nonce is the last field, so it is found by counting back from the end, whatever the
    // length of the platform.
    EXPECT_EQ(to_hex(ByteView(b).subspan(g.size - 8)), "0500000000000000");
  }
}

}  // namespace
}  // namespace kestrune::proto
