/*
 * Puts a service client behind the HostLink face. Each send waits for the client or its session
 * and hands back success or the error as text, so the hold task needs no connection error type.
 * Received payloads pass through unchanged.
 */
#include "app/play/hold/link.hpp"

#include <utility>

#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/service/send.hpp"

namespace kestrune::app::play::hold {

namespace {

namespace wire = core::service::wire;
using core::connection::ConnectError;

HostLink::SendResult text_of(const Result<void, ConnectError>& r) {
  if (r) return {};
  return Err(core::connection::connect_error_text(r.error()));
}

// Owns the client. The coroutines reach it through this object, so the link must outlive each wait
// begun on it; messages passed by reference must last as long.
class ServiceLink final : public HostLink {
 public:
  explicit ServiceLink(core::service::ServiceClient client) : client_(std::move(client)) {}

  boost::asio::awaitable<SendResult> send_message(wire::Message msg) override {
    // Sent on the client's session directly, unlike the other sends, which use the client's own
    // methods.
    auto r = co_await core::service::send_message(*client_.session(), std::move(msg));
    co_return text_of(r);
  }
  boost::asio::awaitable<SendResult> send_data(const wire::DataMsg& msg) override {
    auto r = co_await client_.send_data(msg);
    co_return text_of(r);
  }
  boost::asio::awaitable<SendResult> ping() override {
    auto r = co_await client_.ping();
    co_return text_of(r);
  }
  boost::asio::awaitable<SendResult> request_stream(const wire::StreamReq& req) override {
    auto r = co_await client_.request_stream(req);
    co_return text_of(r);
  }
  boost::asio::awaitable<SendResult> bye() override {
    auto r = co_await client_.bye();
    co_return text_of(r);
  }
  boost::asio::awaitable<std::optional<Bytes>> recv() override { co_return co_await client_.recv(); }
  // A plain call rather than a coroutine, so the caller can drain waiting payloads without
  // suspending.
  std::optional<Bytes> try_recv() override { return client_.session()->try_recv(); }

 private:
  core::service::ServiceClient client_;
};

}  // namespace

std::unique_ptr<HostLink> service_link(core::service::ServiceClient client) {
  return std::make_unique<ServiceLink>(std::move(client));
}

}  // namespace kestrune::app::play::hold
