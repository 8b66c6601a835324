// kestrune-rtc-lab: one UDP socket on 127.0.0.1 and one Engine, driven as the
// host drives it (receive, timer, drain). Signalling is one JSON line each way
// on standard input and output: {"offer": ...} in, {"answer": ...} out; then
// every event as a JSON line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "kestrune-rtc/engine.hpp"

using namespace kestrune;
using json = nlohmann::json;

namespace {

platform::MonoTime lab_now() { return platform::MonoClock::now(); }

// KESTRUNE_RTC_LAB_CORPUS=<dir>: the offer and the browser's first checks are
// kept there as seeds for the fuzz targets.
void keep_seed(const std::string& name, const void* data, std::size_t size) {
  const char* dir = std::getenv("KESTRUNE_RTC_LAB_CORPUS");
  if (!dir) return;
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void say(const json& j) {
  std::cout << j.dump() << std::endl;
}

const char* state_text(rtc::IceConnectionState s) {
  switch (s) {
    case rtc::IceConnectionState::New: return "new";
    case rtc::IceConnectionState::Checking: return "checking";
    case rtc::IceConnectionState::Connected: return "connected";
    case rtc::IceConnectionState::Completed: return "completed";
    case rtc::IceConnectionState::Disconnected: return "disconnected";
  }
  return "?";
}

}  // namespace

int main() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say({{"event", "error"}, {"text", "cannot bind a UDP socket on 127.0.0.1"}});
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  rtc::Endpoint local{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};

  auto created = rtc::Engine::create(rtc::Config{}, lab_now());
  if (!created) {
    say({{"event", "error"}, {"text", created.error()}});
    return 1;
  }
  auto engine = std::move(created).value();
  if (auto r = engine->add_local_candidate({rtc::Candidate::Type::host, local, std::nullopt, "udp"}); !r) {
    say({{"event", "error"}, {"text", r.error()}});
    return 1;
  }

  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  auto start = lab_now();
  auto ms = [&](platform::MonoTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count(); };
  json in = json::parse(line, nullptr, false);
  if (!in.is_object() || !in.contains("offer") || !in["offer"].is_string()) {
    say({{"event", "error"}, {"text", "the first line is not {\"offer\": <text>}"}});
    return 1;
  }
  std::string offer_text = in["offer"].get<std::string>();
  keep_seed("offer.sdp", offer_text.data(), offer_text.size());
  auto offer = rtc::Engine::parse_offer(offer_text);
  if (!offer) {
    say({{"event", "error"}, {"text", offer.error()}});
    return 1;
  }
  auto answer = engine->accept_offer(**offer);
  if (!answer) {
    say({{"event", "error"}, {"text", answer.error()}});
    return 1;
  }
  say({{"answer", *answer}, {"port", local.port}});

  platform::MonoTime last_check{};
  rtc::Endpoint last_source;
  int seeds = 0;
  platform::MonoTime deadline = lab_now();
  for (;;) {
    // Drain.
    for (;;) {
      rtc::Output o = engine->poll_output();
      if (auto* t = std::get_if<rtc::Timeout>(&o)) {
        deadline = t->instant;
        break;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&o)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(t->destination.ip);
        to.sin_port = htons(t->destination.port);
        sendto(fd, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        continue;
      }
      auto& e = std::get<rtc::Event>(o);
      if (std::holds_alternative<rtc::Connected>(e)) {
        say({{"event", "connected"}, {"ms", ms(lab_now())}, {"peer", last_source.text()}});
      } else if (auto* s = std::get_if<rtc::IceStateChanged>(&e)) {
        json j = {{"event", "ice"}, {"state", state_text(s->state)}, {"ms", ms(lab_now())}};
        if (s->state == rtc::IceConnectionState::Disconnected)
          j["since_last_check_ms"] =
              std::chrono::duration_cast<std::chrono::milliseconds>(lab_now() - last_check).count();
        say(j);
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - lab_now()).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::max<long long>(0, wait) + 1));
    auto now = lab_now();
    kestrune::Result<void, std::string> r = kestrune::Unit{};
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (got > 0) {
        rtc::Endpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        std::span<const std::uint8_t> bytes(buf, static_cast<std::size_t>(got));
        if (engine->accepts(source, local, bytes)) {
          if (bytes[0] <= 3) {
            last_check = now, last_source = source;
            if (seeds < 3) keep_seed("check" + std::to_string(seeds++) + ".stun", bytes.data(), bytes.size());
          }
          r = engine->handle_input(source, local, bytes, now);
        }
      }
    } else if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      if (!std::getline(std::cin, line)) return 0;  // the script is done with us
      continue;
    } else {
      r = engine->handle_timeout(now);
    }
    if (!r) {
      say({{"event", "error"}, {"text", r.error()}, {"ms", ms(now)}});
      return 0;
    }
  }
}
