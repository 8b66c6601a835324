/*
 * Runs one WebRTC connection to a browser as a state machine without sockets: the caller passes in
 * datagrams, media and the current time, and takes packets and events out. Each input is sorted by
 * its first byte into STUN, DTLS or RTCP handling, and whatever results is appended to one queue
 * that poll_output drains before it names the next deadline. An offer has to be accepted before
 * connectivity checks are answered. A nominated path then carries DTLS, whose keys open SRTP and
 * whose records carry SCTP. The first recorded failure is kept and ends further input.
 */
#include "kestrune-rtc/engine.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <deque>

#include "kestrune-rtc/dtls.hpp"
#include "kestrune-rtc/media.hpp"
#include "kestrune-rtc/sctp.hpp"
#include "kestrune-rtc/sdp.hpp"
#include "kestrune-rtc/stun.hpp"

namespace kestrune::rtc {

using namespace std::chrono_literals;

// Wraps the parsed SDP so that callers can hold an accepted parse as an opaque pointer and hand it
// back to accept_offer, which copies what it needs.
struct Offer {
  sdp::Offer sdp;
};

// Defined where Offer is a complete type, so that delete runs the destructors of the parsed SDP
// inside it.
void OfferDeleter::operator()(Offer* o) const { delete o; }

namespace {

// One lapse without a valid check on the selected path gives Disconnected, two end the connection:
// 30 s and 60 s. With no path selected, only the 60 s limit applies.
constexpr auto kConsentLapse = 30s;
// Measured from the last DTLS datagram or the first nomination, whichever is later, not from the
// start of the handshake.
constexpr auto kHandshakeStall = 30s;
constexpr std::size_t kMaxSources = 8;
// Upper bound for a video packet with RTP header, extensions, payload and SRTP tag together;
// write_media derives the room for the payload from it.
constexpr std::size_t kMaxProtectedPacket = 1280;
// The resend history is bounded by this count and by kHistoryAge, whichever is reached first.
constexpr std::size_t kHistoryPackets = 1024;
constexpr std::size_t kSrtpTrailerRoom = 144;  // libsrtp2's largest trailer, protected in place
constexpr auto kHistoryAge = 1s;
// Applies to each stored packet, so repeated NACKs for one sequence number cost at most two extra
// transmissions.
constexpr int kMaxResends = 2;
constexpr auto kReportInterval = 1s;
// While an association lives the process-wide SCTP tick runs at least this often.
constexpr auto kSctpTick = 20ms;
// Sender reports' NTP time: a fixed epoch (2020-01-01) plus the engine's instants;
// the browser only relates them to each other and to our RTP time.
constexpr std::uint64_t kNtpEpochSeconds = 3786825600ull;
constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Builds the 64-bit NTP form: whole seconds in the upper half, a binary fraction in the lower.
// Half a second past a whole one is 500000000 ns, and shifted by 32 and divided by 1000000000 it
// gives 0x80000000. The remainder is below 2^30, so the shift fits in 64 bits.
std::uint64_t ntp_time(platform::MonoTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t secs = static_cast<std::uint64_t>(ns / 1000000000);
  std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1000000000) << 32) / 1000000000;
  return ((kNtpEpochSeconds + secs) << 32) | frac;
}

// Writes over the raw bytes of T, so T must be a plain type for which every bit pattern is valid,
// as the unsigned integers used here are.
template <typename T>
T random_value() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string random_ice_chars(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string out;
  // The alphabet has exactly 64 characters, so masking with 63 picks each one equally often and
  // never reaches the terminating zero. Each character carries 6 bits: 48 for the 8-character
  // ufrag, 144 for the 24-character password.
  for (auto b : r) out += kChars[b & 63];
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Follows the ICE formula of type preference, local preference and component. A host candidate
// gets 0x7EFFFFFF and a server-reflexive one 0x64FFFFFF, so host paths rank first. Candidates of
// the same type get equal priorities.
std::uint32_t candidate_priority(Candidate::Type t) {
  std::uint32_t type_pref = t == Candidate::Type::host ? 126 : 100;
  return (type_pref << 24) | (65535u << 8) | (256 - 1);
}

}  // namespace

// Holds the whole state of a connection. Its methods never send anything themselves; they append
// to out, and the public Engine methods decide when they run.
struct Engine::Impl {
  Config config;
  std::string ufrag = random_ice_chars(8);
  std::string pwd = random_ice_chars(24);
  std::unique_ptr<Dtls> dtls;
  std::vector<Candidate> candidates;

  std::optional<sdp::Offer> offer;
  std::vector<sdp::SectionAnswer> answers;
  DtlsRole role = DtlsRole::server;

  // A remote address that has sent a valid check, with the local address it last reached and the
  // time of that check. DTLS and RTCP are accepted only from addresses in this list.
  struct Source {
    Endpoint remote, local;
    platform::MonoTime last_valid;
  };
  std::vector<Source> sources;
  // A copy, not a pointer into sources, because that vector moves its elements when it grows or
  // drops one. Its last_valid is therefore not kept current; consent_since serves that purpose.
  std::optional<Source> selected;
  IceConnectionState ice = IceConnectionState::New;
  platform::MonoTime consent_since{};  // last valid request on the selected path

  // Both are set together. flush_dtls tests only dtls_remote and then dereferences dtls_local, so
  // setting one without the other would break it.
  std::optional<Endpoint> dtls_remote, dtls_local;
  platform::MonoTime handshake_progress{};
  // Makes the first nomination a one-time step: it starts the stall clock and, in the client role,
  // the handshake. Later nominations only move the path.
  bool handshake_clock = false;  // started at the first nomination
  std::optional<platform::MonoTime> retransmit_at;
  bool connected_sent = false;
  std::unique_ptr<SrtpSession> outbound, inbound;

