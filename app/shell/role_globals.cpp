/*
 * Builds the one-line scripts that set a window's role, each assigning an object or a state value
 * to one property of `window`. The approval script is joined by hand with bare keys, the files and
 * terminal scripts come from a JSON writer, and the badge script wraps the text of the value it is
 * given. The files script alone takes a further escaping pass over its finished JSON.
 */
#include "app/shell/role_globals.hpp"

#include <algorithm>

#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::shell {

namespace json = core::json;

std::string approve_script(std::uint64_t id, std::string_view peer, std::string_view pw) {
  std::string compact;
  // Splitting and joining also drops white space inside the text: "123 456 789" becomes
  // "123456789" and then passes the nine-digit test.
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

namespace {

// JSON text that stays inside a script element and a script source: "</"
// cannot close the element, and the two line separators that older script
// readers take for line ends are written as escapes.
std::string script_safe(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    // JSON reads "<\/" as "</", so the value the page gets is unchanged. Both characters are
    // consumed here; a "<" at the end or before another character is copied as it is.
    if (c == '<' && i + 1 < json_text.size() && json_text[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else if (c == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
               (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      // The three UTF-8 bytes become one escape, so `i` moves on by two here and by one in the
      // loop.
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string files_script(std::uint64_t id, std::string_view peer) {
  json::Writer w;
  w.begin_object();
  w.plain_key("id");
  w.unsigned_integer(id);
  w.plain_key("peer");
  w.string(peer);
  w.end_object();
  return "window.__FILES__=" + script_safe(w.str()) + ";";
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
