/*
 * Turns a remote SDP offer into a checked Offer, decides what to accept of it, and writes the
 * answer text. parse_offer reads the text line by line, gathering transport attributes apart from
 * the media sections, and resolves them once every line is in. negotiate then gives one
 * SectionAnswer per section in offer order, and write_answer walks sections and answers by the
 * same index, so the two lists must stay aligned. supported_payloads is a separate ranked listing
 * built on the same codec tests. No function keeps state between calls; bad input in an offer
 * comes back as an error text.
 */
#include "kestrune-rtc/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace kestrune::rtc::sdp {

namespace {

constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Changes ASCII letters only, so the result doesn't depend on the locale. It returns a copy, which
// must outlive any views split from it.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts a value only if the whole text is a number: "96" gives 96, while "", "96x" and anything
// that overflows an int give nullopt. A leading minus is parsed, so callers check the range
// themselves.
std::optional<int> to_int(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Drops empty pieces, so "a  b" split on a space gives just "a" and "b". The pieces are views into
// `s` and live no longer than its buffer.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    // When no separator is left, `end` is the size, so this moves `start` one past it and ends the
    // loop.
    start = end + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Transport attributes that may sit at the session level or in a section.
struct Transport {
  // Unset means the attribute was absent, which lets the session's value stand in. A present but
  // empty value counts as set and doesn't fall back.
  std::optional<std::string> ufrag, pwd, sha256;
  // Remembers that some hash other than sha-256 was offered, so that parse_offer can give a more
  // exact error when no sha-256 one turns up.
  bool other_fingerprint = false;
  std::optional<Setup> setup;
};

// Returns an error text, or empty when the attribute was read (or is not a transport one).
std::string read_transport(std::string_view name, std::string_view value, Transport& t, bool& known) {
  // Assumed true up front so that each matching branch, the error returns included, leaves it set;
  // only the final else clears it and lets parse_offer try the media attributes.
  known = true;
  if (name == "ice-ufrag") {
    t.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    t.pwd = std::string(value);
  } else if (name == "fingerprint") {
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return "the offer has a fingerprint line without a hash function";
    if (lower(value.substr(0, sp)) == "sha-256") {
      t.sha256 = std::string(trim(value.substr(sp + 1)));
    } else {
      t.other_fingerprint = true;
    }
  } else if (name == "setup") {
    std::string v = lower(value);
    if (v == "actpass") t.setup = Setup::actpass;
    else if (v == "active") t.setup = Setup::active;
    else if (v == "passive") t.setup = Setup::passive;
    else if (v == "holdconn") return "the offer asks to hold the connection (a=setup:holdconn)";
    else return "the offer has an unknown DTLS role \"" + std::string(value) + "\"";
  } else {
    known = false;
  }
  return {};
}

// A section while it is being read. Its transport attributes stay apart because which section
// supplies the connection's values is known only after the whole offer has been parsed.
struct RawSection {
  Section s;
  Transport t;
};

// Orders H.264 payloads by preference, lower being better, with -1 for those not answered. Only
// packetization-mode=1 with a six-digit profile-level-id qualifies. For example, "64001f" ranks 0,
// "42e01f" ranks 3 and "42001f" ranks 4. The level, the last two digits, plays no part.
int h264_rank(const Rtpmap& p) {
  // Lowercased once so that parameter names and hex digits compare directly; the views in the loop
  // point into this string.
  std::string fmtp = lower(p.fmtp);
  bool mode1 = false;
  // With packetization-mode=1 and no profile named, this yields "42" and "00", hence rank 4.
  std::string profile = "42000a";  // the default when the offer names none
  for (auto kv : split(fmtp, ';')) {
    kv = trim(kv);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    auto k = trim(kv.substr(0, eq));
    auto v = trim(kv.substr(eq + 1));
    if (k == "packetization-mode") mode1 = (v == "1");
    if (k == "profile-level-id") profile = std::string(v);
  }
  if (!mode1 || profile.size() != 6) return -1;
  std::string idc = profile.substr(0, 2);
  std::string iop = profile.substr(2, 2);
  if (idc == "64") return 0;
  if (idc == "f4") return 1;
  if (idc == "4d") return 2;
  if (idc == "42") return iop == "e0" ? 3 : 4;
  return -1;
}

bool is_h264(const Rtpmap& p) { return lower(p.codec) == "h264" && p.clock == 90000; }
// The channel count must be given: "opus/48000/2" matches, while "opus/48000" is parsed as one
// channel and doesn't.
bool is_opus(const Rtpmap& p) { return lower(p.codec) == "opus" && p.clock == 48000 && p.channels == 2; }

// Keeps the offered parameters in order but replaces any stereo settings with stereo on.
// "minptime=10;stereo=0" becomes "minptime=10;stereo=1;sprop-stereo=1", and an empty input gives
// just the two stereo parameters, so the result is never empty.
std::string opus_fmtp(const std::string& offered) {
  std::string out;
  for (auto kv : split(offered, ';')) {
    kv = trim(kv);
    std::string k = lower(kv.substr(0, kv.find('=')));
    if (k == "stereo" || k == "sprop-stereo") continue;
    if (!out.empty()) out += ';';
    out += kv;
  }
  if (!out.empty()) out += ';';
  return out + "stereo=1;sprop-stereo=1";
}

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::audio: return "audio";
    case Kind::video: return "video";
    case Kind::application: return "application";
  }
  return "";
}

}  // namespace