  // One protected packet kept for NACKs. The sequence number is held in 64 bits, while the wire
  // and the NACKs carry just its low 16.
  struct Sent {
    std::uint64_t seq;
    platform::MonoTime at;
    std::vector<std::uint8_t> bytes;  // as protected, resent as they are
    int resends = 0;
  };
  // One section we send on. accept_offer creates it, write_media advances its numbering and
  // history, and on_rtcp and send_reports read and update its statistics.
  struct Track {
    MediaId id{};
    std::string mid;
    std::uint8_t pt = 0;
    std::uint32_t clock = 1;
    bool video = false;
    std::uint32_t ssrc = 0;
    int mid_ext = 0, delay_ext = 0;  // negotiated one-byte extension ids, 0 when not
    media::Continuity numbers;
    std::deque<Sent> history;
    TrackStats stats;
    // The RTP timestamp and instant of the latest write, from which send_reports extrapolates the
    // RTP time that matches a report's NTP time.
    std::uint32_t last_ts = 0;
    platform::MonoTime last_at{};
    // Empty until the first packet is written, so a silent track sends no sender reports.
    std::optional<platform::MonoTime> next_report;
    std::optional<std::uint8_t> last_fir;
  };
  std::vector<Track> tracks;
  std::string cname;
  // Length of the tag SRTP appends, needed for the size limit; after_dtls sets it from the
  // negotiated profile.
  std::size_t srtp_tag = 16;
  MediaCounters counters;

  std::optional<int> data_port;  // the offer's sctp-port, when its data section was accepted
  std::unique_ptr<Sctp> sctp;
  std::deque<std::vector<std::uint8_t>> sctp_packets;  // reused each turn

  // Packets and events share one queue, so the caller sees them in the order they arose.
  std::deque<std::variant<Transmit, Event>> out;
  // The latest time seen. It is only moved forward, and stands in for the clock in calls that
  // receive no time, such as poll_output, send and close.
  platform::MonoTime last_now{};
  std::optional<std::string> failed;

  // Keeps the first reason only; nothing resets it. The return value carries the reason just
  // given, so callers can write return fail(...) directly.
  Result<void, std::string> fail(std::string why) {
    if (!failed) failed = why;
    return err(std::move(why));
  }

  // Queues an event only on a real change, so the repeated checks of a Connected path stay silent.
  void set_ice(IceConnectionState s) {
    if (ice == s) return;
    ice = s;
    out.emplace_back(Event{IceStateChanged{s}});
  }

  // A server-reflexive candidate also matches by its base, since packets sent to the mapped
  // address arrive on the base socket.
  bool is_local(const Endpoint& e) const {
    for (auto& c : candidates)
      if (c.address == e || (c.base && *c.base == e)) return true;
    return false;
  }

  const Source* source(const Endpoint& e) const {
    for (auto& s : sources)
      if (s.remote == e) return &s;
    return nullptr;
  }

  // Moves finished DTLS datagrams to the output queue and re-reads the retransmission timer. It
  // must follow each operation that can make DTLS produce output, or the datagrams stay in the
  // box. Without a known peer address they are discarded.
  void flush_dtls(platform::MonoTime now) {
    auto& box = dtls->outbox();
    while (!box.empty()) {
      if (dtls_remote) out.emplace_back(Transmit{*dtls_local, *dtls_remote, std::move(box.front())});
      box.pop_front();
    }
    if (auto t = dtls->timeout()) retransmit_at = now + *t;
    else retransmit_at.reset();
  }

  // SCTP's packets out as DTLS records; its events and its end to ours.
  Result<void, std::string> flush_sctp(platform::MonoTime now) {
    if (!sctp) return {};
    sctp->take_packets(sctp_packets);
    for (auto& p : sctp_packets) {
      if (failed) break;
      if (auto w = dtls->write(p); !w) {
        sctp_packets.clear();
        return fail(w.error());
      }
    }
    sctp->recycle(sctp_packets);
    flush_dtls(now);
    auto& ev = sctp->events();
    while (!ev.empty()) {
      out.emplace_back(std::move(ev.front()));
      ev.pop_front();
    }
    if (sctp->failure()) return fail(*sctp->failure());
    return {};
  }

  // The common tail of each DTLS step: the caller performs the step and passes its result in. It
  // sends what the step produced, opens SCTP and SRTP once the handshake is done, and reports
  // Connected if a path exists too.
  Result<void, std::string> after_dtls(Result<void, std::string> r, platform::MonoTime now) {
    // Comes before the error check so that datagrams produced by a failed step, such as an alert,
    // are still queued.
    flush_dtls(now);
    if (!r) return fail(r.error());
    // SCTP needs a finished handshake and an accepted data section, and is created once. This has
    // to precede the loop below, because application data may already be waiting and is dropped
    // when there is no association.
    if (dtls->done() && data_port && !sctp) {
      auto made = Sctp::create(role == DtlsRole::client, kSctpPort, static_cast<std::uint16_t>(*data_port));
      if (!made) return fail(made.error());
      sctp = std::move(made).value();
    }
    auto& app = dtls->application_in();
    while (!app.empty()) {
      if (sctp) sctp->input(app.front());
      app.pop_front();
    }
    KR_TRY_VOID(flush_sctp(now));
    if (dtls->done() && !connected_sent) {
      KR_TRY(auto keys, dtls->export_keys());
      auto o = SrtpSession::create(keys.profile, keys.local, true);
      auto i = SrtpSession::create(keys.profile, keys.remote, false);
      // Clears the master keys as soon as both sessions have been made, and before the error
      // returns, so that no exit leaves them in this buffer.
      std::fill(keys.local.begin(), keys.local.end(), 0);
      std::fill(keys.remote.begin(), keys.remote.end(), 0);
      if (!o) return fail(o.error());
      if (!i) return fail(i.error());
      outbound = std::move(o).value();
      // Profile 1 has an 80-bit tag, hence 10 bytes; the AEAD profile has 16.
      srtp_tag = keys.profile == 1 ? 10 : 16;
      inbound = std::move(i).value();
      retransmit_at.reset();
    }
    announce_connected();
    return {};
  }

