/*
 * Converts requests to and from their JSON text and looks up their "op" by the variant's index.
 */
#include "kestrune-desktop-helper/request.hpp"

namespace kestrune::desktop_helper {

std::string_view Request::op() const { return kRequestOps[value.index()]; }

std::string Request::encode() const { return json::to_text(value); }

json::Result<Request> Request::decode(std::string_view payload) {
  // As json::from_text reads, straight into the message.
  json::Reader r(payload);
  Request out;
  // out is returned after both steps succeed, so a partly filled request stays in here.
  if (!json::read(r, out.value) || !r.finish()) return kestrune::err(r.take_error());
  return out;
}

}  // namespace kestrune::desktop_helper
