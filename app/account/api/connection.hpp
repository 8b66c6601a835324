#pragma once
// What the client's plain exchanges (client.cpp) and its WebSocket upgrade
// (websocket.cpp) share: the connection to one origin, the bound of one step
// and the client's own state. Only those two units include it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "app/account/api/client.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/race.hpp"

namespace kestrune::app::account::api::detail {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using core::runtime::Task;

inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kConnectTimedOut = "connecting timed out";

// Plain or TLS, one connection to one origin.
struct Connection {
  std::variant<tcp::socket, ssl::stream<tcp::socket>> stream;
  beast::flat_buffer buffer;
  std::optional<tcp::resolver> resolver;
  // Set by close(): a step not begun yet must not begin (a connect would reopen the socket).
  bool closed = false;
  tcp::socket& socket() {
    return std::visit(
        [](auto& s) -> tcp::socket& {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>) {
            return s;
          } else {
            return s.next_layer();
          }
        },
        stream);
  }
  void close() {
    closed = true;
    if (resolver) resolver->cancel();
    error_code ec;
    socket().close(ec);
  }
};

// The watch of one bounded step: at the deadline it closes the connection,
// which ends whatever waits on it (a TLS handshake or a read included).
Task<void> watch_step(core::runtime::Clock& clock, core::runtime::MonoTime deadline, Connection& conn, bool& fired);

// `op` and its watch race on a strand of their own, so the close at the
// deadline never races the connection's own operations. The caller's
// cancellation (a deadline race it lost) reaches both through the runtime's
// hand-over, so the step ends at once rather than at its own deadline. The
// step ends only once its watch has ended: nothing of it is left waiting, and
// the watch never outlives the connection.
template <class T>
Task<std::optional<T>> bounded(core::runtime::Clock& clock, core::runtime::MonoTime deadline, Connection& conn,
                               Task<T> op) {
  bool fired = false;
  // The watch goes first: its timer is set before `op` starts any I/O.
  auto watching = watch_step(clock, deadline, conn, fired);
  auto r = co_await core::runtime::race(std::move(watching), std::move(op));
  // The close can end `op` with an error before the watch's own end is seen.
  if (fired || r.index() != 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(r)));
}

using Origin = std::tuple<bool, std::string, std::uint16_t>;

}  // namespace kestrune::app::account::api::detail

namespace kestrune::app::account::api {

struct Client::Impl {
  using Connection = detail::Connection;
  using Origin = detail::Origin;
  template <class T>
  using Task = core::runtime::Task<T>;

  ClientOptions options;
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
  core::runtime::Clock* clock = nullptr;
  mutable std::mutex mu;  // guards idle; never held across I/O
  std::map<Origin, std::deque<std::unique_ptr<Connection>>> idle;

  std::unique_ptr<Connection> take_idle(const Origin& origin) {
    std::scoped_lock lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  void put_idle(const Origin& origin, std::unique_ptr<Connection> c) {
    std::scoped_lock lock(mu);
    idle[origin].push_back(std::move(c));
  }

  // Resolves, connects and (for https) finishes the verified handshake.
  Task<Result<std::unique_ptr<Connection>, std::string>> open(const Url& url, core::runtime::MonoTime deadline);
};

}  // namespace kestrune::app::account::api