// Reads exactly 32 colon-separated hex bytes, in either case, so the text must be 95 characters
// long: 64 digits and 31 colons. "AB" becomes 10 * 16 + 11 = 171.
std::optional<std::vector<std::uint8_t>> parse_fingerprint(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() != 32 * 3 - 1) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last byte starts at index 93, where i + 2 is 95, the size; the bound skips the colon
    // test there instead of reading past the end.
    if (i + 2 < text.size() && text[i + 2] != ':') return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The inverse of parse_fingerprint for a 32-byte digest, in uppercase. The colon goes before each
// byte but the first, so none trails.
std::string fingerprint_text(const std::vector<std::uint8_t>& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<Offer, std::string> parse_offer(std::string_view text) {
  // Checked before any parsing, so the size of the text bounds the work and the copies made below.
  if (text.size() > kMaxOfferBytes)
    return err("the offer is " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(kMaxOfferBytes) + " answered");
  Transport session;
  std::vector<RawSection> raw;
  Offer offer;
  bool seen_version = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Lines may end in LF or CRLF. Removing the CR first keeps it out of the values and out of the
    // length check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes)
      return err("the offer has a line of " + std::to_string(line.size()) + " bytes, more than " +
                 std::to_string(kMaxLineBytes));
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return err("the offer has a line that is not \"<type>=<value>\"");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'v') seen_version = true;
    if (type == 'm') {
      if (raw.size() == kMaxSections)
        return err("the offer has more than " + std::to_string(kMaxSections) + " media sections");
      auto parts = split(value, ' ');
      // Media, port, protocol and at least one format must be there; the indexing below relies on
      // it.
      if (parts.size() < 4) return err("the offer has a media line without formats");
      RawSection r;
      if (parts[0] == "audio") r.s.kind = Kind::audio;
      else if (parts[0] == "video") r.s.kind = Kind::video;
      else if (parts[0] == "application") r.s.kind = Kind::application;
      else return err("the offer has a section of media \"" + std::string(parts[0]) + "\", which is not answered");
      // Drops the optional port count: "9/2" gives 9. Port 0 is allowed and marks a section that
      // negotiate will turn down.
      auto port = to_int(parts[1].substr(0, parts[1].find('/')));
      if (!port || *port < 0 || *port > 65535) return err("the offer has a media line with a bad port");
      r.s.port = *port;
      r.s.proto = std::string(parts[2]);
      for (std::size_t i = 3; i < parts.size(); ++i) r.s.formats.emplace_back(parts[i]);
      bool rtp = r.s.kind != Kind::application;
      if (rtp && r.s.proto != "UDP/TLS/RTP/SAVPF")
        return err("the offer has a " + std::string(kind_text(r.s.kind)) + " section over " + r.s.proto +
                   " (only UDP/TLS/RTP/SAVPF is answered)");
      if (!rtp && r.s.proto == "DTLS/SCTP") return err(std::string("the offer uses an old data channel format"));
      if (!rtp && (r.s.proto != "UDP/DTLS/SCTP" || r.s.formats.size() != 1 || r.s.formats[0] != "webrtc-datachannel"))
        return err("the offer has an application section other than UDP/DTLS/SCTP webrtc-datachannel");
      // Creates one payload entry per listed format, in the m-line's order. Later rtpmap and fmtp
      // lines only fill these entries, and the order settles ties when payloads are chosen.
      if (rtp) {
        for (auto& f : r.s.formats) {
          auto pt = to_int(f);
          if (!pt || *pt < 0 || *pt > 127) return err("the offer has a payload type \"" + f + "\" that is not 0 to 127");
          Rtpmap m;
          m.pt = *pt;
          r.s.payloads.push_back(m);
        }
      }
      raw.push_back(std::move(r));
      continue;
    }
    if (type != 'a') continue;
    auto colon = value.find(':');
    // Without a colon the substr takes the whole value, so flags such as "rtcp-mux" get a name and
    // an empty argument.
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    bool known = false;
    // Attributes before the first m-line belong to the session, later ones to the latest section.
    // The reference is taken anew for each line because push_back may move the sections.
    Transport& t = raw.empty() ? session : raw.back().t;
    if (auto e = read_transport(name, arg, t, known); !e.empty()) return err(e);
    if (known) continue;
    if (raw.empty()) {
      // The first group that lists mids wins. "BUNDLE 0 1" splits into three pieces, and the loop
      // starts at 1 to skip the keyword, leaving "0" and "1".
      if (name == "group" && arg.starts_with("BUNDLE") && offer.bundle.empty()) {
        auto mids = split(arg, ' ');
        for (std::size_t i = 1; i < mids.size(); ++i) offer.bundle.emplace_back(mids[i]);
      }
      continue;
    }
    Section& s = raw.back().s;
    if (name == "mid") s.mid = std::string(arg);
    else if (name == "rtcp-mux") s.rtcp_mux = true;
    else if (name == "sendrecv") s.direction = Direction::sendrecv;
    else if (name == "sendonly") s.direction = Direction::sendonly;
    else if (name == "recvonly") s.direction = Direction::recvonly;
    else if (name == "inactive") s.direction = Direction::inactive;
    else if (name == "sctp-port" && s.kind == Kind::application) {
      auto port = to_int(arg);
      if (!port || *port <= 0 || *port > 65535) return err("the offer has a bad a=sctp-port \"" + std::string(arg) + "\"");
      s.sctp_port = *port;
    } else if (name == "rtpmap" || name == "fmtp") {
      auto sp = arg.find(' ');
      if (sp == std::string_view::npos) continue;
      auto pt = to_int(arg.substr(0, sp));
      if (!pt) continue;
      auto it = std::find_if(s.payloads.begin(), s.payloads.end(), [&](const Rtpmap& m) { return m.pt == *pt; });
      if (it == s.payloads.end()) continue;  // an attribute for a format the m-line does not list
      std::string_view rest = trim(arg.substr(sp + 1));
      if (name == "fmtp") {
        it->fmtp = std::string(rest);
      } else {
        auto enc = split(rest, '/');
        if (enc.size() < 2) continue;
        it->codec = std::string(enc[0]);
        it->clock = to_int(enc[1]).value_or(0);
        // "opus/48000/2" gives 2 channels and "H264/90000" gives the default 1. An unreadable
        // count becomes 0, which is_opus refuses.
        it->channels = enc.size() > 2 ? to_int(enc[2]).value_or(0) : 1;
      }
    } else if (name == "extmap") {
      auto sp = arg.find(' ');
      if (sp == std::string_view::npos) continue;
      // The id may carry a direction: both "3 uri" and "3/recvonly uri" give 3. The range is
      // checked later, in negotiate.
      auto id = to_int(arg.substr(0, arg.find_first_of("/ ")));
      if (!id) continue;
      auto uri = trim(arg.substr(sp + 1));
      // Cuts off extension attributes after the URI, since negotiate compares the URI exactly.
      uri = uri.substr(0, uri.find(' '));
      s.extmaps.push_back(Extmap{*id, std::string(uri)});
    }
  }
  if (!seen_version) return err("the offer is not a session description (no v= line)");
  if (raw.empty()) return err("the offer has no media section");

  // Mids must be present and unique because the BUNDLE group and the answer refer to sections by
  // them.
  std::set<std::string> mids;
  for (auto& r : raw) {
    if (r.s.mid.empty()) return err("the offer has a media section without a mid");
    if (!mids.insert(r.s.mid).second) return err("the offer has the mid \"" + r.s.mid + "\" twice");
    if (r.s.kind != Kind::application && !r.s.rtcp_mux)
      return err("the offer's section \"" + r.s.mid + "\" does not multiplex RTCP (no a=rtcp-mux)");
  }
  // Transport parameters: the BUNDLE group's first section, else the session level.
  const RawSection* first = &raw.front();
  if (!offer.bundle.empty()) {
    auto it = std::find_if(raw.begin(), raw.end(), [&](const RawSection& r) { return r.s.mid == offer.bundle.front(); });
    if (it == raw.end()) return err("the offer's BUNDLE group names the mid \"" + offer.bundle.front() + "\", which it lacks");
    first = &*it;
  }
  // Each field falls back on its own, so a section can supply its fingerprint while the ICE
  // credentials come from the session.
  auto pick = [&](const std::optional<std::string>& a, const std::optional<std::string>& b) { return a ? a : b; };
  auto ufrag = pick(first->t.ufrag, session.ufrag);
  auto pwd = pick(first->t.pwd, session.pwd);
  auto sha = pick(first->t.sha256, session.sha256);
  if (!ufrag || ufrag->empty()) return err("the offer has no ICE username fragment (a=ice-ufrag)");
  if (!pwd || pwd->empty()) return err("the offer has no ICE password (a=ice-pwd)");
  if (!sha) {
    if (first->t.other_fingerprint || session.other_fingerprint)
      return err("the offer has no sha-256 fingerprint (only other hash functions)");
    return err("the offer has no sha-256 fingerprint");
  }
  auto digest = parse_fingerprint(*sha);
  if (!digest) return err("the offer's sha-256 fingerprint is not 32 hex bytes");
  offer.ice_ufrag = *ufrag;
  offer.ice_pwd = *pwd;
  offer.fingerprint = *digest;
  // The section's role comes first, then the session's; with neither, the offer is treated as
  // actpass.
  offer.setup = first->t.setup ? *first->t.setup : session.setup.value_or(Setup::actpass);
  // Moves the sections into the offer, so this runs after the mid checks and the choice of
  // `first`. Each section keeps only its own transport values here, not those inherited from the
  // session.
  for (auto& r : raw) {
    r.s.ice_ufrag = r.t.ufrag;
    r.s.ice_pwd = r.t.pwd;
    r.s.fingerprint_sha256 = r.t.sha256;
    r.s.other_fingerprint = r.t.other_fingerprint;
    r.s.setup = r.t.setup;
    offer.sections.push_back(std::move(r.s));
  }
  return offer;
}