  // A browser may finish DTLS before it nominates: Connected waits for both,
  // since media has no path until then.
  void announce_connected() {
    if (!connected_sent && outbound && selected && ice == IceConnectionState::Connected) {
      connected_sent = true;
      out.emplace_back(Event{Connected{}});
    }
  }

  // Answers a connectivity check and draws the path decisions from it. The order of tests matters:
  // format, then username and password, then role; only a request that passes them all may add a
  // source, refresh consent or nominate.
  Result<void, std::string> on_stun(const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> bytes,
                                    platform::MonoTime now) {
    auto m = stun::parse(bytes);
    // The expected username contains the offer's ufrag, so without an accepted offer no check can
    // be verified and it is ignored.
    if (!m || m->type != stun::kBindingRequest || !offer) return {};
    // Without a right fingerprint it is not a STUN message of ours at all.
    if (!stun::check_fingerprint(*m)) return {};
    // Swaps the addresses of the request for the reply. Integrity is added only where the request
    // has already proved that its sender knows the password, which is the case for 487 but not for
    // 400 and 401.
    auto reply_error = [&](int code, const char* reason, bool integrity) {
      stun::Writer w(stun::kBindingError, m->transaction);
      w.add_error(code, reason);
      if (integrity) w.add_integrity(pwd);
      out.emplace_back(Transmit{to, from, w.finish_with_fingerprint()});
    };
    const stun::Attribute* user = m->find(stun::kUsername);
    if (!user || !m->find(stun::kMessageIntegrity)) {
      reply_error(400, "Bad Request", false);
      return {};
    }
    std::string_view name(reinterpret_cast<const char*>(user->value.data()), user->value.size());
    // The username is our ufrag, a colon and the peer's: with ufrags abcd and wxyz it must be
    // exactly abcd:wxyz. The integrity key is our own password, as the answer carried it.
    if (name != ufrag + ":" + offer->ice_ufrag || !stun::check_integrity(*m, pwd)) {
      reply_error(401, "Unauthorized", false);
      return {};
    }
    // We always take the controlled role, so a peer that claims it as well is told to switch.
    if (m->find(stun::kIceControlled)) {
      reply_error(487, "Role Conflict", true);
      return {};
    }
    // A valid check: remember its source (at most kMaxSources, the stalest non-selected one goes).
    auto it = std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.remote == from; });
    if (it == sources.end()) {
      if (sources.size() == kMaxSources) {
        auto victim = sources.end();
        for (auto s = sources.begin(); s != sources.end(); ++s)
          if ((!selected || s->remote != selected->remote) && (victim == sources.end() || s->last_valid < victim->last_valid))
            victim = s;
        sources.erase(victim);
      }
      sources.push_back(Source{from, to, now});
      it = sources.end() - 1;
    }
    // Refreshed for known sources too, since the same peer address may now reach us on another
    // local one.
    it->local = to;
    it->last_valid = now;
    stun::Writer w(stun::kBindingSuccess, m->transaction);
    // Tells the browser the address we saw it at, which may be its NAT mapping.
    w.add_xor_mapped(from);
    w.add_integrity(pwd);
    out.emplace_back(Transmit{to, from, w.finish_with_fingerprint()});

    if (ice == IceConnectionState::New) set_ice(IceConnectionState::Checking);
    // A later nomination can replace the path. A change of the local address alone counts as well,
    // so replies leave from the address the browser now uses.
    if (m->find(stun::kUseCandidate)) {
      if (!selected || selected->remote != from || selected->local != to) selected = *it;
    }
    // Each valid check from the selected address renews consent, with or without a nomination in
    // it. This is also how Disconnected returns to Connected.
    if (selected && selected->remote == from) {
      consent_since = now;
      set_ice(IceConnectionState::Connected);
      // DTLS follows the sending path.
      dtls_remote = selected->remote;
      dtls_local = selected->local;
      if (!handshake_clock) {
        handshake_clock = true;
        handshake_progress = now;
        // As client we open the handshake once there is a path to send on. As server we wait for
        // the first DTLS datagram in handle_input. after_dtls ends with announce_connected, so
        // returning here skips nothing.
        if (role == DtlsRole::client) return after_dtls(dtls->start(DtlsRole::client), now);
      }
      announce_connected();
    }
    return {};
  }

  // True also when a path is selected but no DTLS has arrived yet, so a browser that never begins
  // the handshake runs into the stall limit.
  bool handshaking() const { return (dtls->started() || selected) && !dtls->done(); }

  // The earliest moment at which handle_timeout has work to do, at most 1 s ahead and never in the
  // past. Each deadline here mirrors a test in handle_timeout or send_reports, so a change to one
  // needs the same change to the other.
  platform::MonoTime next_timeout(platform::MonoTime now) const {
    platform::MonoTime t = now + 1s;
    if (retransmit_at) t = std::min(t, *retransmit_at);
    if (handshaking()) t = std::min(t, handshake_progress + kHandshakeStall);
    if (!selected && !sources.empty()) {
      auto last = sources.front().last_valid;
      for (auto& s : sources) last = std::max(last, s.last_valid);
      t = std::min(t, last + 2 * kConsentLapse);
    }
    if (selected) {
      // While Disconnected the next event is the final failure, 60 s after the last check; before
      // that it is the 30 s mark.
      auto lapse = consent_since + (ice == IceConnectionState::Disconnected ? 2 * kConsentLapse : kConsentLapse);
      t = std::min(t, lapse);
    }
    if (sctp) t = std::min(t, now + kSctpTick);
    for (auto& tr : tracks) {
      if (tr.next_report) t = std::min(t, *tr.next_report);
      // prune drops only packets strictly older than the limit, so waking exactly at the limit
      // would remove nothing. The extra nanosecond makes the wake-up count.
      if (!tr.history.empty()) t = std::min(t, tr.history.front().at + kHistoryAge + 1ns);
    }
    return std::max(t, now);
  }

  Track* track_by_ssrc(std::uint32_t ssrc) {
    for (auto& tr : tracks)
      if (tr.ssrc == ssrc) return &tr;
    return nullptr;
  }

  // Guards media, resends and reports. It turns false during Disconnected although connected_sent
  // stays set, so sending pauses until checks return.
  bool may_send() const { return connected_sent && !failed && ice == IceConnectionState::Connected && selected; }

  // Requires a selected path; its callers make sure of that through may_send.
  void transmit(std::vector<std::uint8_t> bytes) { out.emplace_back(Transmit{selected->local, selected->remote, std::move(bytes)}); }

  // The history is ordered by time, so trimming from the front is enough.
  static void prune(Track& tr, platform::MonoTime now) {
    while (!tr.history.empty() && (tr.history.size() > kHistoryPackets || now - tr.history.front().at > kHistoryAge))
      tr.history.pop_front();
  }

  // Must agree byte for byte with what rtp_packet writes, because write_media uses it for the size
  // limit. A one-character mid takes 2 bytes and the delay 4; these 6 are padded to 8, and with
  // the 4-byte extension header and the fixed 12 the total is 24.
  std::size_t header_size(const Track& tr, bool delay) const {
    std::size_t ext = 0;
    if (tr.mid_ext) ext += 1 + tr.mid.size();
    if (delay) ext += 4;
    return 12 + (ext ? 4 + (ext + 3) / 4 * 4 : 0);
  }

  // Writes the RTP header, the one-byte-form extensions and the payload into one buffer. The
  // reserve includes room for the SRTP trailer, so that protecting in place need not reallocate.
  std::vector<std::uint8_t> rtp_packet(const Track& tr, std::uint64_t seq, std::uint32_t ts, bool marker,
                                       const PlayoutDelay* delay, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> p;
    p.reserve(header_size(tr, delay != nullptr) + payload.size() + kSrtpTrailerRoom);
    bool ext = tr.mid_ext || delay != nullptr;
    p.push_back(ext ? 0x90 : 0x80);
    p.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | tr.pt));
    // Only the low 16 bits of the running number go on the wire, so it wraps there while seq
    // itself keeps counting.
    p.push_back(static_cast<std::uint8_t>(seq >> 8));
    p.push_back(static_cast<std::uint8_t>(seq));
    for (std::uint32_t v : {ts, tr.ssrc})
      for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(v >> s));
    if (ext) {
      std::size_t at = p.size();
      p.insert(p.end(), {0xBE, 0xDE, 0, 0});
      if (tr.mid_ext) {
        // The length nibble stores the size minus one, so a mid must have 1 to 16 bytes;
        // accept_offer leaves mid_ext at 0 for others.
        p.push_back(static_cast<std::uint8_t>((tr.mid_ext << 4) | (tr.mid.size() - 1)));
        p.insert(p.end(), tr.mid.begin(), tr.mid.end());
      }
      if (delay) {
        // Two 12-bit values in units of 10 ms, capped at 4095. A minimum of 100 ms and a maximum
        // of 400 ms become 10 and 40, written as 00 A0 28.
        std::uint32_t lo = std::min<std::uint32_t>(delay->min_ms / 10, 0xFFF), hi = std::min<std::uint32_t>(delay->max_ms / 10, 0xFFF);
        p.push_back(static_cast<std::uint8_t>((tr.delay_ext << 4) | 2));
        p.push_back(static_cast<std::uint8_t>(lo >> 4));
        p.push_back(static_cast<std::uint8_t>(((lo & 0xF) << 4) | (hi >> 8)));
        p.push_back(static_cast<std::uint8_t>(hi));
      }
      while ((p.size() - at) % 4) p.push_back(0);
      // The length field counts 32-bit words after the 4-byte extension header, so it can be
      // filled in only once the padding is there.
      std::size_t words = (p.size() - at - 4) / 4;
      p[at + 2] = static_cast<std::uint8_t>(words >> 8);
      p[at + 3] = static_cast<std::uint8_t>(words);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  }

  // Decrypts and parses one compound packet, then updates statistics, resends packets named in
  // NACKs and passes keyframe requests on as events. Bad packets are counted and dropped; they do
  // not fail the connection. Blocks for unknown SSRCs are skipped.
  void on_rtcp(std::span<const std::uint8_t> bytes, platform::MonoTime now) {
    if (!inbound) return;
    auto plain = inbound->unprotect_rtcp(bytes);
    if (!plain) {
      ++counters.rtcp_unprotect_failed;
      return;
    }
    auto c = media::rtcp::parse(*plain);
    if (!c) {
      ++counters.rtcp_malformed;
      return;
    }
    ++counters.rtcp_packets;
    for (auto& b : c->reports) {
      Track* tr = track_by_ssrc(b.ssrc);
      if (!tr) continue;
      auto& st = tr->stats;
      ++st.reports;
      // The report carries a fraction of 256, so 64 means that a quarter was lost.
      st.fraction_lost = b.fraction_lost / 256.0;
      st.cumulative_lost = b.cumulative_lost;
      st.jitter = b.jitter;
      // Zero means the browser has not yet received a sender report from us, so there is nothing
      // to measure. Otherwise the round trip is now minus the report's time minus the browser's
      // holding time, in units of 1/65536 s: 3277 units give 50003 µs. Subtraction wraps at 32
      // bits, and a result negative as a signed number is discarded.
      if (b.lsr != 0) {
        auto mid = static_cast<std::uint32_t>(ntp_time(now) >> 16);
        auto units = static_cast<std::uint32_t>(mid - b.lsr - b.dlsr);
        if (static_cast<std::int32_t>(units) >= 0)
          st.rtt = std::chrono::microseconds(static_cast<std::int64_t>(units) * 1000000 / 65536);
      }
    }
    for (auto& n : c->nacks) {
      Track* tr = track_by_ssrc(n.media_ssrc);
      if (!tr || !may_send()) continue;
      prune(*tr, now);
      for (std::uint16_t s : n.seqs) {
        ++tr->stats.nacked;
        Sent* hit = nullptr;
        if (!tr->history.empty()) {
          // Guesses the position from the distance to the oldest packet, modulo 65536: with 65534
          // at the front, sequence 1 is at index 3. Gaps in the numbering shift positions, so the
          // entry is checked and a scan from the newest end follows if it does not match.
          std::size_t idx = static_cast<std::uint16_t>(s - static_cast<std::uint16_t>(tr->history.front().seq));
          if (idx < tr->history.size() && static_cast<std::uint16_t>(tr->history[idx].seq) == s) hit = &tr->history[idx];
          for (auto it = tr->history.rbegin(); !hit && it != tr->history.rend(); ++it)
            if (static_cast<std::uint16_t>(it->seq) == s) hit = &*it;
        }
        if (!hit || hit->resends >= kMaxResends) continue;
        ++hit->resends;
        ++tr->stats.resent;
        // Passes a copy, so the stored bytes remain for a second resend. The packet is not
        // protected again and keeps its number and ciphertext.
        transmit(hit->bytes);
      }
    }
    for (auto& p : c->plis) {
      Track* tr = track_by_ssrc(p.media_ssrc);
      if (!tr) continue;
      ++tr->stats.plis;
      out.emplace_back(Event{KeyframeRequest{tr->id, KeyframeKind::PLI}});
    }
    for (auto& f : c->firs) {
      Track* tr = track_by_ssrc(f.ssrc);
      // A FIR repeats its sequence number when retransmitted, so an equal number is not a new
      // request. PLIs have no such number, and each one gives an event.
      if (!tr || tr->last_fir == f.seq) continue;
      tr->last_fir = f.seq;
      ++tr->stats.firs;
      out.emplace_back(Event{KeyframeRequest{tr->id, KeyframeKind::FIR}});
    }
  }

  void send_reports(platform::MonoTime now) {
    for (auto& tr : tracks) {
      prune(tr, now);
      if (!tr.next_report || now < *tr.next_report) continue;
      *tr.next_report += kReportInterval;
      // After a late call the schedule restarts from now instead of sending one report for every
      // missed interval.
      if (*tr.next_report <= now) tr.next_report = now + kReportInterval;
      // Comes after the schedule has moved on, so a paused track does not keep a deadline in the
      // past and make the caller spin.
      if (!may_send()) continue;
      media::rtcp::SenderInfo info;
      info.ssrc = tr.ssrc;
      info.ntp = ntp_time(now);
      auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - tr.last_at).count();
      // Advances the last timestamp by the time elapsed since it: half a second at 90000 Hz adds
      // 45000. Unsigned addition wraps as RTP timestamps do.
      info.rtp_ts = tr.last_ts + static_cast<std::uint32_t>(static_cast<long double>(since) * tr.clock / 1e9L);
      info.packets = static_cast<std::uint32_t>(tr.stats.packets_sent);
      info.octets = static_cast<std::uint32_t>(tr.stats.octets_sent);
      auto sealed = outbound->protect_rtcp(media::rtcp::sender_report(info, cname));
      if (!sealed) continue;
      ++counters.sender_reports;
      transmit(std::move(sealed).value());
    }
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Engine::~Engine() = default;

