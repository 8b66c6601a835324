#pragma once
// The engine tests' rig: one engine with the test peer on the other side.

#include <gtest/gtest.h>

#include <chrono>

#include "rtc_test_peer.hpp"

namespace kestrune::rtc::testing {

// One engine with the captured offer accepted, and the test peer on the other side.
struct EngineRig {
  platform::MonoTime now = platform::MonoTime{} + std::chrono::seconds(1000);
  std::unique_ptr<Engine> engine;
  TestPeer peer;
  Drive drive;
  std::string answer;

  explicit EngineRig(const std::string& setup = "actpass", const std::vector<std::uint8_t>* offered_fp = nullptr,
                     bool data = false, std::uint16_t sctp_port = kSctpPort) {
    peer.data = data;
    peer.sctp_port = sctp_port;
    engine = std::move(Engine::create(Config{}, now)).value();
    EXPECT_TRUE(engine->add_local_candidate({Candidate::Type::host, kTestHostAddress, std::nullopt, "udp"}));
    auto offer = Engine::parse_offer(peer.offer(setup, offered_fp));
    EXPECT_TRUE(offer) << (offer ? "" : offer.error());
    auto a = engine->accept_offer(**offer);
    EXPECT_TRUE(a) << (a ? "" : a.error());
    answer = *a;
    peer.read_answer(answer);
    if (setup == "passive") {
      EXPECT_TRUE(peer.dtls->start(DtlsRole::server));
    }
  }

  void check(const RequestShape& shape = RequestShape{}) { check_from(peer.address, shape); }
  void check_from(const Endpoint& from, const RequestShape& shape = RequestShape{}) {
    auto r = engine->handle_input(from, kTestHostAddress, peer.request(shape), now);
    if (!r && !drive.error) drive.error = r.error();
  }
  platform::MonoTime pump() { return testing::pump(*engine, peer, drive, now); }
  // Time passes to `until` with the engine's timer honoured on the way.
  void run_until(platform::MonoTime until) {
    while (now < until && !drive.error) {
      auto next = std::min(pump(), until);
      now = std::max(next, now);
      auto r = engine->handle_timeout(now);
      if (!r) drive.error = r.error();
      if (next >= until) break;
    }
    pump();
  }
  // Checks, then the DTLS handshake, until connected.
  void connect() {
    check();
    pump();
    if (engine->dtls_role() == DtlsRole::server) {
      ASSERT_TRUE(peer.dtls->start(DtlsRole::client));
    }
    for (int i = 0; i < 20 && !drive.connected() && !drive.error; ++i) pump();
  }
};

}  // namespace kestrune::rtc::testing
