// Tunnel throughput: bytes from a local TCP source through the carrier, the
// tunnel socket (TLS websocket on 127.0.0.1) and the account stand-in's
// visitor port, 5 s per figure. Yardsticks in the same run: the same kind of
// websocket connection sending 16 KiB binary messages with no multiplexer,
// and raw loopback TCP. Yardstick and subjects take turns for three rounds. Targets: one stream at least 70 % of the raw
// websocket; 256 streams together at least 80 % of one stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/api/client.hpp"
#include "app/account/request.hpp"
#include "app/account/link.hpp"
#include "app/account/tunnels/carry.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/netwatch/netwatch.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/lane.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "tools/account_standin/account_standin.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
namespace api = app::account::api;
namespace tunnels = app::account::tunnels;
namespace standin = tools::account_standin;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = 5s;
constexpr int kRounds = 3;
constexpr std::size_t kMessage = 16 * 1024;
constexpr const char* kTunnelId = "00112233-4455-6677-8899-aabbccddeeff";
constexpr std::array<std::uint8_t, 16> kTunnelBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

template <class T>
T run_task_on(const core::runtime::Executor& ex, core::runtime::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto f = done->get_future();
  boost::asio::co_spawn(
      ex,
      [done, t = std::move(task)]() mutable -> core::runtime::Task<void> { done->set_value(co_await std::move(t)); },
      boost::asio::detached);
  return f.get();
}