// Makes the certificate at once, because its fingerprint has to go into the answer. The ICE
// credentials are drawn when Impl is constructed.
Result<std::unique_ptr<Engine>, std::string> Engine::create(const Config& config, platform::MonoTime now) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->last_now = now;
  KR_TRY(impl->dtls, Dtls::create());
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Result<OfferPtr, std::string> Engine::parse_offer(std::string_view text) {
  KR_TRY(auto parsed, sdp::parse_offer(text));
  return OfferPtr(new Offer{std::move(parsed)});
}

// Checks everything before storing, so a refused candidate changes nothing. Only candidates added
// before accept_offer appear in the answer; later ones merely widen what accepts takes as a local
// destination.
Result<void, std::string> Engine::add_local_candidate(const Candidate& c) {
  auto refuse = [](const Endpoint& e) -> std::optional<std::string> {
    std::uint32_t ip = e.ip;
    // The address is compared as a number with the first octet on top: 0xA9FE is 169.254, and a
    // leading 0xE covers 224 to 239.
    if ((ip >> 16) == 0xA9FE || (ip >> 28) == 0xE || ip == 0 || ip == 0xFFFFFFFF)
      return "the address " + e.ip_text() + " cannot be a candidate (link-local, multicast, unspecified or broadcast)";
    return std::nullopt;
  };
  if (c.protocol != "udp") return err("a candidate's protocol must be \"udp\", not \"" + c.protocol + "\"");
  if (auto e = refuse(c.address)) return err(*e);
  if (c.type == Candidate::Type::server_reflexive) {
    if (!c.base) return err(std::string("a server-reflexive candidate needs its base"));
    if (auto e = refuse(*c.base)) return err(*e);
  }
  if (c.address.port == 0) return err("the candidate " + c.address.text() + " has no port");
  impl_->candidates.push_back(c);
  return {};
}