// Lists the answerable payloads over all sections with a non-zero port, H.264 by rank and then
// Opus. Opus entries carry the rewritten fmtp, the same as negotiate would answer with.
std::vector<Rtpmap> supported_payloads(const Offer& offer) {
  std::vector<std::pair<int, Rtpmap>> ranked;
  for (auto& s : offer.sections) {
    if (s.port == 0) continue;
    for (auto& p : s.payloads) {
      if (s.kind == Kind::video && is_h264(p)) {
        int r = h264_rank(p);
        if (r >= 0) ranked.emplace_back(r, p);
      } else if (s.kind == Kind::audio && is_opus(p)) {
        Rtpmap o = p;
        o.fmtp = opus_fmtp(p.fmtp);
        // Any value above the worst H.264 rank, 4, would do to put audio after video.
        ranked.emplace_back(10, o);
      }
    }
  }
  // Stable, so payloads of equal rank keep the offer's order. Sorting before removing duplicates
  // keeps the better-ranked of two entries with the same payload type and codec.
  std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<Rtpmap> out;
  for (auto& item : ranked) {
    const Rtpmap& p = item.second;
    if (std::none_of(out.begin(), out.end(), [&](const Rtpmap& o) { return o.pt == p.pt && o.codec == p.codec; }))
      out.push_back(p);
  }
  return out;
}