template <class T>
T run_task(core::runtime::Runtime& rt, core::runtime::Task<T> task) {
  return run_task_on(core::runtime::executor(rt), std::move(task));
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A source that writes to every accepted connection until it fails.
class Source {
 public:
  Source() {
    fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        writers_.emplace_back([c] {
          std::vector<char> buf(64 * 1024, 'x');
          while (::send(c, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
          }
          ::close(c);
        });
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& w : writers_) w.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> writers_;
};

// Reads from `streams` connections to `port` for kRun; MB/s in total.
double read_rate(std::uint16_t port, int streams) {
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(connect_loopback(port));
  std::this_thread::sleep_for(200ms);  // every stream opened and flowing
  const auto t0 = Clock::now();
  for (int fd : fds) {
    readers.emplace_back([fd, &total, &stop] {
      timeval tv{0, 200'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<char> buf(64 * 1024);
      while (!stop.load()) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) return;
        if (n > 0) total += static_cast<std::uint64_t>(n);
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  const std::uint64_t bytes = total.load();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& r : readers) r.join();
  for (int fd : fds) ::close(fd);
  return static_cast<double>(bytes) / secs / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void ratio(const char* what, double ours, double theirs, double target) {
  const double r = theirs > 0 ? ours / theirs : 0;
  std::printf("ratio: %s: %.2f (target %.2f) %s\n", what, r, target, r >= target ? "met" : "NOT met");
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tunnel_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  standin::Options options;
  options.pki_dir = dir / "pki";
  auto made = standin::AccountStandin::create(std::move(options));
  if (!made.ok()) {
    std::fprintf(stderr, "stand-in: %s\n", made.error().c_str());
    return 1;
  }
  auto stand = std::move(made).value();
  stand->start();

  const std::map<std::string, std::string> vars{{"KESTRUNE_HOME", (dir / "home").string()},
                                                {"KESTRUNE_PORTMAP", "0"},
                                                {std::string(api::kAccountCaFileEnv), stand->ca_path().string()}};
  core::fs::EnvLookup env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  core::runtime::Runtime rt{4, 1};
  app::state::StateManager states;
  states.manage(app::state::AppState::create(env));
  states.manage(std::make_shared<api::ClientSlot>(env));
  app::account::manage(states, env);
  // A network that never changes: nothing measures routes during the run.
  auto watcher = std::make_unique<app::netwatch::Watcher>([] { return platform::IpAddress::v4(192, 0, 2, 1); });
  watcher->measure_once();
  auto carry = std::make_shared<tunnels::CarrySettings>();
  carry->watcher = watcher.get();
  carry->runtime = &rt;
  states.manage(carry);
  app::shell::AppHandle app;
  app.states = &states;
  app.env = env;

  core::json::Value body = core::json::Value::object();
  body.set("email", "bench@x.test");
  body.set("password", "pass-1");
  auto signed_up = run_task(rt, api::call(app::account::client_slot(app), "POST", stand->base_url(), "/v1/auth/signup",
                                          std::nullopt, body));
  const core::json::Value* t = signed_up.ok() ? signed_up.value().find("token") : nullptr;
  if (!t || !t->is_string()) {
    std::fprintf(stderr, "no account at the stand-in\n");
    return 1;
  }
  const std::string token = *t->if_string();
  app::account::state(app).with([&](app::account::Account::Fields& f) {
    f.file.server = stand->base_url();
    f.file.token = token;
    f.file.guest = false;
    f.file.user = core::config::User{"u", "bench@x.test", std::nullopt, true};
  });

  // Raw loopback TCP.
  Source source;
  const double tcp = read_rate(source.port(), 1);
  std::printf("raw loopback TCP: %.1f MB/s\n", tcp);

  // The websocket alone: 16 KiB binary messages for 5 s, on a socket opened
  // on the runtime's lane as the carrier opens its own. It opens first and
  // stays open, so the stand-in's visitors go to the carrier's newer socket.
  auto opened = run_task_on(core::runtime::lane_executor(rt),
                            app::account::link::open_socket(app, stand->base_url(), token, std::string(tunnels::kTunnelPath)));
  if (!opened.ok()) {
    std::fprintf(stderr, "websocket: %s\n", opened.error().text.c_str());
    return 1;
  }
  const std::shared_ptr<api::WebSocket> ws = opened.value();
  auto raw_round = [&] {
    // On the socket's own strand: a coroutine resumes on the executor it was spawned on.
    return run_task_on(ws->executor(), [](std::shared_ptr<api::WebSocket> ws) -> core::runtime::Task<double> {
      const Bytes message(kMessage, 'y');
      // Flowing for 200 ms before the count starts, as the streams are.
      const auto warm = Clock::now();
      while (Clock::now() - warm < 200ms)
        if (co_await ws->write_binary(ByteView(message))) co_return 0.0;
      std::uint64_t bytes = 0;
      const auto t0 = Clock::now();
      while (Clock::now() - t0 < kRun) {
        if (co_await ws->write_binary(ByteView(message))) break;
        bytes += kMessage;
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      co_return static_cast<double>(bytes) / secs / 1e6;
    }(ws));
  };

  // The carrier: a source target, the socket task, visitors at the stand-in's port.
  tunnels::add_local(app, kTunnelId, tunnels::Target{"127.0.0.1", source.port(), false}, "");
  tunnels::start_socket(app);
  if (!stand->wait_until([&] { return stand->open_tunnels() == 2; }, 10000ms)) {
    std::fprintf(stderr, "no tunnel socket\n");
    return 1;
  }
  const auto visitor_port = stand->open_visitor_port(kTunnelBytes);
  if (!visitor_port) return 1;

  // Rounds of yardstick and subjects in turn, each figure the median of its
  // rounds: the machine's drift from one 5 s figure to the next falls on both
  // sides of a ratio alike.
  std::vector<double> raw_ws, one, many;
  for (int round = 0; round < kRounds; ++round) {
    raw_ws.push_back(raw_round());
    one.push_back(read_rate(*visitor_port, 1));
    std::this_thread::sleep_for(300ms);  // the last round's streams are gone
    many.push_back(read_rate(*visitor_port, 256));
    std::this_thread::sleep_for(300ms);
    std::printf("round %d: raw websocket, 16 KiB binary messages %.1f MB/s; one tunnel stream %.1f MB/s; "
                "256 tunnel streams together %.1f MB/s\n",
                round + 1, raw_ws.back(), one.back(), many.back());
  }
  (void)run_task_on(ws->executor(), [](std::shared_ptr<api::WebSocket> ws) -> core::runtime::Task<int> {
    ws->close();
    co_return 0;
  }(ws));
  std::printf("raw websocket, 16 KiB binary messages: %.1f MB/s (median of %d)\n", median(raw_ws), kRounds);
  std::printf("one tunnel stream: %.1f MB/s (median of %d)\n", median(one), kRounds);
  std::printf("256 tunnel streams together: %.1f MB/s (median of %d)\n", median(many), kRounds);

  ratio("one tunnel stream vs the raw websocket", median(one), median(raw_ws), 0.70);
  ratio("256 streams together vs one stream", median(many), median(one), 0.80);
  std::printf("raw loopback TCP for scale: %.1f MB/s\n", tcp);

  tunnels::stop_socket(app);
  stand->stop();
  rt.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
