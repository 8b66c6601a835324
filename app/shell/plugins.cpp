/*
 * Answers the page's "plugin:" commands with the shell, the bridge and the application's config.
 * route_plugin_command splits the name into plug-in and operation, moves to the main thread if it
 * is not there already, and hands the call to window_command, event_command or app_command. Those
 * return an Answer, either a JSON value or an error text wrapped as JSON, which goes to the caller
 * through reply. Each path through the routing replies once, and a name nobody handles gets the
 * text from not_available_text.
 */
#include "app/shell/plugins.hpp"

#include <optional>

namespace kestrune::app::shell {

namespace json = core::json;
namespace wv = platform::webview;

namespace {

using Answer = CommandResult;

Answer fail(std::string text) { return Err(json::Value(std::move(text))); }

// Turns a shell or bridge result into an Answer, passing its error text on. The overload below
// takes results without a value, which have nothing to dereference, and answers them with a
// default JSON value.
template <class T>
Answer answer_of(const Result<T, std::string>& r) {
  if (!r) return fail(r.error());
  return json::Value(*r);
}
Answer answer_of(const Result<void, std::string>& r) {
  if (!r) return fail(r.error());
  return json::Value();
}

// A missing key and a value that is not a string both give an empty view, so callers test only for
// empty. The view points into args and must not outlive it.
std::string_view arg_string(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v && v->is_string() ? std::string_view(*v->if_string()) : std::string_view{};
}

// Tests whether a boolean is there, not whether it is true: a stored false comes back as false,
// and only a missing or differently typed value gives nothing.
std::optional<bool> arg_bool(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  if (!v || !v->if_bool()) return std::nullopt;
  return *v->if_bool();
}

std::string_view theme_name(wv::Theme t) { return t == wv::Theme::Dark ? "dark" : "light"; }

json::Value size_value(const wv::Size& s) {
  json::Value v = json::Value::object();
  v.set("width", s.width);
  v.set("height", s.height);
  return v;
}
json::Value position_value(const wv::Position& p) {
  json::Value v = json::Value::object();
  v.set("x", p.x);
  v.set("y", p.y);
  return v;
}

Answer window_command(const PluginContext& pc, std::string_view op, const Call& call) {
  // Handled before the window lookup, since it concerns no single window and should answer even
  // when the label names none.
  if (op == "get_all_windows") {
    json::Value list = json::Value::array();
    for (auto& l : pc.shell->labels()) list.push_back(l);
    return list;
  }
  // A command names its window by "label"; without one it is the caller's.
  std::string_view label = arg_string(call.args, "label");
  if (label.empty()) label = call.label;
  auto w = pc.shell->window(label);
  if (!w) return fail(std::string(kNoSuchWindow));

  if (op == "show") return answer_of(w->show());
  if (op == "set_focus") return answer_of(w->set_focus());
  if (op == "minimize") return answer_of(w->minimize());
  if (op == "maximize") return answer_of(w->maximize());
  if (op == "unmaximize") return answer_of(w->unmaximize());
  if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    // The state is read first and the opposite is asked for. If the read fails, its error is the
    // answer and the window is left alone.
    auto m = w->is_maximized();
    if (!m) return fail(m.error());
    return answer_of(*m ? w->unmaximize() : w->maximize());
  }
  if (op == "close") return answer_of(w->close());
  if (op == "start_dragging") return answer_of(w->start_dragging());
  if (op == "set_fullscreen") return answer_of(w->set_fullscreen(arg_bool(call.args, "value").value_or(false)));
  if (op == "set_always_on_top") return answer_of(w->set_always_on_top(arg_bool(call.args, "value").value_or(false)));
  if (op == "set_theme") {
    std::string_view t = arg_string(call.args, "value");
    // Stays empty for a value other than "dark" or "light", a missing one included, and set_theme
    // is then called without a theme.
    std::optional<wv::Theme> theme;
    if (t == "dark") theme = wv::Theme::Dark;
    if (t == "light") theme = wv::Theme::Light;
    return answer_of(w->set_theme(theme));
  }
  if (op == "is_visible") return answer_of(w->is_visible());
  if (op == "is_fullscreen") return answer_of(w->is_fullscreen());
  if (op == "is_maximized") return answer_of(w->is_maximized());
  if (op == "is_minimized") return answer_of(w->is_minimized());
  if (op == "is_focused") return answer_of(w->is_focused());
  if (op == "is_always_on_top") return answer_of(w->is_always_on_top());
  if (op == "is_decorated") return answer_of(w->is_decorated());
  // Both questions get the same answer, the window's resizable state.
  if (op == "is_resizable" || op == "is_maximizable") return answer_of(w->is_resizable());
  // Constant answers; the window is not asked, though it must exist for the call to get this far.
  if (op == "is_minimizable" || op == "is_closable" || op == "is_enabled") return json::Value(true);
  if (op == "title") return answer_of(w->title());
  if (op == "scale_factor") return answer_of(w->scale_factor());
  if (op == "theme") {
    auto t = w->theme();
    if (!t) return fail(t.error());
    return json::Value(theme_name(*t));
  }
  if (op == "inner_size" || op == "outer_size") {
    auto s = op == "inner_size" ? w->inner_size() : w->outer_size();
    if (!s) return fail(s.error());
    return size_value(*s);
  }
  if (op == "inner_position" || op == "outer_position") {
    auto p = op == "inner_position" ? w->inner_position() : w->outer_position();
    if (!p) return fail(p.error());
    return position_value(*p);
  }
  return fail(not_available_text(call.command));
}

Answer event_command(const PluginContext& pc, std::string_view op, const Call& call) {
  std::string event(arg_string(call.args, "event"));
  // Checked ahead of the operation, so a bad or missing event name is the error reported even when
  // the operation is unknown too.
  if (!valid_event_name(event)) return fail(std::string(kBadEventName));
  const json::Value* payload = call.args.find("payload");
  json::Value p = payload ? *payload : json::Value();
  if (op == "listen") {
    // Listening is booked under the calling window's own label, not one from the arguments, and
    // unlisten uses the same label and event to undo it.
    pc.bridge->page_listens(call.label, event);
    return json::Value();
  }
  if (op == "unlisten") {
    pc.bridge->page_unlistens(call.label, event);
    return json::Value();
  }
  if (op == "emit") return answer_of(pc.bridge->emit(event, p));
  if (op == "emit_to") {
    std::string_view target = arg_string(call.args, "target");
    // Without a target this is a plain emit.
    if (target.empty()) return answer_of(pc.bridge->emit(event, p));
    return answer_of(pc.bridge->emit_to(target, event, p));
  }
  return fail(not_available_text(call.command));
}

Answer app_command(const PluginContext& pc, std::string_view op, const Call& call) {
  const auto& c = pc.context->config;
  if (op == "name") return json::Value(c.product_name);
  if (op == "version") return json::Value(c.version);
  if (op == "identifier") return json::Value(c.identifier);
  if (op == "shell_version") return json::Value(c.version);
  if (op == "supports_multiple_windows") return json::Value(true);
  return fail(not_available_text(call.command));
}

}  // namespace

