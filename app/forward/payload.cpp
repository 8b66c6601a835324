/*
 * Each helper decodes the payload afresh and then looks at which message the variant holds, so
 * asking both about one payload decodes it twice.
 */
#include "app/forward/payload.hpp"

#include <utility>

#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::forward {

using core::service::wire::Message;

std::optional<core::service::wire::DataMsg> payload_data(ByteView payload) {
  auto decoded = Message::decode(payload);
  if (!decoded.ok()) return std::nullopt;
  auto* data = std::get_if<Message::Data>(&decoded.value().value);
  if (!data) return std::nullopt;
  // The decoded message is local, so its data can be moved out.
  return std::move(data->msg);
}

bool payload_is_bye(ByteView payload) {
  auto decoded = Message::decode(payload);
  return decoded.ok() && decoded.value().is<Message::Bye>();
}

}  // namespace kestrune::app::forward
