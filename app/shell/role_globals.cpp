#include "app/shell/role_globals.hpp"

#include <algorithm>

#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::shell {

namespace json = core::json;

std::string approve_script(std::uint64_t id, std::string_view peer, std::string_view pw) {
  std::string compact;
  for (auto part : core::text::split_white_space(peer)) compact += part;
  std::string out = "window.__APPROVE__={id:" + std::to_string(id) + ",peer:";
  bool nine_digits = compact.size() == 9 && std::all_of(compact.begin(), compact.end(), [](char c) {
                       return c >= '0' && c <= '9';
                     });
  if (nine_digits) {
    out += "\"" + compact + "\"";
  } else {
    json::append_quoted(out, compact);
  }
  out += ",pw:";
  json::append_quoted(out, pw);
  out += "};";
  return out;
}

std::string files_script(std::uint64_t id, std::string_view peer) {
  json::Writer w;
  w.begin_object();
  w.plain_key("id");
  w.unsigned_integer(id);
  w.plain_key("peer");
  w.string(peer);
  w.end_object();
  return "window.__FILES__=" + std::string(w.str()) + ";";
}

std::string terminal_script(std::uint64_t id, std::string_view peer, bool standalone) {
  json::Writer w;
  w.begin_object();
  w.plain_key("id");
  w.unsigned_integer(id);
  w.plain_key("peer");
  w.string(peer);
  w.plain_key("standalone");
  w.boolean(standalone);
  w.end_object();
  return "window.__TERMINAL__=" + std::string(w.str()) + ";";
}

std::string agent_badge_script(const json::Value& state) { return "window.__AGENT_BADGE__=" + state.to_text() + ";"; }

}  // namespace kestrune::app::shell
