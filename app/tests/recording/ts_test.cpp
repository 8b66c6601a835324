// The transport stream writer byte for byte, then a muxed file read back by
// ffprobe.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/recording/ts.hpp"
#include "common/testing/process.hpp"
#include "recording/media_fixture.hpp"

namespace kestrune::app::recording::ts {
namespace {

using kestrune::testing::have_program;

// Strips only spaces before parsing, so any other stray character reaches from_hex. A failed parse
// is reported with the input text but does not stop the test, and the caller still gets whatever
// out holds.
Bytes hex_bytes(const std::string& spaced) {
  std::string compact;
  for (char c : spaced) {
    if (c != ' ') compact += c;
  }
  Bytes out;
  EXPECT_TRUE(from_hex(compact, out)) << spaced;
  return out;
}

// The packets of the buffer, each checked for its size and sync byte.
std::vector<ByteView> packets_of(const Bytes& out) {
  // A bad total size is a non-fatal failure, so the loop bound must keep a trailing partial packet
  // from being read past the buffer.
  EXPECT_EQ(out.size() % kPacketBytes, 0u);
  // The views point into the caller's buffer. Appending to it or clearing it while they are in use
  // can leave them dangling.
  std::vector<ByteView> packets;
  for (std::size_t at = 0; at + kPacketBytes <= out.size(); at += kPacketBytes) {
    packets.emplace_back(out.data() + at, kPacketBytes);
    EXPECT_EQ(out[at], kSyncByte);
  }
  return packets;
}

// The PID is 13 bits: the low five of byte 1, then all of byte 2. The mask drops the flag bits
// above them, so 50 00 gives 0x1000.
std::uint16_t pid_of(ByteView p) { return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
// The upper nibble of byte 3 holds the adaptation field and payload bits, which the tests check
// separately.
std::uint8_t cc_of(ByteView p) { return p[3] & 0x0F; }

TEST(TsCrc, CheckValueOfTheMpegVariant) {
  EXPECT_EQ(crc32_mpeg2(as_bytes("123456789")), 0x0376E6E7u);
  // With no input the result is the untouched starting value, which shows that nothing is inverted
  // at the end.
  EXPECT_EQ(crc32_mpeg2({}), 0xFFFFFFFFu);
}

TEST(TsPsi, PatPacketIsExact) {
  TsMuxer muxer(false, kStreamTypeH264);
  Bytes out;
  write_psi(muxer, out);
  auto packets = packets_of(out);
  ASSERT_EQ(packets.size(), 2u);
  // B0 0D is a section length of 13: five fixed bytes, the four-byte program entry and the
  // four-byte CRC. The entry maps program 1 to F0 00, which is PID 0x1000 under three reserved
  // bits.
  Bytes expected = hex_bytes("47 40 00 10 00 00 B0 0D 00 01 C1 00 00 00 01 F0 00 2A B1 04 B2");
  expected.resize(kPacketBytes, 0xFF);
  EXPECT_EQ(Bytes(packets[0].begin(), packets[0].end()), expected);
}

TEST(TsPsi, PmtWithAndWithoutOpus) {
  struct Case {
    bool audio;
    std::uint8_t type;
    std::string section;  // after the pointer field, up to the CRC's end
  };
  // The length byte follows the streams listed. Video alone gives 9 fixed bytes + 5 for the entry
  // + 4 for the CRC = 18 (0x12). Opus adds a 5-byte entry and 10 bytes of descriptors, which makes
  // 33 (0x21).
  const std::vector<Case> cases = {
      {false, kStreamTypeH264, "02 B0 12 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 15 BD 4D 56"},
      {true, kStreamTypeH264,
       "02 B0 21 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 06 E1 01 F0 0A 05 04 4F 70 75 73 7F 02 80 02 AE A9 63 ED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    TsMuxer muxer(c.audio, c.type);
    Bytes out;
    write_psi(muxer, out);
    auto packets = packets_of(out);
    ASSERT_EQ(packets.size(), 2u);
    ByteView pmt = packets[1];
    // 0x50 combines the payload start flag 0x40 with 0x10, the high bits of PID 0x1000. The last
    // byte is the pointer field, so the section begins at offset 5.
    EXPECT_EQ(Bytes(pmt.begin(), pmt.begin() + 5), hex_bytes("47 50 00 10 00"));
    const Bytes section = hex_bytes(c.section);
    EXPECT_EQ(Bytes(pmt.begin() + 5, pmt.begin() + 5 + static_cast<std::ptrdiff_t>(section.size())), section);
    for (std::size_t i = 5 + section.size(); i < kPacketBytes; ++i) ASSERT_EQ(pmt[i], 0xFF) << i;
  }
  // The H.265 entry differs in its stream type only; the CRC follows it.
  TsMuxer hevc(false, kStreamTypeH265);
  Bytes out;
  write_psi(hevc, out);
  // The stream type sits behind the 3-byte section header and 9 fixed bytes, at section offset 12.
  // The CRC covers those 12 bytes and the 5-byte entry, hence the 17 below.
  EXPECT_EQ(out[kPacketBytes + 5 + 12], kStreamTypeH265);
  ByteView section(out.data() + kPacketBytes + 5, 17);
  const std::uint32_t crc = crc32_mpeg2(section);
  // The CRC is stored most significant byte first. Only its first and last bytes are compared
  // here.
  EXPECT_EQ(out[kPacketBytes + 5 + 17], crc >> 24);
  EXPECT_EQ(out[kPacketBytes + 5 + 20], crc & 0xFF);
}

TEST(TsPsi, SectionTooLongIsCutAtThePacket) {
  Bytes section(300, 0x11);
  Bytes out;
  // The 3 is the continuity counter and shows up in the low nibble of byte 3. The length field is
  // written over the section's own 0x11 bytes, and it keeps the full length of 301 (0x12D)
  // although only 183 section bytes fit behind the pointer field.
  write_section(out, kPmtPid, 3, section);
  ASSERT_EQ(out.size(), kPacketBytes);
  EXPECT_EQ(out[3], 0x13);
  // section_length covers the 297 bytes after the field and the CRC.
  EXPECT_EQ(out[6], 0xB0 | (301 >> 8));
  EXPECT_EQ(out[7], 301 & 0xFF);
}

TEST(TsPes, CutsIntoPacketsAtTheEdges) {
  struct Case {
    const char* name;
    std::size_t length;
    bool pcr;
    bool random_access;
    // per packet: adaptation_field_length (-1: none) and payload bytes
    std::vector<std::pair<int, std::size_t>> packets;
  };
  // A packet has 184 bytes after its header. A PCR takes 8 of them (length, flags, six PCR bytes),
  // leaving 176. With 183 bytes left, the one spare byte becomes an adaptation field of length 0.
  // With 1 byte left, the length byte and a field of 182 fill the rest.
  const std::vector<Case> cases = {
      {"176 behind the PCR fill one packet", 176, true, false, {{7, 176}}},
      {"177 behind the PCR spill one byte", 177, true, false, {{7, 176}, {182, 1}}},
      {"183 left on a later packet", 176 + 183, true, true, {{7, 176}, {0, 183}}},
      {"184 left on a later packet", 176 + 184, true, true, {{7, 176}, {-1, 184}}},
      {"random access alone", 182, false, true, {{1, 182}}},
      {"short without flags", 10, false, false, {{173, 10}}},
      {"184 without flags", 184, false, false, {{-1, 184}}},
      {"empty", 0, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pes(c.length);
    // Neighbouring bytes differ, so a byte lost, repeated or moved at a packet edge shows up in
    // the final comparison.
    for (std::size_t i = 0; i < pes.size(); ++i) pes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes out;
    std::uint8_t counter = 0;
    write_pes(out, kVideoPid, counter, pes, c.pcr, 123456, c.random_access);
    auto packets = packets_of(out);
    ASSERT_EQ(packets.size(), c.packets.size());
    Bytes payload;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      ByteView p = packets[i];
      // Only the first packet has the payload start flag 0x40. The 0x01 is the high part of the
      // video PID 0x100.
      EXPECT_EQ(p[1], i == 0 ? 0x41 : 0x01);
      EXPECT_EQ(p[2], 0x00);
      EXPECT_EQ(cc_of(p), i);
      const auto [field, bytes] = c.packets[i];
      std::size_t at = 4;
      if (field < 0) {
        EXPECT_EQ(p[3] & 0x30, 0x10);
      } else {
        EXPECT_EQ(p[3] & 0x30, 0x30);
        EXPECT_EQ(p[4], field);
        at = 5 + static_cast<std::size_t>(field);
        // A field of length 0 is the length byte alone. Byte 5 is then already payload, so there
        // are no flags to check.
        if (field > 0) {
          std::uint8_t flags = 0;
          // The PCR and random access flags belong to the first packet. Later fields exist only to
          // pad, so their flags byte is 0.
          if (i == 0) flags = static_cast<std::uint8_t>((c.pcr ? 0x10 : 0) | (c.random_access ? 0x40 : 0));
          EXPECT_EQ(p[5], flags);
          // Stuffing starts behind the length and flags bytes, and behind the six PCR bytes when
          // there are any. For the 10-byte case it runs from 6 up to 178.
          const std::size_t stuffing_from = 6 + (i == 0 && c.pcr ? 6 : 0);
          for (std::size_t s = stuffing_from; s < at; ++s) ASSERT_EQ(p[s], 0xFF) << s;
        }
      }
      EXPECT_EQ(kPacketBytes - at, bytes);
      payload.insert(payload.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    }
    EXPECT_EQ(payload, pes);
  }
}

TEST(TsPes, PcrBytes) {
  // base 0x1_2345_6789: the 33rd bit comes first, the lowest bit in byte 5.
  const std::uint64_t base = 0x123456789ull;
  Bytes out;
  std::uint8_t counter = 0;
  write_pes(out, kVideoPid, counter, Bytes(10, 0), true, base, false);
  // The 33-bit base is spread over four whole bytes and the top bit of the fifth. The 0x7E below
  // it is the six reserved bits, and the extension is 0.
  const Bytes expected = {static_cast<std::uint8_t>(base >> 25), static_cast<std::uint8_t>(base >> 17),
                          static_cast<std::uint8_t>(base >> 9), static_cast<std::uint8_t>(base >> 1),
                          static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E), 0x00};
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12), expected);
  EXPECT_EQ(out[6], 0x91);
  EXPECT_EQ(out[10], 0xFE);
}

TEST(TsPes, CounterWrapsAfterFifteen) {
  Bytes out;
  std::uint8_t counter = 14;
  // Three times 184 bytes fill three packets with no adaptation field. The counter is passed by
  // reference and comes back as the next value to use: 14, 15, 0, then 1.
  write_pes(out, kAudioPid, counter, Bytes(184 * 3, 0), false, 0, false);
  auto packets = packets_of(out);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(cc_of(packets[0]), 14);
  EXPECT_EQ(cc_of(packets[1]), 15);
  EXPECT_EQ(cc_of(packets[2]), 0);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(pid_of(packets[0]), kAudioPid);
}

// The PES of the first video packet: header, then delimiter and unit.
Bytes video_pes(const Bytes& out, std::size_t first_packet) {
  // Returns the payload of this one packet, so the result is a whole PES only if the PES fits in
  // it.
  ByteView p(out.data() + first_packet * kPacketBytes, kPacketBytes);
  // Bit 0x20 announces an adaptation field. Its length byte does not count itself, hence 5 + p[4].
  std::size_t at = (p[3] & 0x20) ? 5 + p[4] : 4;
  return Bytes(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
}

TEST(TsVideo, KeyUnitsCarryPsiWithTheirOwnCounters) {
  TsMuxer muxer(true, kStreamTypeH264);
  Bytes out;
  write_psi(muxer, out);
  const Bytes unit = hex_bytes("00 00 00 01 65 88 84 00");
  muxer.write_video(out, 90000, true, unit);
  muxer.write_video(out, 93000, false, hex_bytes("00 00 00 01 41 9A"));
  muxer.write_video(out, 96000, true, unit);
  auto packets = packets_of(out);
  std::vector<std::pair<std::uint16_t, std::uint8_t>> seen;
  for (ByteView p : packets) seen.emplace_back(pid_of(p), cc_of(p));
  // Each key unit writes a PAT and a PMT ahead of itself, and the unit in between writes none.
  // Every PID counts on its own, so the three PSI pairs and the three video packets all run from 0
  // to 2.
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> expected = {
      {0, 0}, {0x1000, 0}, {0, 1}, {0x1000, 1}, {0x100, 0}, {0x100, 1}, {0, 2}, {0x1000, 2}, {0x100, 2}};
  EXPECT_EQ(seen, expected);
  // The key unit's packet has random access and the PCR 100 ms before its PTS.
  ByteView key = packets[4];
  // 0x50 is random access (0x40) plus PCR (0x10). The non-key unit checked below keeps just the
  // PCR flag.
  EXPECT_EQ(key[5], 0x50);
  const std::uint64_t pcr = (std::uint64_t{key[6]} << 25) | (std::uint64_t{key[7]} << 17) |
                            (std::uint64_t{key[8]} << 9) | (std::uint64_t{key[9]} << 1) | (key[10] >> 7);
  // 100 ms is 9000 ticks of the 90 kHz clock, so 90000 becomes 81000.
  EXPECT_EQ(pcr, 81000u);
  EXPECT_EQ(packets[5][5], 0x10);
}

TEST(TsVideo, PesHeaderAndDelimiterRules) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string unit;
    std::string inserted;  // between the PES header and the unit
  };
  // A delimiter is inserted unless the unit already opens with one for its codec. H.265 keeps the
  // unit type in bits 1 to 6 of the header byte, so 46 and 47 both give 35, while an H.264 09
  // gives 4 and does not count. A start code followed by a single byte is too short to count
  // either.
  const std::vector<Case> cases = {
      {"H.264 with its own delimiter", kStreamTypeH264, "00 00 00 01 09 F0 00 00 00 01 41", ""},
      {"H.264 with a three-byte start code delimiter", kStreamTypeH264, "00 00 01 09 10 00", ""},
      {"H.264 starting with an SPS", kStreamTypeH264, "00 00 00 01 67 42 00 1F", "00 00 00 01 09 F0"},
      {"H.264 too short to hold a header", kStreamTypeH264, "00 00 00 01 09", "00 00 00 01 09 F0"},
      {"H.264 without a start code", kStreamTypeH264, "41 9A 00 00 01", "00 00 00 01 09 F0"},
      {"H.265 with its own delimiter", kStreamTypeH265, "00 00 00 01 46 01 50 00", ""},
      {"H.265 delimiter with a layer bit", kStreamTypeH265, "00 00 00 01 47 01 50 00", ""},
      {"H.265 starting with a VPS", kStreamTypeH265, "00 00 00 01 40 01 0C 01", "00 00 00 01 46 01 50"},
      {"H.265 given an H.264 delimiter", kStreamTypeH265, "00 00 00 01 09 F0", "00 00 00 01 46 01 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsMuxer muxer(false, c.type);
    Bytes out;
    const std::uint64_t pts = 0x1DEADBEEFull;  // 33 bits
    muxer.write_video(out, pts, false, hex_bytes(c.unit));
    // One packet means that video_pes below returns the complete PES.
    ASSERT_EQ(out.size(), kPacketBytes);
    const Bytes pes = video_pes(out, 0);
    // The PES length stays 0 for video. The 80 05 says that a PTS follows and takes five bytes.
    Bytes expected = hex_bytes("00 00 01 E0 00 00 84 80 05");
    // The PTS is split into 3, 15 and 15 bits, each group closed by a marker bit of 1. Here the
    // top three bits are all set, so 0x0E | 0x21 gives 0x2F.
    expected.push_back(static_cast<std::uint8_t>(((pts >> 29) & 0x0E) | 0x21));
    expected.push_back(static_cast<std::uint8_t>(pts >> 22));
    expected.push_back(static_cast<std::uint8_t>((pts >> 14) | 0x01));
    expected.push_back(static_cast<std::uint8_t>(pts >> 7));
    expected.push_back(static_cast<std::uint8_t>((pts << 1) | 0x01));
    const Bytes inserted = hex_bytes(c.inserted);
    expected.insert(expected.end(), inserted.begin(), inserted.end());
    const Bytes unit = hex_bytes(c.unit);
    expected.insert(expected.end(), unit.begin(), unit.end());
    EXPECT_EQ(pes, expected);
    EXPECT_EQ(expected[9], 0x2F);  // the top PTS bit lands in bit 3
  }
}

TEST(TsVideo, PtsBelowTheLeadGivesPcrZero) {
  TsMuxer muxer(false, kStreamTypeH264);
  Bytes out;
  // 8999 is one tick short of the 9000-tick lead, and a plain unsigned subtraction would wrap to a
  // huge PCR. 9002 leaves a base of 2, which is 01 in the fourth byte with the low bit clear in
  // the fifth.
  muxer.write_video(out, 8999, false, hex_bytes("00 00 00 01 09 F0"));
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12), hex_bytes("00 00 00 00 7E 00"));
  out.clear();
  muxer.write_video(out, 9002, false, hex_bytes("00 00 00 01 09 F0"));
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12), hex_bytes("00 00 00 01 7E 00"));
}

