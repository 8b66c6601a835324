// Reading offers (a captured browser offer and its variants) and the answers we write.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "kestrune-rtc/sdp.hpp"
#include "kestrune-rtc/types.hpp"

namespace kestrune::rtc {
namespace {

// Binary mode keeps the fixture's CRLF line ends as they are, which matters because edits below
// search for text such as "t=0 0\r\n". A file that can't be opened gives an empty string.
std::string sdp_fixture_offer() {
  std::ifstream in(std::string(kestrune_build::source_dir()) + "/kestrune-rtc/tests/fixtures/chromium_offer.sdp",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces every match from left to right. The search resumes after the inserted text, so `to` may
// contain `from`: "a=group:BUNDLE 0 1" can become "a=group:BUNDLE 0 1 2" without matching itself
// again. `from` must not be empty, or the loop never ends. Matches are plain substrings, not whole
// lines, and no match leaves the text unchanged without a word.
void sdp_replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Drops lines at session level and in every section alike. Splitting at "\n" leaves any "\r" on
// the end of the line, so a CRLF text stays CRLF when "\n" is put back.
void sdp_drop_lines(std::string& s, const std::string& prefix) {
  std::string out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.starts_with(prefix)) out += l + "\n";
  s = out;
}

// Fixed values for our side of an answer, so tests can search for exact text. SSRCs are numbered
// by section from 1000, accepted or not: a third section gets 1002.
sdp::AnswerInput sdp_answer_input(std::size_t sections) {
  sdp::AnswerInput in;
  in.session_id = 42;
  in.ice_ufrag = "abcdEFGH";
  in.ice_pwd = "abcdefghijklmnopqrstuvwx";
  // As long as a real sha-256 fingerprint in text: 32 pairs of hex digits and 31 colons make 95
  // characters.
  in.fingerprint = std::string(95, 'A');
  in.candidates.push_back({false, "127.0.0.1", 5000, "", 0, 2130706431, 1});
  for (std::size_t i = 0; i < sections; ++i) in.ssrcs.push_back(1000 + static_cast<std::uint32_t>(i));
  in.cname = "cname";
  in.stream_id = "kestrune";
  return in;
}

// Pins what the other tests take for granted about the fixture: video first with mid "0", audio
// second with mid "1", both in the group. If the capture is replaced and this fails, the string
// edits below need another look too.
TEST(RtcSdp, CapturedBrowserOfferReads) {
  auto offer = sdp::parse_offer(sdp_fixture_offer());
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_EQ(offer->sections.size(), 2u);
  EXPECT_EQ(offer->sections[0].kind, sdp::Kind::video);
  EXPECT_EQ(offer->sections[1].kind, sdp::Kind::audio);
  EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1"}));
  // The parsed fingerprint is raw bytes, 32 for sha-256, not the hex text.
  EXPECT_EQ(offer->fingerprint.size(), 32u);
  EXPECT_EQ(offer->setup, sdp::Setup::actpass);
  EXPECT_FALSE(offer->ice_ufrag.empty());
}

TEST(RtcSdp, AnswerPicksTheBestProfileAndOpusInStereo) {
  auto offer = sdp::parse_offer(sdp_fixture_offer());
  ASSERT_TRUE(offer);
  auto answers = sdp::negotiate(*offer);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].accepted);
  // The captured offer has no High profile: f4 is the best it has.
  EXPECT_EQ(answers[0].payload->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f");
  ASSERT_TRUE(answers[1].accepted);
  EXPECT_EQ(answers[1].payload->codec, "opus");
  EXPECT_EQ(answers[1].payload->fmtp, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");

  // The answer keeps the offer's payload numbers and extension ids, but not its port 9: the m=
  // lines carry 5000, as the candidate does. An actpass offer gets a=setup:passive, which leaves
  // the DTLS client role to the browser, and recvonly turns into sendonly.
  std::string a = sdp::write_answer(*offer, answers, sdp_answer_input(2));
  for (const char* want :
       {"a=group:BUNDLE 0 1\r\n", "a=ice-lite\r\n", "a=ice-ufrag:abcdEFGH\r\n", "a=setup:passive\r\n",
        "m=video 5000 UDP/TLS/RTP/SAVPF 41\r\n", "a=rtcp-fb:41 nack\r\n", "a=rtcp-fb:41 nack pli\r\n",
        "a=rtcp-fb:41 ccm fir\r\n", "a=sendonly\r\n", "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
        "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", "a=ssrc:1000 cname:cname\r\n",
        "m=audio 5000 UDP/TLS/RTP/SAVPF 111\r\n", "a=rtpmap:111 opus/48000/2\r\n", "a=ssrc:1001 cname:cname\r\n",
        "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n", "a=end-of-candidates\r\n"})
    EXPECT_NE(a.find(want), std::string::npos) << want;
  // Searched for in the whole answer, so one leftover rtpmap, rtcp-fb or extmap line with such a
  // name is enough to fail.
  for (const char* never : {"transport-cc", "goog-remb", "rtx", "red/", "ulpfec", "VP8", "abs-send-time"})
    EXPECT_EQ(a.find(never), std::string::npos) << never;
}

// The cases fix the order 64001f, f4001f, 4d001f, 42e01f, 42001f, best first. In the first three
// the best profile is offered last, and in the final one it comes first, so neither position in
// the offer can explain the choice.
TEST(RtcSdp, ProfilePreference) {
  struct Case {
    std::vector<std::string> profiles;  // offered in this order, packetization-mode 1
    std::string chosen;
  };
  for (auto& c : std::vector<Case>{{{"42001f", "42e01f", "4d001f", "f4001f", "64001f"}, "64001f"},
                                   {{"42001f", "42e01f", "4d001f"}, "4d001f"},
                                   {{"42001f", "42e01f"}, "42e01f"},
                                   {{"42001f"}, "42001f"},
                                   {{"f4001f", "4d001f"}, "f4001f"}}) {
    std::string fp;
    for (int i = 0; i < 32; ++i) fp += std::string(i ? ":" : "") + "0A";
    // The smallest offer that still negotiates: ICE credentials and fingerprint at session level
    // only, and no a=group line, as there is a single section.
    std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 " +
           fp + "\r\nm=video 9 UDP/TLS/RTP/SAVPF";
    // Payload types count up from 100, so five profiles take 100 to 104. The loop below must use
    // the same numbers, or the rtpmap and fmtp lines would not belong to the m= line.
    for (std::size_t i = 0; i < c.profiles.size(); ++i) text += " " + std::to_string(100 + i);
    text += "\r\na=mid:v\r\na=rtcp-mux\r\na=recvonly\r\n";
    for (std::size_t i = 0; i < c.profiles.size(); ++i)
      text += "a=rtpmap:" + std::to_string(100 + i) + " H264/90000\r\na=fmtp:" + std::to_string(100 + i) +
              " packetization-mode=1;profile-level-id=" + c.profiles[i] + "\r\n";
    auto offer = sdp::parse_offer(text);
    ASSERT_TRUE(offer) << offer.error();
    auto answers = sdp::negotiate(*offer);
    ASSERT_TRUE(answers[0].accepted) << c.chosen;
    EXPECT_NE(answers[0].payload->fmtp.find(c.chosen), std::string::npos) << c.chosen;
  }
}

TEST(RtcSdp, RefusedOffersSayWhy) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    // A part of the expected message, not the whole of it.
    const char* error;
  };
  const std::string base = sdp_fixture_offer();
  // Each case spoils one thing in a good offer. The 65 KiB case pads the text to 66560 bytes, 1024
  // over the limit; the padding has no "=" in it, so the size has to be refused before the lines
  // are read. The long line is 5004 characters against 4096, and 70000 does not fit a 16-bit port.
  std::vector<Case> cases = {
      {"no rtcp-mux", [](std::string& s) { sdp_drop_lines(s, "a=rtcp-mux"); }, "no a=rtcp-mux"},
      {"no fingerprint", [](std::string& s) { sdp_drop_lines(s, "a=fingerprint"); }, "no sha-256 fingerprint"},
      {"sha-1 only", [](std::string& s) { sdp_replace_all(s, "a=fingerprint:sha-256", "a=fingerprint:sha-1"); },
       "only other hash functions"},
      {"holdconn", [](std::string& s) { sdp_replace_all(s, "a=setup:actpass", "a=setup:holdconn"); }, "holdconn"},
      {"no ufrag", [](std::string& s) { sdp_drop_lines(s, "a=ice-ufrag"); }, "a=ice-ufrag"},
      {"no pwd", [](std::string& s) { sdp_drop_lines(s, "a=ice-pwd"); }, "a=ice-pwd"},
      {"duplicate mids", [](std::string& s) { sdp_replace_all(s, "a=mid:1", "a=mid:0"); }, "the mid \"0\" twice"},
      {"plain RTP profile", [](std::string& s) { sdp_replace_all(s, "m=audio 9 UDP/TLS/RTP/SAVPF", "m=audio 9 RTP/AVP"); },
       "only UDP/TLS/RTP/SAVPF"},
      {"text media", [](std::string& s) { sdp_replace_all(s, "m=audio", "m=text"); }, "media \"text\""},
      {"65 KiB", [](std::string& s) { s += std::string(65 * 1024 - s.size(), 'x'); }, "more than the 65536"},
      {"long line", [](std::string& s) { s += "a=x:" + std::string(5000, 'y') + "\r\n"; }, "more than 4096"},
      {"not SDP", [](std::string& s) { s = "hello"; }, "<type>=<value>"},
      {"old data channel form", [](std::string& s) { s += "m=application 9 DTLS/SCTP 5000\r\na=mid:2\r\n"; },
       "the offer uses an old data channel format"},
      {"bad sctp-port",
       [](std::string& s) { s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=sctp-port:70000\r\n"; },
       "bad a=sctp-port"},
  };
  for (auto& c : cases) {
    // A fresh copy each time, because `change` edits in place and the cases must not add up.
    std::string text = base;
    c.change(text);
    auto offer = sdp::parse_offer(text);
    ASSERT_FALSE(offer) << c.what;
    EXPECT_NE(offer.error().find(c.error), std::string::npos) << c.what << ": " << offer.error();
  }
}

TEST(RtcSdp, ThirtyTwoSectionsReadAndThirtyThreeAreRefused) {
  std::string base = sdp_fixture_offer();
  auto with_sections = [&](int extra) {
    std::string s = base;
    // The fixture brings two sections itself, so 30 extra make 32 and 31 make 33. Each gets its
    // own mid (x0, x1 and so on), since a repeated mid is refused for another reason.
    for (int i = 0; i < extra; ++i)
      s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:x" + std::to_string(i) + "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
    return s;
  };
  EXPECT_TRUE(sdp::parse_offer(with_sections(30)));
  auto refused = sdp::parse_offer(with_sections(31));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("more than 32 media sections"), std::string::npos);
}

TEST(RtcSdp, VariantsThatAreAnswered) {
  const std::string base = sdp_fixture_offer();
  {
    // LF-only lines read the same.
    std::string s = base;
    sdp_replace_all(s, "\r\n", "\n");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->sections.size(), 2u);
  }
  {
    // A passive browser makes us the DTLS client.
    std::string s = base;
    sdp_replace_all(s, "a=setup:actpass", "a=setup:passive");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->setup, sdp::Setup::passive);
  }
  {
    // VP8-only video: video at port 0 and out of BUNDLE, audio kept.
    std::string s = base;
    // Only the rtpmap lines go; the numbers stay in the m= line with no codec to name them. The
    // space after the number keeps the prefix from matching a longer one.
    sdp_drop_lines(s, "a=rtpmap:102 ");
    for (const char* pt : {"108", "116", "41", "104", "114", "39", "43", "127", "125", "106"})
      sdp_drop_lines(s, std::string("a=rtpmap:") + pt + " ");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer);
    auto answers = sdp::negotiate(*offer);
    EXPECT_FALSE(answers[0].accepted);
    EXPECT_TRUE(answers[1].accepted);
    std::string a = sdp::write_answer(*offer, answers, sdp_answer_input(2));
    EXPECT_NE(a.find("a=group:BUNDLE 1\r\n"), std::string::npos);
    // A refused section keeps its m= line, because answer sections are matched to the offer's by
    // position.
    EXPECT_NE(a.find("m=video 0 UDP/TLS/RTP/SAVPF"), std::string::npos);
  }
  {
    // Two H.264 video sections are both accepted, each with its own SSRC.
    std::string s = base;
    auto video_start = s.find("m=video");
    auto audio_start = s.find("m=audio");
    // Cuts from m=video up to m=audio, which relies on video coming first. The copy needs a new
    // mid and goes after the audio, so it is section 2 and gets SSRC 1002.
    std::string second = s.substr(video_start, audio_start - video_start);
    sdp_replace_all(second, "a=mid:0", "a=mid:2");
    s += second;
    sdp_replace_all(s, "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 2");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer) << offer.error();
    auto answers = sdp::negotiate(*offer);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[2].accepted);
    std::string a = sdp::write_answer(*offer, answers, sdp_answer_input(3));
    EXPECT_NE(a.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos);
    EXPECT_NE(a.find("a=ssrc:1002 cname:cname"), std::string::npos);
  }
  {
    // A sendonly offer section is answered inactive, with no SSRC of ours.
    std::string s = base;
    // The browser would only send and so do we, which leaves no direction in common.
    sdp_replace_all(s, "a=recvonly", "a=sendonly");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer);
    auto answers = sdp::negotiate(*offer);
    EXPECT_EQ(answers[0].direction, sdp::Direction::inactive);
    std::string a = sdp::write_answer(*offer, answers, sdp_answer_input(2));
    EXPECT_EQ(a.find("a=ssrc:"), std::string::npos);
  }
  {
    // Extension ids above 14 are left out.
    std::string s = base;
    // One-byte RTP header extensions have ids 1 to 14, so the mid extension, moved from 9 to 15,
    // has to vanish from the answer.
    sdp_replace_all(s, "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid", "a=extmap:15 urn:ietf:params:rtp-hdrext:sdes:mid");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer);
    std::string a = sdp::write_answer(*offer, sdp::negotiate(*offer), sdp_answer_input(2));
    EXPECT_EQ(a.find("sdes:mid"), std::string::npos);
  }
  {
    // Credentials repeated per section (as the captured offer has them) come from the BUNDLE group's first.
    std::string s = base;
    auto first = s.find("a=ice-ufrag:");
    // Finds the second a=ice-ufrag: line and inserts right after its 12-character prefix, so only
    // section 1's value changes.
    s.insert(s.find("a=ice-ufrag:", first + 1) + 12, "other");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->ice_ufrag, offer->sections[0].ice_ufrag.value());
    EXPECT_NE(offer->ice_ufrag, offer->sections[1].ice_ufrag.value());
  }
  {
    // Or from the session level alone.
    std::string s = base;
    sdp_drop_lines(s, "a=ice-ufrag");
    sdp_drop_lines(s, "a=ice-pwd");
    sdp_drop_lines(s, "a=setup");
    // Text put right after the t= line comes before the first m= line, which makes it session
    // level.
    sdp_replace_all(s, "t=0 0\r\n", "t=0 0\r\na=ice-ufrag:sess\r\na=ice-pwd:sessionpasswordsessionpw\r\na=setup:passive\r\n");
    auto offer = sdp::parse_offer(s);
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->ice_ufrag, "sess");
    EXPECT_EQ(offer->setup, sdp::Setup::passive);
  }
}

