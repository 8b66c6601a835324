#include "kestrune-core/service/send.hpp"

#include "common/overloaded.hpp"
#include "kestrune-core/connection/session.hpp"

namespace kestrune::core::service {

Bytes encode_borrowed(const BorrowedMessage& msg) {
  return std::visit(overloaded{[](const borrowed::StartStream& s) { return wire::Message::encode_start_stream(s.req); },
                               [](const borrowed::Data& d) { return wire::Message::encode_data(d.msg); }},
                    msg);
}

// Not coroutines: the message is encoded at once, so no coroutine frame has
// to carry a whole Message (or a reference into the caller's) across the send.
boost::asio::awaitable<Result<void, connection::ConnectError>> send_message(connection::Session& session,
                                                                            wire::Message msg) {
  return session.send_message(wire::Message::encode(std::move(msg)));
}

boost::asio::awaitable<Result<void, connection::ConnectError>> send_message(connection::Session& session,
                                                                            const BorrowedMessage& msg) {
  return session.send_message(encode_borrowed(msg));
}

}  // namespace kestrune::core::service
