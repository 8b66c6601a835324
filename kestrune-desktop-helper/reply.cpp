/*
 * Converts replies to and from their JSON text and looks up their tag by the variant's index.
 */
#include "kestrune-desktop-helper/reply.hpp"

namespace kestrune::desktop_helper {

std::string_view Reply::tag() const { return kReplyTags[value.index()]; }

std::string Reply::encode() const { return json::to_text(value); }

json::Result<Reply> Reply::decode(std::string_view payload) {
  // As json::from_text reads, straight into the message.
  json::Reader r(payload);
  Reply out;
  // finish() runs after a successful read and refuses leftover text; the error of whichever step
  // failed is taken from the reader.
  if (!json::read(r, out.value) || !r.finish()) return kestrune::err(r.take_error());
  return out;
}

}  // namespace kestrune::desktop_helper
