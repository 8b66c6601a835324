#pragma once
// Reading a browser's offer and writing our answer. Bounded: the offer is
// untrusted text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::rtc::sdp {

inline constexpr std::size_t kMaxOfferBytes = 64 * 1024;
inline constexpr std::size_t kMaxSections = 32;
inline constexpr std::size_t kMaxLineBytes = 4 * 1024;

enum class Kind { audio, video, application };
enum class Setup { actpass, active, passive };
enum class Direction { sendrecv, sendonly, recvonly, inactive };

struct Rtpmap {
  int pt = 0;
  std::string codec;  // as written, e.g. "H264"
  int clock = 0;
  int channels = 1;
  std::string fmtp;
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct Section {
  Kind kind = Kind::audio;
  int port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  bool rtcp_mux = false;
  Direction direction = Direction::sendrecv;
  std::vector<Rtpmap> payloads;  // in the offer's order of the m-line
  std::vector<Extmap> extmaps;
  std::optional<std::string> ice_ufrag, ice_pwd, fingerprint_sha256;
  bool other_fingerprint = false;
  std::optional<Setup> setup;
  int sctp_port = 5000;  // a data channel section's a=sctp-port
};

struct Offer {
  std::vector<Section> sections;
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  // The transport parameters, from the session level or the BUNDLE group's first section.
  std::string ice_ufrag, ice_pwd;
  std::vector<std::uint8_t> fingerprint;  // 32 bytes of SHA-256
  Setup setup = Setup::actpass;
};

Result<Offer, std::string> parse_offer(std::string_view text);

// What we answer to one section of the offer.
struct SectionAnswer {
  bool accepted = false;
  std::optional<Rtpmap> payload;  // the one payload type we send with
  std::vector<Extmap> extmaps;    // sdes:mid and playout-delay, as the offer numbers them
  Direction direction = Direction::inactive;
};

// Every audio or video section with a codec we send is accepted, and the first
// data channel section in the BUNDLE group; the rest gets port 0.
std::vector<SectionAnswer> negotiate(const Offer& offer);

// The offered payloads we can send, best first (H.264 by profile, then Opus).
std::vector<Rtpmap> supported_payloads(const Offer& offer);

struct AnswerCandidate {
  bool server_reflexive = false;
  std::string ip;
  int port = 0;
  std::string base_ip;
  int base_port = 0;
  std::uint32_t priority = 0;
  int foundation = 1;
};

struct AnswerInput {
  std::uint64_t session_id = 0;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint;  // "AB:CD:..."
  Setup setup = Setup::passive;
  std::vector<AnswerCandidate> candidates;
  std::vector<std::uint32_t> ssrcs;  // per section; used where the section sends
  std::string cname;
  std::string stream_id;
};

std::string write_answer(const Offer& offer, const std::vector<SectionAnswer>& answers, const AnswerInput& in);

// "AB:CD:..." to bytes; none when not 32 well-formed hex pairs.
std::optional<std::vector<std::uint8_t>> parse_fingerprint(std::string_view text);
std::string fingerprint_text(const std::vector<std::uint8_t>& digest);

}  // namespace kestrune::rtc::sdp
