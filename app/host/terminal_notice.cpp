/*
 * Turns each change of terminal access in a session into one UI event. A TerminalNotice carries
 * the session's identity, fields_of flattens the variant into common fields, and
 * terminal_access_json lays them out for the emitter. Both call operators take this same path and
 * differ only in what they leave behind.
 */
#include "app/host/terminal_notice.hpp"

#include <utility>

#include "common/overloaded.hpp"

namespace kestrune::app::host {

namespace json = core::json;
namespace terminal = core::terminal;

namespace {

constexpr std::string_view kOpenKind = "open";
constexpr std::string_view kCloseKind = "close";
constexpr std::string_view kRefusedKind = "refused";

// The views point at the constants above or into the change itself, so a Fields must not outlive
// the change it was made from.
struct Fields {
  std::string_view kind;
  std::uint32_t term = 0;
  std::string_view reason;
};

Fields fields_of(const terminal::TerminalAccess& change) {
  // There is no catch-all case, so an alternative that matches none of these fails to compile
  // instead of being dropped silently.
  return std::visit(overloaded{
                        [](const terminal::AccessOpened& c) { return Fields{kOpenKind, c.id, {}}; },
                        [](const terminal::AccessClosed& c) { return Fields{kCloseKind, c.id, c.reason}; },
                        [](const terminal::AccessRefused& c) { return Fields{kRefusedKind, c.id, c.reason}; },
                    },
                    change);
}

}  // namespace

json::Value terminal_access_json(std::uint64_t sid, std::string_view peer, const terminal::TerminalAccess& change) {
  const Fields f = fields_of(change);
  json::Value::Object o;
  o.push_back({"sid", sid});
  o.push_back({"peer", peer});
  o.push_back({"kind", f.kind});
  o.push_back({"term", f.term});
  o.push_back({"reason", f.reason});
  return json::Value(std::move(o));
}

void terminal_access_event(const shell::AppHandle& app, std::uint64_t sid, std::string_view peer,
                           const terminal::TerminalAccess& change) {
  shell::emit_all(app, kTerminalAccessEvent, terminal_access_json(sid, peer, change));
}

void TerminalNotice::operator()(const terminal::TerminalAccess& change) const& {
  terminal_access_event(app_, sid_, peer_, change);
}

void TerminalNotice::operator()(const terminal::TerminalAccess& change) && {
  // The emit has to come first, because it needs the handle and the peer text that are released
  // next. Afterwards peer() is empty while sid() still answers.
  terminal_access_event(app_, sid_, peer_, change);
  app_ = {};
  std::string().swap(peer_);
}

TerminalNotice host_terminal_notice(const shell::AppHandle& app, std::string peer, std::uint64_t sid) {
  return TerminalNotice(app, std::move(peer), sid);
}

}  // namespace kestrune::app::host