std::string not_available_text(std::string_view command) {
  return "the command " + std::string(command) + " is not available in this build";
}

// The command must already start with kPluginPrefix, as the prefix is cut off by length without a
// look at it. "plugin:window|set_focus" gives plug-in "window" and operation "set_focus"; with no
// bar the whole rest is the plug-in and the operation is empty.
void route_plugin_command(const PluginContext& pc, const Call& call, const Reply& reply) {
  std::string_view name = call.command;
  name.remove_prefix(kPluginPrefix.size());
  auto bar = name.find('|');
  std::string_view plugin = name.substr(0, bar);
  std::string_view op = bar == std::string_view::npos ? std::string_view{} : name.substr(bar + 1);

  // Holds copies of everything, because the closure may run after this function has returned.
  // plugin and op are views into the caller's command text, hence the strings made from them.
  // Whatever pc points to must still be alive when it runs.
  auto run = [pc, call, reply, plugin = std::string(plugin), op = std::string(op)] {
    if (plugin == "window") return reply(window_command(pc, op, call));
    if (plugin == "event") return reply(event_command(pc, op, call));
    if (plugin == "app") return reply(app_command(pc, op, call));
    if (plugin == "process" && op == "restart") {
      // The restart is requested before the reply is sent, so the page hears back only if this
      // call returns.
      pc.shell->restart(pc.args);
      return reply(json::Value());
    }
    if (plugin == "updater" || plugin == "notification") return reply(fail(std::string(kUpdaterUnavailable)));
    reply(fail(not_available_text(call.command)));
  };
  // On the main thread the work runs at once and the reply is made before this function returns;
  // from another thread it is handed over instead.
  if (pc.shell->on_main_thread()) {
    run();
  } else {
    pc.shell->run_on_main(std::move(run));
  }
}

}  // namespace kestrune::app::shell