// Pushes exactly one answer per section, refused ones included, because write_answer pairs them by
// index. A media section is accepted only if it has a usable payload, which write_answer relies on
// too.
std::vector<SectionAnswer> negotiate(const Offer& offer) {
  std::vector<SectionAnswer> out;
  bool data = false;
  for (auto& s : offer.sections) {
    SectionAnswer a;
    if (s.kind == Kind::application) {
      // An offer without a BUNDLE group counts every section as bundled. Only the first acceptable
      // application section is taken, as `data` blocks the later ones.
      bool bundled = offer.bundle.empty() || std::find(offer.bundle.begin(), offer.bundle.end(), s.mid) != offer.bundle.end();
      a.accepted = s.port != 0 && bundled && !data;
      data = data || a.accepted;
      out.push_back(std::move(a));
      continue;
    }
    if (s.port != 0 && s.kind == Kind::video) {
      // Starts above every rank so that the first usable payload is taken. The strict comparison
      // then keeps the earlier one on a tie: of ranks 3, 0 and 0, the second payload wins.
      int best = 99;
      for (auto& p : s.payloads) {
        if (!is_h264(p)) continue;
        int r = h264_rank(p);
        if (r >= 0 && r < best) best = r, a.payload = p;
      }
    } else if (s.port != 0 && s.kind == Kind::audio) {
      for (auto& p : s.payloads) {
        if (is_opus(p)) {
          a.payload = p;
          a.payload->fmtp = opus_fmtp(p.fmtp);
          // Opus payloads aren't ranked, so the first one in the offer's order is used.
          break;
        }
      }
    }
    if (a.payload) {
      a.accepted = true;
      for (auto& e : s.extmaps)
        if ((e.uri == kMidUri || e.uri == kPlayoutDelayUri) && e.id >= 1 && e.id <= 14) a.extmaps.push_back(e);
      // Our side only sends. An offerer willing to receive gets sendonly; for sendonly or inactive
      // the section is still accepted but answered as inactive.
      a.direction = (s.direction == Direction::recvonly || s.direction == Direction::sendrecv) ? Direction::sendonly
                                                                                            : Direction::inactive;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Needs an answer for each section of the offer, in the same order, as negotiate returns them.
// Accepted audio and video sections must have a payload set.
std::string write_answer(const Offer& offer, const std::vector<SectionAnswer>& answers, const AnswerInput& in) {
  std::string o;
  auto line = [&](const std::string& l) { o += l + "\r\n"; };
  // Any role other than active is written as passive; an answer has to settle on one, so actpass
  // is never written.
  const char* setup = in.setup == Setup::active ? "active" : "passive";
  // Writes the same candidate list into each accepted section. A server-reflexive candidate also
  // names the local address and port it was derived from, as raddr and rport.
  auto candidates = [&] {
    for (auto& c : in.candidates) {
      std::string l = "a=candidate:" + std::to_string(c.foundation) + " 1 udp " + std::to_string(c.priority) + " " +
                      c.ip + " " + std::to_string(c.port) + " typ " + (c.server_reflexive ? "srflx" : "host");
      if (c.server_reflexive) l += " raddr " + c.base_ip + " rport " + std::to_string(c.base_port);
      line(l);
    }
    line("a=end-of-candidates");
  };
  line("v=0");
  line("o=- " + std::to_string(in.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  std::string group = "a=group:BUNDLE";
  // Only accepted sections join the group; a refused one has port 0 and no transport to share.
  for (std::size_t i = 0; i < offer.sections.size(); ++i)
    if (answers[i].accepted) group += " " + offer.sections[i].mid;
  line(group);
  line("a=ice-lite");
  line("a=ice-ufrag:" + in.ice_ufrag);
  line("a=ice-pwd:" + in.ice_pwd);
  line("a=fingerprint:sha-256 " + in.fingerprint);
  line(std::string("a=setup:") + setup);
  line("a=msid-semantic: WMS " + in.stream_id);
  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    const Section& s = offer.sections[i];
    const SectionAnswer& a = answers[i];
    // A refused section still gets its m-line, since an answer must mirror the offer's sections in
    // number and order. Port 0 marks the refusal, and the offered formats are repeated because the
    // line needs at least one.
    if (!a.accepted) {
      std::string fmts;
      for (auto& f : s.formats) fmts += " " + f;
      line(std::string("m=") + kind_text(s.kind) + " 0 " + s.proto + fmts);
      line("c=IN IP4 0.0.0.0");
      if (s.kind != Kind::application) line("a=inactive");
      line("a=mid:" + s.mid);
      continue;
    }
    int port = in.candidates.empty() ? 9 : in.candidates.front().port;
    std::string ip = in.candidates.empty() ? "0.0.0.0" : in.candidates.front().ip;
    if (s.kind == Kind::application) {
      line("m=application " + std::to_string(port) + " UDP/DTLS/SCTP webrtc-datachannel");
      line("c=IN IP4 " + ip);
      line("a=ice-ufrag:" + in.ice_ufrag);
      line("a=ice-pwd:" + in.ice_pwd);
      line("a=fingerprint:sha-256 " + in.fingerprint);
      line(std::string("a=setup:") + setup);
      line("a=mid:" + s.mid);
      // This and the message size below are the values of kSctpPort and kMaxChannelMessage in
      // sctp.hpp, written out as text; changing either constant means changing the line here too.
      line("a=sctp-port:5000");
      line("a=max-message-size:262144");
      candidates();
      continue;
    }
    const Rtpmap& p = *a.payload;
    line(std::string("m=") + kind_text(s.kind) + " " + std::to_string(port) + " UDP/TLS/RTP/SAVPF " +
         std::to_string(p.pt));
    line("c=IN IP4 " + ip);
    // Repeated per section, the same as the session's, for readers that look only there.
    line("a=ice-ufrag:" + in.ice_ufrag);
    line("a=ice-pwd:" + in.ice_pwd);
    line("a=fingerprint:sha-256 " + in.fingerprint);
    line(std::string("a=setup:") + setup);
    line("a=mid:" + s.mid);
    for (auto& e : a.extmaps) line("a=extmap:" + std::to_string(e.id) + " " + e.uri);
    line(a.direction == Direction::sendonly ? "a=sendonly" : "a=inactive");
    line("a=rtcp-mux");
    std::string pt = std::to_string(p.pt);
    // Reuses the offer's payload number and codec spelling. The channel count is written for audio
    // only: "opus/48000/2" but "H264/90000".
    line("a=rtpmap:" + pt + " " + p.codec + "/" + std::to_string(p.clock) +
         (s.kind == Kind::audio ? "/" + std::to_string(p.channels) : ""));
    if (s.kind == Kind::video) {
      line("a=rtcp-fb:" + pt + " nack");
      line("a=rtcp-fb:" + pt + " nack pli");
      line("a=rtcp-fb:" + pt + " ccm fir");
    }
    if (!p.fmtp.empty()) line("a=fmtp:" + pt + " " + p.fmtp);
    // in.ssrcs is indexed by section, not by accepted track, so an entry is needed even for
    // sections that send nothing if a later one does. A section beyond its end gets no msid or
    // ssrc lines.
    if (a.direction == Direction::sendonly && i < in.ssrcs.size()) {
      std::string track = std::string(kind_text(s.kind)) + "-" + s.mid;
      std::string ssrc = std::to_string(in.ssrcs[i]);
      line("a=msid:" + in.stream_id + " " + track);
      line("a=ssrc:" + ssrc + " cname:" + in.cname);
      line("a=ssrc:" + ssrc + " msid:" + in.stream_id + " " + track);
    }
    candidates();
  }
  return o;
}

}  // namespace kestrune::rtc::sdp
