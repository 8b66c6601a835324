#include "kestrune-desktop-helper/request.hpp"

namespace kestrune::desktop_helper {

std::string_view Request::op() const { return kRequestOps[value.index()]; }

std::string Request::encode() const { return json::to_text(value); }

json::Result<Request> Request::decode(std::string_view payload) {
  auto v = json::from_text<Variant>(payload);
  if (!v) return kestrune::err(std::move(v).error());
  return Request{std::move(v).value()};
}

}  // namespace kestrune::desktop_helper
