#pragma once
// The tests' own browser stand-in: OpenSSL DTLS (through the engine's own
// datagram BIO), libsrtp2 and a small STUN client, all over memory.

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune-rtc/dtls.hpp"
#include "kestrune-rtc/engine.hpp"
#include "kestrune-rtc/sctp.hpp"
#include "kestrune-rtc/sdp.hpp"
#include "kestrune-rtc/stun.hpp"

namespace kestrune::rtc::testing {

inline std::string read_chromium_offer() {
  std::ifstream in(std::string(kestrune_build::source_dir()) + "/kestrune-rtc/tests/fixtures/chromium_offer.sdp",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RequestShape {
  bool use_candidate = true;
  bool username = true;
  bool integrity = true;
  bool controlled = false;  // ICE-CONTROLLED in place of ICE-CONTROLLING
  std::string username_text;  // in place of the right one
  std::string key;            // in place of the engine's password
};

struct TestPeer {
  std::unique_ptr<Dtls> dtls = std::move(Dtls::create()).value();
  Endpoint address = endpoint(127, 0, 0, 2, 40000);
  std::string ufrag = "peerufrg";
  std::string pwd = "peerpasswordpeerpassword";
  std::string engine_ufrag, engine_pwd;
  std::optional<std::string> error;  // the peer's own DTLS failure
  std::vector<std::vector<std::uint8_t>> stun_replies;
  std::uint32_t tx_counter = 0;
  // With `data`, the offer has a data channel section and the peer an SCTP
  // association of its own (a second address token in this process's stack)
  // once its DTLS is done.
  bool data = false;
  std::uint16_t sctp_port = kSctpPort;  // the peer's own, in its offer
  std::unique_ptr<Sctp> sctp;
  std::vector<Event> channel_events;

  // The captured offer with this peer's credentials, fingerprint and DTLS role.
  std::string offer(const std::string& setup = "actpass", const std::vector<std::uint8_t>* fingerprint = nullptr) const {
    std::string fp = sdp::fingerprint_text(fingerprint ? *fingerprint : dtls->fingerprint());
    std::istringstream in(read_chromium_offer());
    std::string out;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.starts_with("a=ice-ufrag:")) l = "a=ice-ufrag:" + ufrag;
      else if (l.starts_with("a=ice-pwd:")) l = "a=ice-pwd:" + pwd;
      else if (l.starts_with("a=fingerprint:")) l = "a=fingerprint:sha-256 " + fp;
      else if (l.starts_with("a=setup:")) l = "a=setup:" + setup;
      else if (data && l.starts_with("a=group:BUNDLE")) l += " 2";
      out += l + "\r\n";
    }
    if (data)
      out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:" + ufrag +
             "\r\na=ice-pwd:" + pwd + "\r\na=fingerprint:sha-256 " + fp + "\r\na=setup:" + setup +
             "\r\na=mid:2\r\na=sctp-port:" + std::to_string(sctp_port) + "\r\na=max-message-size:262144\r\n";
    return out;
  }

  void read_answer(const std::string& answer) {
    std::istringstream in(answer);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.starts_with("a=ice-ufrag:")) engine_ufrag = l.substr(12);
      if (l.starts_with("a=ice-pwd:")) engine_pwd = l.substr(10);
      if (l.starts_with("a=fingerprint:sha-256 ")) dtls->set_remote_fingerprint(*sdp::parse_fingerprint(l.substr(22)));
    }
  }


  std::vector<std::uint8_t> request(const RequestShape& shape = RequestShape{}) {
    std::array<std::uint8_t, 12> tx{};
    ++tx_counter;
    std::memcpy(tx.data(), &tx_counter, sizeof tx_counter);
    stun::Writer w(stun::kBindingRequest, tx);
    if (shape.username)
      w.add_text(stun::kUsername, shape.username_text.empty() ? engine_ufrag + ":" + ufrag : shape.username_text);
    w.add_u32(stun::kPriority, 1853824767);
    w.add_u64(shape.controlled ? stun::kIceControlled : stun::kIceControlling, 0x1122334455667788ull);
    if (shape.use_candidate) w.add(stun::kUseCandidate, {});
    if (shape.integrity) w.add_integrity(shape.key.empty() ? engine_pwd : shape.key);
    return w.finish_with_fingerprint();
  }
};

