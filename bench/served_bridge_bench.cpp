// The served mode's bridge: the round trip of a synchronous command over the
// served WebSocket (socket, hop to the main loop, bridge, dispatcher, answer)
// side by side with a bare echo of the same message on the same server code
// and runtime (the yardstick: socket only). Alternating blocks in one run,
// p50 and p99 of each; target: the command's p50 at most 1.5x the echo's.
// Then the page's layout command native_view_rect (the view rectangle told
// to a viewer program, sent on every layout change) beside the no-op
// synchronous kbd_capture_area, both through the application's own command
// table on one served connection; target: at most twice the no-op's time.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/commands/shell_commands.hpp"
#include "app/play/play_session.hpp"
#include "app/served/server.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/served/access.hpp"
#include "app/shell/capability.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-core/json/value.hpp"

namespace {

using namespace kestrune;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 20;
constexpr int kPerBlock = 500;
constexpr int kWarmUp = 200;
constexpr const char* kEcho = "echo";
constexpr const char* kCommand = "sync command";
constexpr const char* kViewRect = "native_view_rect";
constexpr const char* kNoOp = "kbd_capture_area";

// A dispatcher with nothing in it but a synchronous answer.
app::shell::Dispatcher answer_true() {
  return [](const app::shell::Call&, const app::shell::Reply& reply) { reply(core::json::Value(true)); };
}

class Client {
 public:
  Client(std::uint16_t port, const std::string& token) : ws_(io_) {
    net::ip::tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/__shell/ipc?token=" + token + "&label=main");
    ws_.text(true);
  }
  // One message out, one back.
  Clock::duration round_trip(const std::string& message) {
    auto t0 = Clock::now();
    ws_.write(net::buffer(message));
    buffer_.clear();
    ws_.read(buffer_);
    return Clock::now() - t0;
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

double percentile_ns(std::vector<Clock::duration> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(v[i]).count());
}

}  // namespace

int main() {
  app::served::ServedShell loop(nullptr);
  app::shell::Bridge bridge(loop, app::shell::command_authority(), "bench");
  bridge.set_dispatcher(answer_true());
  app::served::ServedShell echo_loop(nullptr);
  app::shell::Bridge echo_bridge(echo_loop, app::shell::command_authority(), "bench");

  static const app::shell::EmbeddedFile kNoFiles[1] = {};
  app::shell::AssetTable table{std::span<const app::shell::EmbeddedFile>(kNoFiles, 0), {}, {}};
  auto options = [&](bool echo) {
    app::served::ServerOptions o;
    o.token = app::served::new_token();
    o.assets = &table;
    o.echo = echo;
    return o;
  };
  auto command_server = app::served::Server::start(options(false), loop, bridge);
  auto echo_server = app::served::Server::start(options(true), echo_loop, echo_bridge);
  if (!command_server || !echo_server) {
    std::fprintf(stderr, "cannot start the servers\n");
    return 1;
  }
  std::jthread main_loop([&] { (void)loop.run(); });

  Client command((*command_server)->port(), (*command_server)->token());
  Client echo((*echo_server)->port(), (*echo_server)->token());
  const std::string message = R"({"kind":"invoke","id":1,"cmd":"default_ui_hwaccel","args":{}})";
  for (int i = 0; i < kWarmUp; ++i) {
    (void)command.round_trip(message);
    (void)echo.round_trip(message);
  }
  std::vector<Clock::duration> echo_times, command_times;
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < kPerBlock; ++i) echo_times.push_back(echo.round_trip(message));
    for (int i = 0; i < kPerBlock; ++i) command_times.push_back(command.round_trip(message));
  }
  loop.exit(0);
  main_loop.join();

  std::printf("round trips over the served WebSocket (%d each):\n", kBlocks * kPerBlock);
  std::printf("  %-14s p50 %8.1f us   p99 %8.1f us\n", kEcho, percentile_ns(echo_times, 0.5) / 1e3,
              percentile_ns(echo_times, 0.99) / 1e3);
  std::printf("  %-14s p50 %8.1f us   p99 %8.1f us\n", kCommand, percentile_ns(command_times, 0.5) / 1e3,
              percentile_ns(command_times, 0.99) / 1e3);
  const std::map<std::string, double> p50{{kEcho, percentile_ns(echo_times, 0.5)},
                                          {kCommand, percentile_ns(command_times, 0.5)}};
  // "As fast" as a ratio of p50s: at most 1.5x the echo's time is 1/1.5 as fast.
  bench::print_ratios({{"sync command p50 vs echo p50", kEcho, kCommand, 1.0 / 1.5}}, p50);

  // The layout command against the no-op, through the application's command table.
  app::served::ServedShell layout_loop(nullptr);
  app::shell::Bridge layout_bridge(layout_loop, app::shell::command_authority(), "bench");
  app::state::StateManager states;
  auto state = app::state::AppState::create();
  states.manage(state);
  app::shell::AppHandle handle;
  handle.shell = &layout_loop;
  handle.bridge = &layout_bridge;
  handle.states = &states;
  layout_bridge.set_dispatcher(app::commands::make_shell_dispatcher(handle));
  (void)layout_loop.open_window(platform::webview::WindowConfig{.label = "main"});
  // A viewer program's input that is read as fast as it is written.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  auto session = std::make_shared<app::play::PlaySession>();
  session->renderer_stdin->replace(platform::OwnedFd(fds[1]));
  state->sessions->with([&](app::state::ViewerSessions& t) { t[1] = session; });
  std::jthread reader([fd = fds[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  auto layout_server = app::served::Server::start(options(false), layout_loop, layout_bridge);
  if (!layout_server) {
    std::fprintf(stderr, "cannot start the layout server\n");
    return 1;
  }
  std::jthread layout_main([&] { (void)layout_loop.run(); });
  Client layout((*layout_server)->port(), (*layout_server)->token());
  const std::string view_rect =
      R"({"kind":"invoke","id":1,"cmd":"native_view_rect","args":{"id":1,"x":10,"y":20,"w":1280,"h":720}})";
  const std::string no_op = R"({"kind":"invoke","id":2,"cmd":"kbd_capture_area","args":{"x":1,"y":2,"w":3,"h":4}})";
  for (int i = 0; i < kWarmUp; ++i) {
    (void)layout.round_trip(view_rect);
    (void)layout.round_trip(no_op);
  }
  std::vector<Clock::duration> rect_times, no_op_times;
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < kPerBlock; ++i) no_op_times.push_back(layout.round_trip(no_op));
    for (int i = 0; i < kPerBlock; ++i) rect_times.push_back(layout.round_trip(view_rect));
  }
  layout_loop.exit(0);
  layout_main.join();
  (void)layout_server;
  state->sessions->with([](app::state::ViewerSessions& t) { t.clear(); });
  session.reset();

  std::printf("layout commands over the served WebSocket (%d each):\n", kBlocks * kPerBlock);
  std::printf("  %-18s p50 %8.1f us   p99 %8.1f us\n", kNoOp, percentile_ns(no_op_times, 0.5) / 1e3,
              percentile_ns(no_op_times, 0.99) / 1e3);
  std::printf("  %-18s p50 %8.1f us   p99 %8.1f us\n", kViewRect, percentile_ns(rect_times, 0.5) / 1e3,
              percentile_ns(rect_times, 0.99) / 1e3);
  const std::map<std::string, double> layout_p50{{kNoOp, percentile_ns(no_op_times, 0.5)},
                                                 {kViewRect, percentile_ns(rect_times, 0.5)}};
  // At most twice the no-op's time is 0.5x as fast.
  bench::print_ratios({{kViewRect, kNoOp, kViewRect, 0.50}}, layout_p50);
  return 0;
}
