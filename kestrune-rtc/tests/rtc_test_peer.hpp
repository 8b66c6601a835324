#pragma once
// The tests' own browser stand-in: OpenSSL DTLS (through the engine's own
// datagram BIO), libsrtp2 and a small STUN client, all over memory.

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune-rtc/dtls.hpp"
#include "kestrune-rtc/engine.hpp"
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
      out += l + "\r\n";
    }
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
  bool drop_to_peer = false;   // DTLS from the engine is lost
  int drop_next_to_peer = 0;   // the next n DTLS datagrams from the engine are lost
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

// Moves datagrams both ways until neither side has more; returns the engine's next timeout.
inline platform::MonoTime pump(Engine& engine, TestPeer& peer, Drive& d, platform::MonoTime now) {
  for (int round = 0; round < 100; ++round) {
    bool moved = false;
    for (;;) {
      Output o = engine.poll_output();
      if (auto* t = std::get_if<Timeout>(&o)) {
        if (!moved) {
          // Nothing more from the engine: hand over what the peer has.
          auto& box = peer.dtls->outbox();
          if (box.empty()) return t->instant;
          while (!box.empty()) {
            auto bytes = std::move(box.front());
            box.pop_front();
            auto r = engine.handle_input(peer.address, kTestHostAddress, bytes, now);
            if (!r && !d.error) d.error = r.error();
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
      d.sent.push_back(t);
      if (t.destination != peer.address) continue;
      if (stun::looks_like_stun(t.bytes)) {
        peer.stun_replies.push_back(t.bytes);
      } else if (t.bytes[0] >= 128) {
        // SRTP and SRTCP stay in `sent` for the test to read.
      } else if (!d.drop_to_peer && d.drop_next_to_peer == 0) {
        auto r = peer.dtls->receive(t.bytes);
        if (!r && !peer.error) peer.error = r.error();
      } else if (d.drop_next_to_peer > 0) {
        --d.drop_next_to_peer;
      }
    }
  }
  return now;
}

}  // namespace kestrune::rtc::testing