// Events and errors the engine gave while a test drove it.
struct Drive {
  std::vector<Event> events;
  std::optional<std::string> error;
  std::vector<Transmit> sent;  // everything the engine sent, in order
  bool keep_sent = true;       // off where only the throughput counts
  // Where set, the time spent inside the engine's own calls adds up here (the benchmark's split).
  std::chrono::nanoseconds* engine_time = nullptr;
  bool drop_to_peer = false;   // DTLS from the engine is lost
  int drop_next_to_peer = 0;   // the next n DTLS datagrams from the engine are lost
  // Once connected, DTLS datagrams both ways are lost at this rate, and as
  // many again are held back behind the next one (seeded).
  double loss = 0;
  std::mt19937 impair_rng{20261220};
  std::optional<std::vector<std::uint8_t>> held_to_peer, held_to_engine;
  std::size_t lost = 0, held_back = 0;
  // Whether a datagram goes on now; a held one may come out after it.
  bool impaired(std::vector<std::uint8_t>& bytes, std::optional<std::vector<std::uint8_t>>& held,
                std::vector<std::vector<std::uint8_t>>& deliver) {
    std::uniform_real_distribution<double> u(0, 1);
    if (loss > 0 && connected()) {
      double r = u(impair_rng);
      if (r < loss) {
        ++lost;
        return false;
      }
      if (r < 2 * loss && !held) {
        ++held_back;
        held = std::move(bytes);
        return false;
      }
    }
    deliver.push_back(std::move(bytes));
    if (held) {
      deliver.push_back(std::move(*held));
      held.reset();
    }
    return true;
  }
  bool connected() const {
    for (auto& e : events)
      if (std::holds_alternative<Connected>(e)) return true;
    return false;
  }
  std::vector<IceConnectionState> ice_states() const {
    std::vector<IceConnectionState> out;
    for (auto& e : events)
      if (auto* s = std::get_if<IceStateChanged>(&e)) out.push_back(s->state);
    return out;
  }
};

inline const Endpoint kTestHostAddress = endpoint(127, 0, 0, 1, 5000);

// The peer's SCTP: made once its DTLS is done, fed the records it received,
// its packets written as records and its events kept.
inline void peer_sctp_turn(Engine& engine, TestPeer& peer) {
  if (!peer.data) return;
  if (!peer.sctp && peer.dtls->done()) {
    auto s = Sctp::create(engine.dtls_role() == DtlsRole::server, peer.sctp_port, kSctpPort);
    if (!s) {
      peer.error = s.error();
      return;
    }
    peer.sctp = std::move(s).value();
  }
  if (!peer.sctp) return;
  auto& app = peer.dtls->application_in();
  while (!app.empty()) {
    peer.sctp->input(app.front());
    app.pop_front();
  }
  std::deque<std::vector<std::uint8_t>> packets;
  peer.sctp->take_packets(packets);
  for (auto& p : packets) (void)peer.dtls->write(p);
  peer.sctp->recycle(packets);
  auto& ev = peer.sctp->events();
  while (!ev.empty()) {
    peer.channel_events.push_back(std::move(ev.front()));
    ev.pop_front();
  }
}

// Moves datagrams both ways until neither side has more; returns the engine's next timeout.
inline platform::MonoTime pump(Engine& engine, TestPeer& peer, Drive& d, platform::MonoTime now) {
  for (int round = 0; round < 100; ++round) {
    bool moved = false;
    for (;;) {
      auto t0 = d.engine_time ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      Output o = engine.poll_output();
      if (d.engine_time) *d.engine_time += std::chrono::steady_clock::now() - t0;
      if (auto* t = std::get_if<Timeout>(&o)) {
        if (!moved) {
          // Nothing more from the engine: hand over what the peer has.
          peer_sctp_turn(engine, peer);
          auto& box = peer.dtls->outbox();
          if (box.empty()) return t->instant;
          while (!box.empty()) {
            auto bytes = std::move(box.front());
            box.pop_front();
            std::vector<std::vector<std::uint8_t>> deliver;
            d.impaired(bytes, d.held_to_engine, deliver);
            for (auto& b : deliver) {
              auto t1 = d.engine_time ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
              auto r = engine.handle_input(peer.address, kTestHostAddress, b, now);
              if (d.engine_time) *d.engine_time += std::chrono::steady_clock::now() - t1;
              if (!r && !d.error) d.error = r.error();
            }
          }
        }
        break;
      }
      moved = true;
      if (auto* e = std::get_if<Event>(&o)) {
        d.events.push_back(*e);
        continue;
      }
      auto& t = std::get<Transmit>(o);
      if (d.keep_sent) d.sent.push_back(t);
      if (t.destination != peer.address) continue;
      if (stun::looks_like_stun(t.bytes)) {
        peer.stun_replies.push_back(t.bytes);
      } else if (t.bytes[0] >= 128) {
        // SRTP and SRTCP stay in `sent` for the test to read.
      } else if (!d.drop_to_peer && d.drop_next_to_peer == 0) {
        std::vector<std::vector<std::uint8_t>> deliver;
        d.impaired(t.bytes, d.held_to_peer, deliver);
        for (auto& b : deliver) {
          auto r = peer.dtls->receive(b);
          if (!r && !peer.error) peer.error = r.error();
        }
        peer_sctp_turn(engine, peer);
      } else if (d.drop_next_to_peer > 0) {
        --d.drop_next_to_peer;
      }
    }
  }
  return now;
}

}  // namespace kestrune::rtc::testing