// Negotiates the sections, fixes the DTLS role, creates the tracks and returns the answer's SDP.
// It succeeds once per engine. The refusals come before any state is changed, so another offer may
// be tried after one.
Result<std::string, std::string> Engine::accept_offer(const Offer& offer) {
  Impl& m = *impl_;
  if (m.offer) return err(std::string("an offer has been accepted already"));
  auto answers = sdp::negotiate(offer.sdp);
  // A codec the configuration leaves out is not sent: its sections are refused like any other.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto kind = offer.sdp.sections[i].kind;
    if ((kind == sdp::Kind::video && !m.config.h264) || (kind == sdp::Kind::audio && !m.config.opus))
      answers[i] = sdp::SectionAnswer{};
  }
  // A data section alone does not suffice, since it has no payload.
  if (std::none_of(answers.begin(), answers.end(), [](auto& a) { return a.accepted && a.payload; }))
    return err(std::string("the offer has no audio or video section with a codec we send (H.264 packetization-mode 1, Opus)"));
  sdp::AnswerInput in;
  // Dropping one bit keeps the id below 2^63, so it also fits a signed 64-bit integer.
  in.session_id = random_u64() >> 1;
  in.ice_ufrag = m.ufrag;
  in.ice_pwd = m.pwd;
  in.fingerprint = sdp::fingerprint_text(m.dtls->fingerprint());
  // We act as client only if the browser insists on being passive; otherwise we answer passive and
  // wait for its handshake.
  m.role = offer.sdp.setup == sdp::Setup::passive ? DtlsRole::client : DtlsRole::server;
  in.setup = m.role == DtlsRole::client ? sdp::Setup::active : sdp::Setup::passive;
  int foundation = 1;
  for (auto& c : m.candidates) {
    sdp::AnswerCandidate a;
    a.server_reflexive = c.type == Candidate::Type::server_reflexive;
    a.ip = c.address.ip_text();
    a.port = c.address.port;
    if (c.base) {
      a.base_ip = c.base->ip_text();
      a.base_port = c.base->port;
    }
    a.priority = candidate_priority(c.type);
    a.foundation = foundation++;
    in.candidates.push_back(a);
  }
  // One SSRC per section, refused ones included, so that the index matches the section's. They
  // must be nonzero and distinct, because RTCP feedback is assigned to tracks by SSRC alone.
  std::vector<std::uint32_t> used;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::uint32_t s = 0;
    while (s == 0 || std::find(used.begin(), used.end(), s) != used.end()) RAND_bytes(reinterpret_cast<unsigned char*>(&s), 4);
    used.push_back(s);
  }
  in.ssrcs = used;
  in.cname = random_ice_chars(16);
  m.cname = in.cname;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    if (!a.accepted || a.direction != sdp::Direction::sendonly) continue;
    const auto& sec = offer.sdp.sections[i];
    // A missing clock becomes 1, so the timestamp arithmetic still has a positive rate.
    std::uint32_t clock = a.payload->clock > 0 ? static_cast<std::uint32_t>(a.payload->clock) : 1;
    Impl::Track tr{media_id(sec.mid), sec.mid, static_cast<std::uint8_t>(a.payload->pt), clock,
                   sec.kind == sdp::Kind::video, used[i], 0, 0,
                   media::Continuity(clock, random_value<std::uint16_t>(), random_value<std::uint32_t>()), {}, {}, 0, {},
                   std::nullopt, std::nullopt};
    tr.stats.ssrc = tr.ssrc;
    for (auto& e : a.extmaps) {
      // The one-byte form holds ids 1 to 14 and at most 16 bytes of value.
      if (e.uri == kMidUri && !sec.mid.empty() && sec.mid.size() <= 16) tr.mid_ext = e.id;
      if (e.uri == kPlayoutDelayUri && tr.video) tr.delay_ext = e.id;
    }
    m.tracks.push_back(std::move(tr));
  }
  in.stream_id = "kestrune";
  m.dtls->set_remote_fingerprint(offer.sdp.fingerprint);
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (answers[i].accepted && offer.sdp.sections[i].kind == sdp::Kind::application) m.data_port = offer.sdp.sections[i].sctp_port;
  m.offer = offer.sdp;
  m.answers = answers;
  return sdp::write_answer(offer.sdp, answers, in);
}