TEST(TsAudio, OpusPayloadSizesAndLimits) {
  struct Case {
    std::size_t opus;
    std::string size_bytes;
    bool written;
  };
  // The size is coded as a run of FF bytes closed by a byte below 255, so 255 needs FF 00 and 510
  // needs FF FF 00. The upper limit comes from the 16-bit PES length: 65269 bytes need 256 size
  // bytes, and 2 + 256 + 65269 + 8 is exactly 65535.
  const std::vector<Case> cases = {
      {1, "01", true},           {254, "FE", true},          {255, "FF 00", true}, {509, "FF FE", true},
      {510, "FF FF 00", true},   {65269, "", true},          {65270, "", false},   {0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opus);
    TsMuxer muxer(true, kStreamTypeH264);
    Bytes opus(c.opus, 0x5A);
    Bytes out;
    muxer.write_audio(out, 90000, opus);
    if (!c.written) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    // Collect the PES back from the packets.
    Bytes pes;
    for (ByteView p : packets_of(out)) {
      EXPECT_EQ(pid_of(p), kAudioPid);
      std::size_t at = (p[3] & 0x20) ? 5 + p[4] : 4;
      pes.insert(pes.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
    }
    const std::size_t size_len = c.opus / 255 + 1;
    const std::size_t payload = 2 + size_len + c.opus;
    // 14 is the 9-byte PES header plus the 5-byte PTS. The length field counts only what follows
    // it, so 8 of those 14 bytes are added to the payload below.
    ASSERT_EQ(pes.size(), 14 + payload);
    EXPECT_EQ(Bytes(pes.begin(), pes.begin() + 4), hex_bytes("00 00 01 BD"));
    EXPECT_EQ((pes[4] << 8) | pes[5], static_cast<int>(payload + 8));
    EXPECT_EQ(Bytes(pes.begin() + 6, pes.begin() + 9), hex_bytes("80 80 05"));
    EXPECT_EQ(pes[14], 0x7F);
    EXPECT_EQ(pes[15], 0xE0);
    if (!c.size_bytes.empty()) {
      const Bytes sizes = hex_bytes(c.size_bytes);
      EXPECT_EQ(Bytes(pes.begin() + 16, pes.begin() + 16 + static_cast<std::ptrdiff_t>(sizes.size())), sizes);
    }
    EXPECT_EQ(pes.back(), 0x5A);
    // The first audio packet has no adaptation field unless it is short.
    EXPECT_EQ(out[1], 0x41);
  }
  // 255 bytes: PES length 2 + 2 + 255 + 8.
  TsMuxer muxer(true, kStreamTypeH264);
  Bytes out;
  muxer.write_audio(out, 90000, Bytes(255, 1));
  // This PES is 273 bytes long, so the first packet is full and has no adaptation field. The PES
  // starts at offset 4 and its length field at 4 + 4.
  EXPECT_EQ((out[4 + 4] << 8) | out[4 + 5], 2 + 2 + 255 + 8);
}

TEST(TsAudio, WithoutAudioNothingMovesACounter) {
  TsMuxer muxer(false, kStreamTypeH264);
  Bytes out;
  // A muxer built without audio drops the write entirely instead of sending a PID that its PMT
  // does not list.
  muxer.write_audio(out, 90000, Bytes(50, 1));
  EXPECT_TRUE(out.empty());
  // The next audio-capable muxer state would start at 0; check through PSI and video.
  write_psi(muxer, out);
  muxer.write_video(out, 90000, false, hex_bytes("00 00 00 01 09 F0"));
  auto packets = packets_of(out);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(cc_of(packets[0]), 0);
  EXPECT_EQ(cc_of(packets[1]), 0);
  EXPECT_EQ(cc_of(packets[2]), 0);
  // An audio packet is not the first audio write of a muxer with audio either when
  // something moved its counter: the first one carries 0.
  TsMuxer with_audio(true, kStreamTypeH264);
  Bytes a;
  // The empty payload writes nothing and must not use up a counter value, or the next packet would
  // look like it follows a lost one.
  with_audio.write_audio(a, 90000, Bytes(0, 1));
  with_audio.write_audio(a, 90000, Bytes(3, 1));
  ASSERT_EQ(a.size(), kPacketBytes);
  EXPECT_EQ(cc_of(a), 0);
}

TEST(TsFfprobe, ReadsAMuxedFileWithItsStreamsAndTimes) {
  if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "skipped: ffmpeg or ffprobe missing";
  const std::string dir = kestrune::testing::scratch_dir("ts_ffprobe");
  struct {
    std::vector<fixture::Unit> units;
    std::vector<Bytes> opus;
  } media;
  media.units = fixture::annexb_units(dir, fixture::Video::H264, 2.0);
  media.opus = fixture::opus_payloads(fixture::capture_rtp(dir, {}, true, 2.0));
  ASSERT_FALSE(media.units.empty());
  ASSERT_FALSE(media.opus.empty());
  TsMuxer muxer(true, kStreamTypeH264);
  Bytes out;
  write_psi(muxer, out);
  // 25 frames a second, Opus every 20 ms.
  std::size_t a = 0;
  for (std::size_t v = 0; v < media.units.size(); ++v) {
    const std::uint64_t pts = 90000 + v * 3600;
    // Audio due at or before this frame goes out first, which keeps the file in time order. The
    // second frame, at 93600, is preceded by the Opus packets for 91800 and 93600. Audio later
    // than the last frame is left out.
    while (a < media.opus.size() && 90000 + a * 1800 <= pts) {
      muxer.write_audio(out, 90000 + a * 1800, media.opus[a]);
      ++a;
    }
    muxer.write_video(out, pts, media.units[v].key, media.units[v].data);
  }
  const std::string path = dir + "/muxed.ts";
  kestrune::testing::write_file(path, std::string(out.begin(), out.end()));
  const std::string streams = fixture::run_capture("ffprobe -v error -show_entries stream=codec_name,codec_type "
                                                   "-of csv=p=0 " + kestrune::testing::shell_quote(path));
  EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;
  const std::string pts = fixture::run_capture("ffprobe -v error -select_streams v -show_entries packet=pts "
                                               "-of default=nw=1:nk=1 " + kestrune::testing::shell_quote(path));
  std::vector<std::string> lines = fixture::lines_of(pts);
  // The count must match before the times are compared, since a dropped or split unit would shift
  // every later line.
  ASSERT_EQ(lines.size(), media.units.size()) << pts;
  // ffprobe gives the times in 90 kHz ticks, so they must equal the values passed to write_video
  // exactly.
  for (std::size_t v = 0; v < lines.size(); ++v) EXPECT_EQ(lines[v], std::to_string(90000 + v * 3600)) << v;
  // Decodes the whole file and discards the result. The redirect brings the error stream into the
  // captured text, so a single complaint fails the test.
  const std::string errors = fixture::run_capture("ffmpeg -v error -i " + kestrune::testing::shell_quote(path) +
                                                  " -f null - 2>&1");
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace kestrune::app::recording::ts
