/*
 * Checks the byte layout of the peer blob and of the extension that can follow it, from both the
 * writing and the reading side. A blob is two 32-byte keys, then the LAN endpoint at 64, the
 * mapped endpoint at 70, a flag byte at 76, the IPv6 endpoint at 77 and the extension at 95. The
 * offsets are fixed, so the length alone tells a reader which parts are present. Builder tests pin
 * sizes and bytes, reader tests use blobs laid out by hand, and the last test carries blob and
 * extension through relay messages.
 */
#include <gtest/gtest.h>

#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/peer_blob.hpp"
#include "kestrune-proto/probe.hpp"
#include "kestrune-proto/v6_extension.hpp"
#include "support/wire_gen.hpp"

namespace kestrune::proto {
namespace {

using peer_blob::Candidates;

// One repeated byte per key makes the border between two neighbouring keys visible in a hex dump.
PublicKey key_of(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

// The address is in a private range because the reader drops a LAN endpoint with a public one. The
// two port bytes differ, so a swapped byte order would show.
const SocketV4 kLan{{192, 168, 1, 20}, 0x1234};
const SocketV4 kMapped{{203, 0, 113, 9}, 0xabcd};
// The first byte 0x24 lies inside 2000::/3, so the reader accepts this address as global.
const SocketV6 kV6{{0x24, 0x00, 0xcb, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 0x0102};

TEST(PeerBlobBuild, LengthFollowsTheLastPartWritten) {
  // The cases hold views into these vectors, so the vectors must outlive the table.
  const Bytes ext100(100, 0xee), ext133(133, 0xee), ext134(134, 0xee), ext1(1, 0xee);
  struct Case {
    const char* name;
    Candidates c;
    ByteView ext;
    std::size_t size;
  };
  // Sizes add up from the fixed offsets: 64 for the keys, 70 with LAN, 76 with mapped, 77 with the
  // flag, 95 with IPv6. An extension forces the full 95 bytes before it, so 100 bytes of it give
  // 195 even with no endpoint. At 134 bytes it is dropped whole, not cut, and the blob falls back
  // to the 70 of its LAN part.
  const Case cases[] = {
      {"keys only", {}, {}, 64},
      {"lan", {.lan = kLan}, {}, 70},
      {"lan and mapped", {.lan = kLan, .mapped = kMapped}, {}, 76},
      {"lan and flag, no mapped", {.lan = kLan, .flag = true}, {}, 77},
      {"flag and ipv6", {.flag = true, .ipv6 = kV6}, {}, 95},
      {"ipv6 without flag is not written", {.ipv6 = kV6}, {}, 64},
      {"extension of 100, no endpoint", {}, ext100, 195},
      {"extension of 1", {.lan = kLan}, ext1, 96},
      {"extension of 133", {}, ext133, 228},
      {"extension of 134 is left out", {.lan = kLan}, ext134, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes blob = peer_blob::build(key_of(1), key_of(2), c.c, c.ext);
    EXPECT_EQ(blob.size(), c.size);
    // The 134-byte case has an extension but a blob of only 70 bytes, so comparing at offset 95
    // would read past its end.
    if (!c.ext.empty() && c.size > peer_blob::kExtensionOffset) {
      EXPECT_TRUE(std::equal(c.ext.begin(), c.ext.end(), blob.begin() + 95));
    }
  }
}

TEST(PeerBlobBuild, ByteLayout) {
  const Bytes blob = peer_blob::build(key_of(1), key_of(2), {.lan = kLan, .flag = true, .ipv6 = kV6});
  ASSERT_EQ(blob.size(), 95u);
  // Bytes 28 to 35 straddle the border at 32: the last four of the first key and the first four of
  // the second.
  EXPECT_EQ(to_hex(ByteView(blob).subspan(28, 8)), "01010101" "02020202");
  EXPECT_EQ(to_hex(ByteView(blob).subspan(64, 6)), "c0a80114" "1234");  // port big-endian
  EXPECT_EQ(to_hex(ByteView(blob).subspan(70, 6)), "000000000000");    // mapped missing stays zero
  EXPECT_EQ(blob[76], 1);
  EXPECT_EQ(to_hex(ByteView(blob).subspan(77, 18)), "2400cb00000000000000000000000007" "0102");
  // With no LAN endpoint its six bytes are still written as zeros, which keeps the mapped endpoint
  // at 70.
  const Bytes mapped = peer_blob::build(key_of(1), key_of(2), {.mapped = kMapped});
  EXPECT_EQ(to_hex(ByteView(mapped).subspan(64)), "000000000000" "cb007109" "abcd");
}

TEST(PeerBlobRead, KeysNeedSixtyFourBytes) {
  Bytes blob = peer_blob::build(key_of(7), key_of(8), {});
  auto keys = peer_blob::read_keys(blob);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->pubkey, key_of(7));
  EXPECT_EQ(keys->salt, key_of(8));
  blob.pop_back();
  EXPECT_FALSE(peer_blob::read_keys(blob));
}

// Writes the fields at their offsets by hand, so the reader is tested independently of build and
// with values build is not asked for here. The full 95 bytes are filled first and cut afterwards:
// a size of 94 loses the low byte of the IPv6 port.
Bytes blob_with(ByteArray<4> lan_ip, std::uint16_t lan_port, std::uint8_t flag, ByteArray<16> v6_ip,
                std::uint16_t v6_port, std::size_t size = 95) {
  Bytes b(95, 0);
  std::copy(lan_ip.begin(), lan_ip.end(), b.begin() + 64);
  b[68] = static_cast<std::uint8_t>(lan_port >> 8);
  b[69] = static_cast<std::uint8_t>(lan_port);
  b[76] = flag;
  std::copy(v6_ip.begin(), v6_ip.end(), b.begin() + 77);
  b[93] = static_cast<std::uint8_t>(v6_port >> 8);
  b[94] = static_cast<std::uint8_t>(v6_port);
  b.resize(size);
  return b;
}

TEST(PeerBlobRead, EndpointRules) {
  const ByteArray<16> global = kV6.ip;
  // Sets the leading bytes and a final 1, so that a case differs from the others in its prefix
  // alone.
  auto v6 = [](std::initializer_list<std::uint8_t> head) {
    ByteArray<16> a{};
    std::copy(head.begin(), head.end(), a.begin());
    a[15] = 1;
    return a;
  };
  struct Case {
    const char* name;
    Bytes blob;
    bool lan, ipv6;
  };
  // LAN and IPv6 are judged separately, so a bad one does not hide the other. 172.16/12 ends at
  // 172.31, hence 172.32 fails. Of the flag only bit 0 counts: 3 passes and 2 does not. 2000::/3
  // spans first bytes 0x20 to 0x3f, so 3fff:: passes and 4000:: fails.
  const Case cases[] = {
      {"10/8", blob_with({10, 1, 2, 3}, 5, 1, global, 6), true, true},
      {"172.16/12 low", blob_with({172, 16, 0, 1}, 5, 1, global, 6), true, true},
      {"172.16/12 high", blob_with({172, 31, 255, 1}, 5, 1, global, 6), true, true},
      {"172.32 is public", blob_with({172, 32, 0, 1}, 5, 1, global, 6), false, true},
      {"192.168/16", blob_with({192, 168, 0, 1}, 5, 1, global, 6), true, true},
      {"169.254/16", blob_with({169, 254, 3, 3}, 5, 1, global, 6), true, true},
      {"public lan address", blob_with({8, 8, 8, 8}, 5, 1, global, 6), false, true},
      {"loopback lan address", blob_with({127, 0, 0, 1}, 5, 1, global, 6), false, true},
      {"lan port 0", blob_with({10, 1, 2, 3}, 0, 1, global, 6), false, true},
      {"flag 0", blob_with({10, 1, 2, 3}, 5, 0, global, 6), true, false},
      {"flag 3 has bit 0", blob_with({10, 1, 2, 3}, 5, 3, global, 6), true, true},
      {"flag 2 lacks bit 0", blob_with({10, 1, 2, 3}, 5, 2, global, 6), true, false},
      {"ipv6 port 0", blob_with({10, 1, 2, 3}, 5, 1, global, 0), true, false},
      {"blob of 94", blob_with({10, 1, 2, 3}, 5, 1, global, 6, 94), true, false},
      {"blob of 69", blob_with({10, 1, 2, 3}, 5, 1, global, 6, 69), false, false},
      {"6to4", blob_with({10, 1, 2, 3}, 5, 1, v6({0x20, 0x02}), 6), true, false},
      {"teredo", blob_with({10, 1, 2, 3}, 5, 1, v6({0x20, 0x01, 0, 0}), 6), true, false},
      {"documentation", blob_with({10, 1, 2, 3}, 5, 1, v6({0x20, 0x01, 0x0d, 0xb8}), 6), true, false},
      {"2001:1:: is global", blob_with({10, 1, 2, 3}, 5, 1, v6({0x20, 0x01, 0, 1}), 6), true, true},
      {"link-local v6", blob_with({10, 1, 2, 3}, 5, 1, v6({0xfe, 0x80}), 6), true, false},
      {"3fff:: is global", blob_with({10, 1, 2, 3}, 5, 1, v6({0x3f, 0xff}), 6), true, true},
      {"4000:: is not", blob_with({10, 1, 2, 3}, 5, 1, v6({0x40, 0x00}), 6), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ep = peer_blob::read_endpoints(c.blob);
    EXPECT_EQ(ep.lan.has_value(), c.lan);
    EXPECT_EQ(ep.ipv6.has_value(), c.ipv6);
    if (c.lan) {
      EXPECT_EQ(ep.lan->port, 5);
    }
    if (c.ipv6) {
      EXPECT_EQ(ep.ipv6->port, 6);
    }
  }
}

TEST(PeerBlobRead, RoundTripAndShortBlobs) {
  const Bytes blob = peer_blob::build(key_of(1), key_of(2), {.lan = kLan, .mapped = kMapped, .flag = true, .ipv6 = kV6});
  const auto ep = peer_blob::read_endpoints(blob);
  EXPECT_EQ(ep, (peer_blob::Endpoints{.lan = kLan, .mapped = kMapped, .ipv6 = kV6, .flag = 1}));
  // Mapped endpoint cut off by a short blob.
  EXPECT_FALSE(peer_blob::read_endpoints(ByteView(blob).first(75)).mapped);
  // The flag is the byte at index 76, so it needs 77 bytes; in a shorter blob it reads as 0.
  EXPECT_EQ(peer_blob::read_endpoints(ByteView(blob).first(76)).flag, 0);
}

TEST(V6Extension, LengthBoundariesOfBothCarriers) {
  using v6_extension::Carrier;
  struct Case {
    const char* name;
    Carrier where;
    std::size_t size;
    bool found;
  };
  // The extension has a 5-byte header and is at most 133 bytes long. In a blob that allows 95 + 5
  // = 100 to 95 + 133 = 228 bytes, in a hello 76 + 5 = 81 to 76 + 133 = 209.
  const Case cases[] = {
      {"blob 99", Carrier::PeerBlob, 99, false},      {"blob 100", Carrier::PeerBlob, 100, true},
      {"blob 228", Carrier::PeerBlob, 228, true},     {"blob 229", Carrier::PeerBlob, 229, false},
      {"hello 80", Carrier::HelloDatagram, 80, false}, {"hello 81", Carrier::HelloDatagram, 81, true},
      {"hello 209", Carrier::HelloDatagram, 209, true}, {"hello 210", Carrier::HelloDatagram, 210, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t at = c.where == Carrier::PeerBlob ? 95 : 76;
    Bytes carrier(c.size, 0x33);
    // A carrier too short for the header keeps its filler, since copying the header would run past
    // the end.
    if (c.size >= at + 5) {
      const Bytes ext = v6_extension::build(v6_extension::kPatternIx, {});
      std::copy(ext.begin(), ext.end(), carrier.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const auto e = v6_extension::read(carrier, c.where);
    ASSERT_EQ(e.has_value(), c.found);
    if (e) {
      EXPECT_EQ(e->version, 6);
      EXPECT_EQ(e->pattern, v6_extension::kPatternIx);
      EXPECT_EQ(e->message.size(), c.size - at - 5);
      // The message is a view into the carrier, not a copy, so the carrier must outlive the
      // result.
      EXPECT_EQ(e->message.data(), carrier.data() + at + 5);
    }
  }
}

TEST(V6Extension, MagicAndVersion) {
  // Adds three magic bytes, a version and a pattern to a 76-byte hello: 81 bytes, the shortest
  // that can hold an extension. Versions from 6 up are accepted.
  auto hello_with = [](std::string_view magic, std::uint8_t version) {
    const auto base = encode_hello(1, key_of(1), key_of(2));
    Bytes d(base.begin(), base.end());
    d.insert(d.end(), magic.begin(), magic.end());
    d.push_back(version);
    d.push_back(1);
    return d;
  };
  EXPECT_TRUE(v6_extension::read(hello_with("KR6", 6), v6_extension::Carrier::HelloDatagram));
  EXPECT_EQ(v6_extension::read(hello_with("KR6", 7), v6_extension::Carrier::HelloDatagram)->version, 7);
  EXPECT_FALSE(v6_extension::read(hello_with("KR6", 5), v6_extension::Carrier::HelloDatagram));
  EXPECT_FALSE(v6_extension::read(hello_with("KS6", 6), v6_extension::Carrier::HelloDatagram));
  // A hello with the extension still decodes as a plain 76-byte Hello.
  auto msg = decode_peer_msg(hello_with("KR6", 6));
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(std::get<Hello>(*msg).session, 1u);
}

TEST(V6Extension, InsideConnectAndAnswer) {
  // An IX first message is 64 bytes: extension 69, relay blob without pin 164.
  const Bytes noise(64, 0x5a);
  const Bytes ext = v6_extension::build(v6_extension::kPatternIx, noise);
  ASSERT_EQ(ext.size(), 69u);
  RelayToken tok{};
  const Bytes req = encode_connect(key_of(1), key_of(2), {.lan = kLan, .flag = true}, ext, 4, tok, 9, 123);
  auto back = decode_relay_request(req);
  ASSERT_TRUE(back.ok());
  const auto& c = std::get<Connect>(*back);
  EXPECT_EQ(c.target, 9u);
  EXPECT_EQ(c.session, 123u);
  ASSERT_EQ(c.hello.size(), 164u);
  EXPECT_EQ(c.hello, peer_blob::build(key_of(1), key_of(2), {.lan = kLan, .flag = true}, ext));
  const auto e = v6_extension::read(c.hello, v6_extension::Carrier::PeerBlob);
  ASSERT_TRUE(e);
  // The four-iterator form also compares lengths, so extra bytes after the message would fail.
  EXPECT_TRUE(std::equal(noise.begin(), noise.end(), e->message.begin(), e->message.end()));

  // Without endpoints or extension the blob is the keys alone, and the message adds 40 bytes to
  // it.
  const Bytes ans = encode_answer(key_of(1), key_of(2), {}, {}, 4, tok, 123);
  auto back2 = decode_relay_request(ans);
  ASSERT_TRUE(back2.ok());
  EXPECT_EQ(std::get<Answer>(*back2).answer.size(), 64u);
  EXPECT_EQ(ans.size(), 40u + 64u);
}

}  // namespace
}  // namespace kestrune::proto
