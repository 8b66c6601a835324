/*
 * Runs one forward as a loop over two event sources: a local connection accepted, and the end of
 * the held host link. An accepted socket goes into the link's control queue; without a usable link
 * the loop opens one first, and the connection waits for it. Status and connection count are
 * shared with the table's entry, so the list shows what this loop writes.
 */
#include "app/forward/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <utility>
#include <variant>

#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/select.hpp"

namespace kestrune::app::forward {

namespace {

namespace asio = boost::asio;
namespace runtime = core::runtime;
using asio::ip::tcp;

struct Accepted {
  std::error_code error;
  std::shared_ptr<tcp::socket> socket;
};
struct LinkEnded {
  std::uint64_t generation = 0;
};
using SessionEvent = std::variant<Accepted, LinkEnded>;

}  // namespace

// Open, bind and listen each report through an error code, so a taken port comes back as a result
// that forward_start can answer by trying port 0.
Result<tcp::acceptor, std::error_code> listen_on_loopback(std::uint16_t port) {
  tcp::acceptor acceptor(runtime::executor());
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  if (acceptor.open(at.protocol(), ec); ec) return kestrune::err(std::error_code(ec));
  if (acceptor.bind(at, ec); ec) return kestrune::err(std::error_code(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return kestrune::err(std::error_code(ec));
  return acceptor;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

runtime::Task<> session_task(tcp::acceptor listener, shell::AppHandle app, std::string target, std::string service,
                             std::shared_ptr<ForwardStatus> status, std::shared_ptr<ConnectionCounter> connections,
                             std::optional<ForwardLink> link) {
  // Each held link has its own generation, so an end signal that raced with
  // a link already let go is known as stale.
  std::uint64_t generation = 0;
  std::random_device rd;
  // Setting the low bit keeps the value from ever being 0: a drawn 0 becomes 1, a drawn 6 becomes
  // 7.
  runtime::Select<SessionEvent> sel(rd() | 1u);
  const std::size_t accept_source = sel.add({.poll = {}, .wait = [&]() -> asio::awaitable<SessionEvent> {
    // as_tuple hands a failed accept back as a value, so it reaches the loop as an event instead
    // of an exception.
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    Accepted a;
    a.error = ec;
    if (!ec) a.socket = std::make_shared<tcp::socket>(std::move(socket));
    co_return SessionEvent(std::move(a));
  }});
  (void)accept_source;
  const std::size_t end_source = sel.add({.poll = {}, .wait = [&]() -> asio::awaitable<SessionEvent> {
    // Taken before the wait, so the event names the link it waited on and not whichever is held
    // when it arrives.
    const std::uint64_t mine = generation;
    (void)co_await link->ended.receive();
    co_return SessionEvent(LinkEnded{mine});
  }});
  // The wait dereferences link, so this source is enabled only while one is held.
  sel.set_enabled(end_source, link.has_value());

  const auto let_go = [&] {
    link.reset();
    ++generation;
    sel.set_enabled(end_source, false);
  };

  for (;;) {
    auto [source, event] = co_await sel.next();
    (void)source;
    if (auto* ended = std::get_if<LinkEnded>(&event)) {
      // Example: the first link has generation 0; letting it go makes 1 and opening the next makes
      // 2, so a late LinkEnded{0} is skipped and the new link stays.
      if (ended->generation != generation || !link) continue;
      let_go();
      connections->store(0);
      set_status(app, *status, kStateIdle, std::nullopt);
      core::log::info(kLogTarget, kSessionEndedLog);
      continue;
    }
    auto& accepted = std::get<Accepted>(event);
    if (accepted.error || !accepted.socket) {
      // Without the pause an accept that keeps failing at once would spin the loop; 200 ms allows
      // about five tries a second.
      co_await runtime::system_clock().sleep_for(kAcceptRetry);
      continue;
    }
    boost::system::error_code ignored;
    accepted.socket->set_option(tcp::no_delay(true), ignored);

    // The control queue can close before the end event has been taken, so holding a link is not
    // enough.
    if (!link || link->control.is_closed()) {
      if (link) let_go();
      connections->store(0);
      set_status(app, *status, kStateConnecting, std::nullopt);
      auto opening = open_link(app, target, connections);
      // The loop takes no other event while the link opens.
      auto opened = co_await std::move(opening);
      if (!opened) {
        const std::string text = std::move(opened).error();
        core::log::info(kLogTarget, kNoSessionLog, {{"error", text}});
        set_status(app, *status, kStateError, text);
        // Only this connection is given up; the listener stays, so the next one tries again.
        accepted.socket->close(ignored);
        continue;
      }
      set_status(app, *status, transport_state(opened.value().relayed), std::nullopt);
      link.emplace(std::move(opened.value().link));
      // Raised before the source is enabled, so the next wait picks up the new number.
      ++generation;
      sel.set_enabled(end_source, true);
    }

    core::forward::LocalConnection conn{service, core::forward::tcp_byte_stream(std::move(*accepted.socket))};
    // A connection the queue does not take is not retried; the link is dropped and the next
    // connection opens another.
    if (link->control.try_send(std::move(conn)) != runtime::TrySend::Sent) {
      let_go();
      set_status(app, *status, kStateIdle, std::nullopt);
    }
  }
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::forward