// Tells whether a datagram belongs to this engine, without changing any state, so that several
// engines can share a socket. For STUN it compares only our half of the username; the password is
// checked later in on_stun. DTLS and RTP ranges need a source that has already passed a check.
bool Engine::accepts(const Endpoint& source, const Endpoint& destination, std::span<const std::uint8_t> bytes) const {
  const Impl& m = *impl_;
  if (bytes.empty() || !m.is_local(destination)) return false;
  std::uint8_t b = bytes[0];
  if (b <= 3) {
    auto msg = stun::parse(bytes);
    if (!msg || msg->type != stun::kBindingRequest) return false;
    const stun::Attribute* user = msg->find(stun::kUsername);
    if (!user) return false;
    std::string_view name(reinterpret_cast<const char*>(user->value.data()), user->value.size());
    return name.starts_with(m.ufrag + ":");
  }
  if ((b >= 20 && b <= 63) || (b >= 128 && b <= 191)) return m.source(source) != nullptr;
  return false;
}

// Sorts a datagram by its first byte. STUN comes before the source test, because a valid check is
// what makes a source known in the first place.
Result<void, std::string> Engine::handle_input(const Endpoint& source, const Endpoint& destination,
                                               std::span<const std::uint8_t> bytes, platform::MonoTime now) {
  Impl& m = *impl_;
  if (m.failed) return err(*m.failed);
  m.last_now = std::max(m.last_now, now);
  if (bytes.empty()) return {};
  std::uint8_t b = bytes[0];
  if (b <= 3) return m.on_stun(source, destination, bytes, now);
  if (!m.source(source)) return {};  // only from a source that passed a check
  if (b >= 20 && b <= 63) {
    // The first datagram starts the server, and the same datagram is then handed to receive below,
    // so it is not lost. A client ignores DTLS until its nomination has started it.
    if (!m.dtls->started()) {
      if (m.role != DtlsRole::server) return {};
      m.dtls_remote = source;
      m.dtls_local = destination;
      KR_TRY_VOID(m.after_dtls(m.dtls->start(DtlsRole::server), now));
    } else if (!m.selected) {
      m.dtls_remote = source;
      m.dtls_local = destination;
    }
    m.handshake_progress = now;
    return m.after_dtls(m.dtls->receive(bytes), now);
  }
  // RTP and RTCP share the port: RTCP's packet types are 192 to 223. We only
  // send media, so RTP from the browser has nothing to do here.
  if (b >= 128 && b <= 191 && bytes.size() >= 2 && bytes[1] >= 192 && bytes[1] <= 223) m.on_rtcp(bytes, now);
  return {};
}

