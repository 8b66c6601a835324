/*
 * Each request goes out as one message on the shared session, and answers arrive on that session's
 * single inbound queue. query_caps and recv both take from this queue, so payloads the query
 * passes over never reach a later recv.
 */
#include "kestrune-core/service/client.hpp"

#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/service/send.hpp"

namespace kestrune::core::service {

namespace asio = boost::asio;
using wire::Message;

// A given clock is kept as a bare pointer, so it has to outlive the client.
ServiceClient::ServiceClient(std::shared_ptr<connection::Session> session, runtime::Clock* clock)
    : session_(std::move(session)), clock_(clock ? clock : &runtime::system_clock()) {}

// The coroutine holds only a reference, so the request must stay alive until the await finishes.
asio::awaitable<ServiceClient::SendResult> ServiceClient::request_stream(const wire::StreamReq& req) {
  return send_message(*session_, BorrowedMessage{borrowed::StartStream{req}});
}

asio::awaitable<ServiceClient::SendResult> ServiceClient::ping() {
  return send_message(*session_, Message{Message::Ping{}});
}

asio::awaitable<ServiceClient::SendResult> ServiceClient::bye() {
  return send_message(*session_, Message{Message::Bye{}});
}

asio::awaitable<ServiceClient::SendResult> ServiceClient::send_data(const wire::DataMsg& msg) {
  return send_message(*session_, BorrowedMessage{borrowed::Data{msg}});
}

asio::awaitable<Result<wire::StreamCaps, connection::ConnectError>> ServiceClient::query_caps() {
  auto sent = co_await send_message(*session_, Message{Message::QueryStreamCaps{}});
  if (!sent) co_return err(sent.error());
  // Each attempt gets a fresh limit, so a host that keeps sending other payloads can hold this for
  // about 16 x 3 = 48 seconds.
  for (int attempt = 0; attempt < kCapsAttempts; ++attempt) {
    auto payload = co_await runtime::with_timeout(*clock_, kCapsAttemptLimit, session_->recv());
    // Silence or an ended queue: the host does not answer this query.
    if (!payload || !*payload) break;
    auto decoded = Message::decode(**payload);
    // An undecodable payload is dropped and still uses up an attempt.
    if (!decoded.ok()) continue;
    if (auto* caps = std::get_if<Message::StreamCaps>(&decoded.value().value)) co_return std::move(caps->caps);
  }
  co_return wire::StreamCaps{};
}

asio::awaitable<std::optional<Bytes>> ServiceClient::recv() { return session_->recv(); }

}  // namespace kestrune::core::service
