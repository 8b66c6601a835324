#include "kestrune-desktop-helper/reply.hpp"

namespace kestrune::desktop_helper {

std::string_view Reply::tag() const { return kReplyTags[value.index()]; }

std::string Reply::encode() const { return json::to_text(value); }

json::Result<Reply> Reply::decode(std::string_view payload) {
  auto v = json::from_text<Variant>(payload);
  if (!v) return kestrune::err(std::move(v).error());
  return Reply{std::move(v).value()};
}

}  // namespace kestrune::desktop_helper
