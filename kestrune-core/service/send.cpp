#include "kestrune-core/service/send.hpp"

#include "kestrune-core/connection/session.hpp"

namespace kestrune::core::service {

// Not a coroutine: the message is encoded at once, so no coroutine frame has
// to carry a whole Message across the send.
boost::asio::awaitable<Result<void, connection::ConnectError>> send_message(connection::Session& session,
                                                                            wire::Message msg) {
  return session.send_message(wire::Message::encode(std::move(msg)));
}

}  // namespace kestrune::core::service
