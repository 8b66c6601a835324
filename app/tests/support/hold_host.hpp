#pragma once
// A stand-in host at the service client's level for the hold task: payloads
// it sends queue in memory, what the task sends is recorded, and a test
// clock decides when pongs come back. Also the viewer program's input as a
// recorder, XOR parity built as the host builds it, and RTP packets.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/play/hold/lines.hpp"
#include "app/play/hold/link.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::app::play::hold::testing {

namespace wire = core::service::wire;

class FakeHost final : public HostLink {
 public:
  FakeHost() {
    auto [tx, rx] = core::runtime::make_unbounded_channel<Bytes>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // The host side.
  void send(Bytes payload) { (void)tx_.try_send(std::move(payload)); }
  void send(wire::Message msg) { send(wire::Message::encode(std::move(msg))); }
  void close() { tx_.close(); }

  boost::asio::awaitable<SendResult> send_message(wire::Message msg) override {
    if (fail_messages) co_return Err(std::string("gone"));
    messages.push_back(std::move(msg));
    co_return SendResult{};
  }
  boost::asio::awaitable<SendResult> send_data(const wire::DataMsg& msg) override {
    if (fail_data) co_return Err(std::string("data path down"));
    data.push_back(msg);
    co_return SendResult{};
  }
  boost::asio::awaitable<SendResult> ping() override {
    if (fail_ping) co_return Err(std::string("gone"));
    ++pings;
    pings_unanswered.push_back(clock ? clock->now() : core::runtime::MonoTime{});
    co_return SendResult{};
  }
  boost::asio::awaitable<SendResult> request_stream(const wire::StreamReq& req) override {
    if (fail_restream) co_return Err(std::string("gone"));
    restreams.push_back(req);
    co_return SendResult{};
  }
  boost::asio::awaitable<SendResult> bye() override {
    ++byes;
    co_return SendResult{};
  }
  boost::asio::awaitable<std::optional<Bytes>> recv() override { co_return co_await rx_.receive(); }
  std::optional<Bytes> try_recv() override { return rx_.try_receive(); }

  // Answers with a Pong every ping sent at least `delay` ago.
  void answer_pings(std::chrono::nanoseconds delay = {}) {
    const auto now = clock ? clock->now() : core::runtime::MonoTime{};
    while (!pings_unanswered.empty() && now - pings_unanswered.front() >= delay) {
      pings_unanswered.erase(pings_unanswered.begin());
      send(wire::Message{wire::Message::Pong{}});
    }
  }

  // The Stats texts sent, in order.
  std::vector<std::string> stats() const {
    std::vector<std::string> out;
    for (const auto& d : data)
      if (const auto* s = std::get_if<wire::Stats>(&d)) out.push_back(s->value);
    return out;
  }

  // MediaNack lists sent, in order.
  std::vector<std::vector<std::uint16_t>> nacks() const {
    std::vector<std::vector<std::uint16_t>> out;
    for (const auto& d : data)
      if (const auto* n = std::get_if<wire::MediaNack>(&d)) out.push_back(n->value);
    return out;
  }

  std::vector<wire::Message> messages;
  std::vector<wire::DataMsg> data;
  std::vector<wire::StreamReq> restreams;
  core::runtime::Clock* clock = nullptr;
  std::vector<core::runtime::MonoTime> pings_unanswered;
  int pings = 0;
  int byes = 0;
  bool fail_ping = false;
  bool fail_messages = false;
  bool fail_data = false;
  bool fail_restream = false;

 private:
  core::runtime::Sender<Bytes> tx_;
  core::runtime::Receiver<Bytes> rx_;
};

class RecordingInput final : public RendererInput {
 public:
  void write(std::string_view text) override {
    std::scoped_lock lock(mu_);
    writes_.emplace_back(text);
  }
  std::vector<std::string> writes() const {
    std::scoped_lock lock(mu_);
    return writes_;
  }
  std::size_t count_of(std::string_view prefix) const {
    std::scoped_lock lock(mu_);
    std::size_t n = 0;
    for (const auto& w : writes_)
      for (std::size_t at = 0; (at = w.find(prefix, at)) != std::string::npos; at += prefix.size())
        if (at == 0 || w[at - 1] == '\n') ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

inline Bytes rtp(std::uint16_t seq, std::uint32_t ts, std::size_t size = 200) {
  Bytes p(size, 0);
  p[0] = 0x80;
  p[1] = 96;
  store_be(p, 2, seq);
  store_be(p, 4, ts);
  store_be(p, 8, std::uint32_t{0xCAFE});
  for (std::size_t i = 12; i < size; ++i) p[i] = static_cast<std::uint8_t>(seq * 13 + i);
  return p;
}

// A payload of the given kind around the body.
inline Bytes media(std::uint8_t kind, const Bytes& body) {
  Bytes out;
  out.reserve(body.size() + 1);
  out.push_back(kind);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The XOR parity body of consecutive packets starting at `base`.
inline Bytes xor_body(std::uint16_t base, const std::vector<Bytes>& packets) {
  std::size_t longest = 0;
  for (const auto& p : packets) longest = std::max(longest, p.size());
  Bytes body(5 + longest, 0);
  store_be(body, 0, base);
  body[2] = static_cast<std::uint8_t>(packets.size());
  std::uint16_t len = 0;
  for (const auto& p : packets) {
    len ^= static_cast<std::uint16_t>(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) body[5 + i] ^= p[i];
  }
  store_be(body, 3, len);
  return body;
}

}  // namespace kestrune::app::play::hold::testing