// Does whatever is due at this time; calling it early is harmless, as each step tests its own
// deadline. The stall test precedes the retransmission, so a dead handshake ends instead of
// sending again.
Result<void, std::string> Engine::handle_timeout(platform::MonoTime now) {
  Impl& m = *impl_;
  if (m.failed) return err(*m.failed);
  m.last_now = std::max(m.last_now, now);
  // The handshake's clock runs from ICE Connected, in either role.
  if (m.handshaking()) {
    if (now - m.handshake_progress >= kHandshakeStall)
      return m.fail("the DTLS handshake made no progress for 30 s");
    if (m.retransmit_at && now >= *m.retransmit_at) KR_TRY_VOID(m.after_dtls(m.dtls->handle_timeout(), now));
  }
  if (!m.selected && !m.sources.empty()) {
    // Checks that stop before any nomination end the same way, with no Disconnected before.
    auto last = m.sources.front().last_valid;
    for (auto& s : m.sources) last = std::max(last, s.last_valid);
    if (now - last >= 2 * kConsentLapse) return m.fail("the browser stopped answering connectivity checks");
  }
  if (m.selected) {
    auto quiet = now - m.consent_since;
    // The longer limit is tested first; otherwise a late call after 60 s would report Disconnected
    // before failing.
    if (quiet >= 2 * kConsentLapse) return m.fail("the browser stopped answering connectivity checks");
    if (quiet >= kConsentLapse) m.set_ice(IceConnectionState::Disconnected);
  }
  m.send_reports(now);
  if (m.sctp) {
    Sctp::tick(now);
    m.sctp->poll();
    KR_TRY_VOID(m.flush_sctp(now));
  }
  return {};
}

// Call it until it returns a Timeout, which appears only when the queue is empty. After a failure
// the entries already queued are still delivered.
Output Engine::poll_output() {
  Impl& m = *impl_;
  // Another engine's tick may have left packets here.
  if (m.sctp && !m.failed) (void)m.flush_sctp(m.last_now);
  if (!m.out.empty()) {
    auto front = std::move(m.out.front());
    m.out.pop_front();
    if (auto* t = std::get_if<Transmit>(&front)) return std::move(*t);
    return std::get<Event>(front);
  }
  return Timeout{m.next_timeout(m.last_now)};
}

std::vector<PayloadConfig> Engine::codecs() const {
  std::vector<PayloadConfig> out;
  if (!impl_->offer) return out;
  for (auto& p : sdp::supported_payloads(*impl_->offer))
    out.push_back(PayloadConfig{static_cast<std::uint8_t>(p.pt), p.codec, p.fmtp});
  return out;
}

// Gives the single payload type agreed for a section, or nothing if the section is unknown,
// refused or has no payload.
std::optional<std::vector<std::uint8_t>> Engine::media(const MediaId& mid) const {
  const Impl& m = *impl_;
  if (!m.offer) return std::nullopt;
  for (std::size_t i = 0; i < m.offer->sections.size(); ++i) {
    if (media_id(m.offer->sections[i].mid) != mid) continue;
    if (!m.answers[i].accepted || !m.answers[i].payload) return std::nullopt;
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(m.answers[i].payload->pt)};
  }
  return std::nullopt;
}

// Lists the offer's sections in order, refused ones included; empty before an offer is accepted.
std::vector<MediaId> Engine::mids() const {
  std::vector<MediaId> out;
  if (impl_->offer)
    for (auto& s : impl_->offer->sections) out.push_back(media_id(s.mid));
  return out;
}

std::string Engine::fingerprint() const { return sdp::fingerprint_text(impl_->dtls->fingerprint()); }

std::optional<DtlsRole> Engine::dtls_role() const {
  if (!impl_->offer) return std::nullopt;
  return impl_->role;
}

