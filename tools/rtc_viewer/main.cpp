// kestrune-rtc-viewer: what a browser's page needs of a viewer to watch a
// host directly, for the end-to-end test. It holds one session to the host
// (signed in with a password), starts a stream with media over the session,
// keeps the session alive, and relays the browser's signalling, one JSON
// line each way:
//
//   in  {"offer": sdp, "stun": ["stun:..."]}  -> RtcOffer to the host
//   out {"answer": sdp, "error": text}         for each RtcAnswer
//   out {"session_media": n}                   every second: media datagrams over the session in it
//   in  {"input_key": code, "down": bool}     -> out {"json": text}, the session message of that key
//
// Progress and failures go to standard error; the exit status is 1 when the
// session could not be made or was lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/account/account.hpp"
#include "app/account/api/client.hpp"
#include "app/account/request.hpp"
#include "app/auth/authenticate.hpp"
#include "app/play/codec_plan.hpp"
#include "app/play/hold/media.hpp"
#include "app/play/stream_request.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/connect_target.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/client.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "platform/random.hpp"

namespace {

using namespace kestrune;
namespace wire = core::service::wire;
namespace runtime = core::runtime;
using namespace std::chrono_literals;

constexpr const char* kUsage = "usage: kestrune-rtc-viewer --host ADDRESS:PORT --password PASSWORD";
// Well inside the host's 6 s of silence.
constexpr auto kPingEvery = 2s;
constexpr auto kAuthLimit = 20s;
constexpr auto kCapsLimit = 5s;

std::mutex out_mu;
void say(const core::json::Value& line) {
  std::scoped_lock l(out_mu);
  std::cout << line.to_text() << std::endl;
}
void note(const std::string& text) {
  std::scoped_lock l(out_mu);
  std::cerr << "rtc viewer: " << text << std::endl;
}

// What the standard input asks for, in order.
struct StdinLine {
  std::optional<wire::Message> send;
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One input line to what it stands for; none (with a note) for anything else.
std::optional<wire::Message> rtc_viewer_read_line(const std::string& line) {
  auto parsed = core::json::Value::parse(line);
  if (!parsed.ok() || !parsed.value().is_object()) {
    note("not a JSON object: ignored");
    return std::nullopt;
  }
  const auto& v = parsed.value();
  if (const auto* sdp = v.find("offer"); sdp && sdp->is_string()) {
    wire::RtcOffer offer;
    offer.sdp = *sdp->if_string();
    if (const auto* stun = v.find("stun"); stun && stun->is_array()) {
      for (const auto& s : *stun->if_array()) {
        if (s.is_string()) offer.stun.push_back(*s.if_string());
      }
    }
    return wire::Message{wire::Message::Data{wire::DataMsg{std::move(offer)}}};
  }
  if (const auto* code = v.find("input_key"); code && code->as_u64()) {
    const auto* down = v.find("down");
    wire::Message key{wire::Message::Input{wire::InputEvent{
        wire::Key{static_cast<std::uint32_t>(*code->as_u64()), down && down->if_bool() && *down->if_bool()}}}};
    core::json::Value::Object o;
    o.push_back({"json", core::json::Value(text_of(wire::Message::encode(key)))});
    say(core::json::Value(std::move(o)));
    return std::nullopt;
  }
  note("an input line of an unknown kind: ignored");
  return std::nullopt;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts media and answers each RtcAnswer until the session ends.
runtime::Task<void> rtc_viewer_receive(std::shared_ptr<core::service::ServiceClient> client,
                                       std::shared_ptr<std::atomic<std::uint64_t>> media,
                                       std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    auto payload = co_await client->recv();
    if (!payload) break;
    if (app::play::hold::is_media(*payload)) {
      media->fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto msg = wire::Message::decode(*payload);
    if (!msg.ok()) continue;
    if (std::holds_alternative<wire::Message::Bye>(msg.value().value)) {
      note("the host said goodbye");
      break;
    }
    const auto* data = std::get_if<wire::Message::Data>(&msg.value().value);
    if (!data) continue;
    if (const auto* answer = std::get_if<wire::RtcAnswer>(&data->msg)) {
      core::json::Value::Object o;
      o.push_back({"answer", core::json::Value(answer->sdp)});
      o.push_back({"error", core::json::Value(answer->error)});
      say(core::json::Value(std::move(o)));
    }
  }
  ended->store(true);
}

// Connects, signs in, starts the stream, then sends what the input asks for,
// pings, and reports the media count every second until the session ends.
runtime::Task<int> rtc_viewer_run(app::shell::AppHandle app, std::shared_ptr<core::connection::Node> node,
                                  std::string host, std::string password, runtime::Receiver<StdinLine> lines) {
  auto& clock = runtime::system_clock();
  auto connecting = app::viewer::connect_to_target(host, std::string(), nullptr, app, node,
                                                   core::config::NetworkMode::Auto);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    note("could not reach the host: " + connected.error());
    co_return 1;
  }
  auto session = std::make_shared<core::connection::Session>(std::move(connected.value().session));
  auto client = std::make_shared<core::service::ServiceClient>(session, &clock);

  auto authenticating = app::auth::authenticate_client(*session, password);
  auto outcome = co_await runtime::with_timeout(clock, kAuthLimit, std::move(authenticating));
  if (!outcome) {
    note("the host did not finish the sign-in in time");
    co_return 1;
  }
  if (!outcome->ok()) {
    note("the sign-in failed: " + outcome->error());
    co_return 1;
  }
  if (outcome->value() != app::auth::ClientAuthOutcome::Accepted) {
    note(outcome->value() == app::auth::ClientAuthOutcome::PasswordNeeded ? "the host refused the password"
                                                                           : "the host refused the viewer");
    co_return 1;
  }

  // The stream as a play session asks for it, its media inside the session.
  wire::StreamCaps caps;
  {
    auto asking = client->query_caps();
    auto answer = co_await runtime::with_timeout(clock, kCapsLimit, std::move(asking));
    if (answer && answer->ok()) caps = std::move(*answer).value();
  }
  app::play::StreamRequestInputs inputs;
  inputs.target = host;
  inputs.video_port = 9;
  inputs.audio_port = 9;
  inputs.lan = true;
  inputs.mos = true;
  inputs.caps = caps;
  inputs.plan = app::play::codec_plan::plan("h264", true, false, {}, caps);
  const auto request = app::play::build_stream_request(inputs, app.env);
  {
    auto starting = client->request_stream(request.req);
    auto started = co_await std::move(starting);
    if (!started) {
      note("the stream request failed");
      co_return 1;
    }
  }
  note("streaming from " + connected.value().display);

  auto media = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(rtc_viewer_receive(client, media, ended), "rtc viewer receive");

  auto next_tick = clock.now() + 1s;
  auto next_ping = clock.now() + kPingEvery;
  std::uint64_t reported = 0;
  bool input_open = true;
  while (!ended->load()) {
    const auto due = std::min(next_tick, next_ping);
    if (input_open) {
      auto line = co_await runtime::with_deadline(clock, due, lines.receive());
      if (line && !*line) input_open = false;
      if (line && *line && (*line)->send) {
        auto sending = core::service::send_message(*session, std::move(*(*line)->send));
        auto sent = co_await std::move(sending);
        if (!sent) break;
      }
    } else {
      co_await clock.sleep_until(due);
    }
    const auto now = clock.now();
    if (now >= next_ping) {
      auto pinging = client->ping();
      if (!(co_await std::move(pinging))) break;
      next_ping = now + kPingEvery;
    }
    if (now >= next_tick) {
      const std::uint64_t total = media->load(std::memory_order_relaxed);
      core::json::Value::Object o;
      o.push_back({"session_media", core::json::Value(total - reported)});
      say(core::json::Value(std::move(o)));
      reported = total;
      next_tick += 1s;
      if (next_tick < now) next_tick = now + 1s;
    }
  }
  note("the session ended");
  auto bye = client->bye();
  (void)co_await std::move(bye);
  co_return 1;
}

#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  std::string password;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--host") {
      host = argv[i + 1];
    } else if (k == "--password") {
      password = argv[i + 1];
    } else {
      std::cerr << "kestrune-rtc-viewer: unknown option " << k << "\n" << kUsage << "\n";
      return 2;
    }
  }
  if (argc % 2 == 0 || host.empty()) {
    std::cerr << kUsage << "\n";
    return 2;
  }

  core::connection::NodeIdentity id{};
  {
    core::crypto::X25519Key secret;
    platform::os_random().fill(secret);
    const auto pub = core::crypto::x25519_public(secret);
    std::copy(secret.begin(), secret.end(), id.begin());
    std::copy(pub.begin(), pub.end(), id.begin() + 32);
  }
  // No relay is used: an address is reached directly; the relay address is never sent to.
  auto bound = core::connection::Node::bind("rtc-viewer", {}, core::connection::SocketAddress::loopback_v4(0),
                                            core::connection::SocketAddress::loopback_v4(9), id,
                                            core::connection::NetworkMode::Auto);
  if (!bound) {
    std::cerr << "kestrune-rtc-viewer: no socket: " << bound.error().message() << "\n";
    return 1;
  }

  app::state::StateManager states;
  states.manage(app::state::AppState::create());
  states.manage(std::make_shared<app::account::api::ClientSlot>());
  app::account::manage(states);
  app::shell::AppHandle app;
  app.states = &states;

  auto [tx, rx] = runtime::make_channel<StdinLine>(64);
  auto done = boost::asio::co_spawn(
      runtime::executor(), rtc_viewer_run(app, bound.value(), host, password, std::move(rx)), boost::asio::use_future);
  // Standard input is read on a thread of its own; its end closes the queue.
  std::thread reader([tx = std::move(tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (!tx.send_blocking(StdinLine{rtc_viewer_read_line(line)})) break;
    }
    tx = {};
  });
  const int status = done.get();
  reader.detach();  // it may sit in a read that never ends; the process ends now
  std::cout.flush();
  std::_Exit(status);
}