TEST(RtcSdp, DataChannelSections) {
  struct Case {
    const char* what;
    std::string section;
    bool bundled;
    bool accepted;
    // The SCTP port read from the offer, 5000 where the section names none.
    int port;
  };
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n";
  std::vector<Case> cases = {
      {"in the group, with its port", data + "a=sctp-port:5001\r\na=max-message-size:262144\r\n", true, true, 5001},
      {"no sctp-port", data, true, true, 5000},
      {"outside the group", data, false, false, 5000},
      {"port 0", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n", true, false, 5000},
      {"a second one", data + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\n", true, true, 5000},
  };
  for (auto& c : cases) {
    std::string text = sdp_fixture_offer();
    // The group also names mid 3, which only the last case has. The offer still parses, and the
    // answer's group lists just the accepted sections.
    if (c.bundled) sdp_replace_all(text, "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 2 3");
    text += c.section;
    auto offer = sdp::parse_offer(text);
    ASSERT_TRUE(offer) << c.what << ": " << offer.error();
    auto answers = sdp::negotiate(*offer);
    ASSERT_GE(answers.size(), 3u);
    EXPECT_EQ(answers[2].accepted, c.accepted) << c.what;
    EXPECT_EQ(offer->sections[2].sctp_port, c.port) << c.what;
    if (answers.size() > 3) {
      EXPECT_FALSE(answers[3].accepted) << "only the first data section is answered";
    }
    auto answer = sdp::write_answer(*offer, answers, sdp_answer_input(answers.size()));
    // Checks both ways: the line must be there if the section is accepted and absent if not.
    EXPECT_EQ(answer.find("m=application 5000 UDP/DTLS/SCTP webrtc-datachannel\r\n") != std::string::npos, c.accepted)
        << c.what << "\n" << answer;
    if (c.accepted) {
      // The a=sctp-port in the answer is our own, so it stays 5000 even where the offer said 5001.
      EXPECT_NE(answer.find("a=sctp-port:5000\r\na=max-message-size:262144\r\n"), std::string::npos) << c.what;
      EXPECT_NE(answer.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos) << c.what;
    }
  }
}

// The id is 16 characters, padded with spaces or cut off. Hyphens and spaces become underscores,
// and a two-byte UTF-8 character becomes one underscore, not two: the five bytes of the fourth
// case give "_t_" and 13 spaces.
TEST(RtcSdp, MediaIdentifier) {
  struct Case {
    std::string text;
    std::string id;
  };
  for (auto& c : std::vector<Case>{{"0", "0               "},
                                   {"audio-1", "audio_1         "},
                                   {"a very long media identifier", "a_very_long_medi"},
                                   {"\xc3\xa9t\xc3\xa9", "_t_             "},
                                   {"", "                "}}) {
    auto id = media_id(c.text);
    EXPECT_EQ(std::string(id.begin(), id.end()), c.id) << c.text;
  }
}

}  // namespace
}  // namespace kestrune::rtc