IceConnectionState Engine::ice_state() const { return impl_->ice; }

bool Engine::may_send_media() const { return impl_->may_send(); }

Result<std::vector<std::uint8_t>, std::string> Engine::protect_rtp(std::span<const std::uint8_t> packet) {
  if (!impl_->outbound) return err(std::string("the SRTP keys are not in place yet"));
  return impl_->outbound->protect_rtp(packet);
}

Result<std::vector<std::uint8_t>, std::string> Engine::unprotect_rtcp(std::span<const std::uint8_t> packet) {
  if (!impl_->inbound) return err(std::string("the SRTP keys are not in place yet"));
  return impl_->inbound->unprotect_rtcp(packet);
}

// Numbers, splits, protects and queues one payload, and returns how many packets were queued. Each
// reason for returning 0 has its own counter. The checks and the split precede the numbering, so a
// payload dropped there uses up no sequence number.
std::size_t Engine::write_media(const MediaId& mid, const MediaPacket& packet) {
  Impl& m = *impl_;
  auto tr = std::find_if(m.tracks.begin(), m.tracks.end(), [&](const Impl::Track& t) { return t.id == mid; });
  if (!m.may_send()) {
    ++m.counters.not_connected;
    return 0;
  }
  if (tr == m.tracks.end()) {
    ++m.counters.no_stream;
    return 0;
  }
  if (packet.pt != tr->pt) {
    ++m.counters.wrong_pt;
    return 0;
  }
  m.last_now = std::max(m.last_now, packet.now);
  const PlayoutDelay* delay = tr->delay_ext && packet.playout_delay ? &*packet.playout_delay : nullptr;
  // With a 24-byte header and a 16-byte tag, 1240 bytes remain for the payload. Only video is
  // split to fit; audio goes out whole.
  std::size_t room = kMaxProtectedPacket - m.header_size(*tr, delay != nullptr) - m.srtp_tag;
  std::vector<std::vector<std::uint8_t>> pieces;
  std::span<const std::uint8_t> whole = packet.payload;
  if (tr->video) {
    if (whole.empty() || media::h264_type_dropped(whole[0] & 0x1F)) {
      ++m.counters.dropped_nal;
      return 0;
    }
    if (whole.size() > room) {
      pieces = media::h264_split(whole, room);
      if (pieces.empty()) {
        ++m.counters.unsplittable;
        return 0;
      }
      ++m.counters.split;
    }
  }
  auto mapped = tr->numbers.map(packet.seq, packet.timestamp, packet.now.time_since_epoch());
  if (!mapped) {
    ++m.counters.repeated;
    return 0;
  }
  if (mapped->new_run) ++m.counters.runs;
  std::size_t n = pieces.empty() ? 1 : pieces.size();
  // The mapping covers one number, so the further pieces must be claimed as well: three pieces
  // starting at 500 use 500 to 502 and consume 2. Without this the next payload would reuse their
  // numbers.
  if (n > 1) tr->numbers.consume(n - 1);
  std::size_t queued = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::span<const std::uint8_t> body = pieces.empty() ? whole : std::span<const std::uint8_t>(pieces[i]);
    // All pieces share one timestamp, and the marker goes on the last only, since it signals the
    // end of the frame.
    auto sealed = m.rtp_packet(*tr, mapped->seq + i, mapped->ts, packet.marker && i + 1 == n, delay, body);
    // A piece that cannot be protected is neither stored nor counted, and its number stays unused.
    if (!m.outbound->protect_rtp_in_place(sealed)) continue;
    // A full history gives its oldest buffer to the newest copy.
    std::vector<std::uint8_t> keep;
    if (tr->history.size() >= kHistoryPackets) {
      keep = std::move(tr->history.front().bytes);
      tr->history.pop_front();
    }
    keep.assign(sealed.begin(), sealed.end());
    tr->history.push_back(Impl::Sent{mapped->seq + i, packet.now, std::move(keep), 0});
    m.transmit(std::move(sealed));
    ++queued;
    ++tr->stats.packets_sent;
    // Counts the payload only, without header, extensions or tag, as the octet field of a sender
    // report expects.
    tr->stats.octets_sent += body.size();
  }
  tr->last_ts = mapped->ts;
  tr->last_at = packet.now;
  if (!tr->next_report) tr->next_report = packet.now + kReportInterval;
  Impl::prune(*tr, packet.now);
  return queued;
}

std::optional<TrackStats> Engine::track_stats(const MediaId& mid) const {
  for (auto& t : impl_->tracks)
    if (t.id == mid) return t.stats;
  return std::nullopt;
}

const MediaCounters& Engine::media_counters() const { return impl_->counters; }

// Needs an association, which exists only after the handshake. The packets are flushed at once, so
// the next poll_output returns them without waiting for a tick.
Result<void, std::string> Engine::send(std::uint16_t id, bool binary, std::span<const std::uint8_t> bytes) {
  Impl& m = *impl_;
  if (m.failed) return err(*m.failed);
  if (!m.sctp) return err(std::string("the channel is not open"));
  KR_TRY_VOID(m.sctp->send(id, binary, bytes));
  return m.flush_sctp(m.last_now);
}

Engine::ChannelCounters Engine::channel_counters() const {
  return impl_->sctp ? impl_->sctp->counters() : ChannelCounters{};
}

// Only queues what DTLS emits on closing; the caller still has to drain poll_output for it to
// reach the browser. Before the handshake has started there is nothing to close.
void Engine::close() {
  Impl& m = *impl_;
  if (!m.dtls->started()) return;
  m.dtls->close();
  m.flush_dtls(m.last_now);
}

}  // namespace kestrune::rtc
