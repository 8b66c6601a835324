/*
 * Carries calls, answers and events between the pages and the native side. A web view's message
 * enters through on_message, which demands the process's key, and a served page's through
 * on_served_message; both go on to handle. From there an invoke passes the authority check to the
 * plug-in router, or goes to the dispatcher, and an emit reaches the event functions. Answers and
 * events return to web views as scripts evaluated on the main thread, and to served pages as bare
 * messages. The subscription table is shared between threads under a mutex, and the dispatcher and
 * router have to be set before calls arrive.
 */
#include "app/shell/bridge.hpp"

#include <array>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/random.hpp"

namespace kestrune::app::shell {

namespace json = core::json;
namespace log = core::log;
namespace wv = platform::webview;

namespace {

// Sixteen bytes are the 128 bits of the key, written as 32 hexadecimal digits.
constexpr std::size_t kKeyBytes = 16;

// The shell internals. The key stays inside the closure; answers and events
// come back through __answer and __event.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  if (window.top !== window) return;
  const KEY = @KEY@;
  const LABEL = @LABEL@;
  const channel = window.webkit.messageHandlers.@HANDLER@;
  const post = (m) => channel.postMessage(JSON.stringify(m));
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      post({ kind: "invoke", id, key: KEY, cmd, args: args === undefined ? {} : args });
    });
  }
  function unlisten(event, id) {
    const m = handlers.get(event);
    if (!m || !m.delete(id)) return;
    if (m.size === 0) {
      handlers.delete(event);
      invoke("plugin:event|unlisten", { event }).catch(() => {});
    }
  }
  async function listen(event, handler) {
    let m = handlers.get(event);
    const first = !m;
    if (!m) handlers.set(event, (m = new Map()));
    const id = nextHandler++;
    m.set(id, handler);
    if (first) {
      try {
        await invoke("plugin:event|listen", { event });
      } catch (e) {
        unlisten(event, id);
        throw e;
      }
    }
    return () => unlisten(event, id);
  }
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke("plugin:event|emit_to", { target, event, payload: payload === undefined ? null : payload });
  function answer(m) {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value);
    else p.reject(m.value);
  }
  function deliver(m) {
    const m2 = handlers.get(m.event);
    if (!m2) return;
    for (const h of [...m2.values()]) {
      try {
        h(m.payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: Object.freeze({ invoke, listen, emit, emitTo, label: LABEL, __answer: answer, __event: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// A JSON string is also a JavaScript string literal, so quotes and line breaks in a key or label
// are escaped and can't end the literal early.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again and the loop ends.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

// Compares ASCII ranges by hand, so the result does not depend on the locale. "a b" fails at the
// space.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The same text has to reach both bridge_script and the Bridge constructor, or on_message drops
// everything the page posts.
std::string new_invocation_key() {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  platform::os_random().fill(bytes);
  return to_hex(bytes);
}

// Fills the template's placeholders first and appends the role script afterwards, so a text such
// as @KEY@ inside the role script stays as it is.
std::string bridge_script(std::string_view key, std::string_view label, std::string_view role_script) {
  std::string s(kBridgeTemplate);
  replace_all(s, "@KEY@", quoted(key));
  replace_all(s, "@LABEL@", quoted(label));
  // Goes in without quotes because the script uses it as a property name, so it has to be a valid
  // JavaScript identifier.
  replace_all(s, "@HANDLER@", kMessageHandlerName);
  if (!role_script.empty()) {
    s += role_script;
    s += '\n';
  }
  return s;
}

// Undoes bridge_script by cutting behind the template's end. Trailing newlines are taken off, so a
// role script that ended in some comes back without them, and a script of the template alone gives
// an empty view. The result points into init_script, which has to outlive it.
std::string_view role_part(std::string_view init_script) {
  // Keys and labels are JSON strings, so the template's own end is the first.
  constexpr std::string_view kStart = "(() => {\n  if (window.top !== window) return;\n";
  // Matches the closing line without indentation, which no earlier line of the template has. A
  // change to the template's first or last lines has to be made in these two constants as well.
  constexpr std::string_view kEnd = "\n})();\n";
  if (!init_script.starts_with(kStart)) return init_script;
  auto end = init_script.find(kEnd);
  if (end == std::string_view::npos) return init_script;
  std::string_view role = init_script.substr(end + kEnd.size());
  while (!role.empty() && role.back() == '\n') role.remove_suffix(1);
  return role;
}

// The page's answer function looks up the promise by id, and ok decides whether it is resolved or
// rejected with the value.
std::string answer_message(std::uint64_t id, bool ok, const json::Value& value) {
  json::Writer w;
  w.begin_object();
  w.plain_key("kind");
  w.plain_string("answer");
  w.plain_key("id");
  w.unsigned_integer(id);
  w.plain_key("ok");
  w.boolean(ok);
  w.plain_key("value");
  json::Codec<json::Value>::write(w, value);
  w.end_object();
  return std::string(w.str());
}

// The test before && makes the script do nothing in a document without the bridge object, where
// the call would throw.
std::string answer_script(std::uint64_t id, bool ok, const json::Value& value) {
  return "window.__KESTRUNE_IPC__&&window.__KESTRUNE_IPC__.__answer(" + answer_message(id, ok, value) + ");";
}

// The payload is inserted raw, so it has to be one complete JSON value; the event name is escaped
// by the writer.
std::string event_message(std::string_view event, std::string_view payload_json) {
  json::Writer w;
  w.begin_object();
  w.plain_key("kind");
  w.plain_string("event");
  w.plain_key("event");
  w.string(event);
  w.plain_key("payload");
  w.raw(payload_json);
  w.end_object();
  return std::string(w.str());
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  return "window.__KESTRUNE_IPC__&&window.__KESTRUNE_IPC__.__event(" + event_message(event, payload_json) + ");";
}

// Keeps references to the shell and the authority, so both have to outlive the bridge.
Bridge::Bridge(wv::Shell& shell, const CommandAuthority& authority, std::string key)
    : shell_(shell), authority_(authority), key_(std::move(key)) {}

// Neither function is guarded by a lock, so both belong before the first message. Until they are
// set, invoke answers with the not-found text.
void Bridge::set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
void Bridge::set_plugin_router(PluginRouter router) { router_ = std::move(router); }

// The pointer is not owned. It is atomic because emit and emit_to read it on whatever thread they
// run.
void Bridge::set_served_pages(ServedPages* pages) { served_.store(pages); }

// One flag covers all reasons and windows, so only the first drop of this bridge is logged and a
// page that keeps posting can't flood the log.
void Bridge::drop(std::string_view why, const std::string& label) {
  if (warned_.exchange(true)) return;
  log::warn(kBridgeTarget, kMessageDropped, {{"window", label}, {"reason", why}});
}

// Evaluates at once on the main thread and posts a task from any other. The task holds its own
// label and script but captures this, so the bridge has to outlive it.
void Bridge::send_to_page(const std::string& label, std::string script) {
  if (shell_.on_main_thread()) {
    shell_.evaluate_in(label, std::move(script));
    return;
  }
  shell_.run_on_main([this, label, script = std::move(script)]() mutable { shell_.evaluate_in(label, std::move(script)); });
}

// The key is the guard. The start script runs in the top frame only and keeps
// the key inside its closure, and navigation never leaves the application's
// scheme, so a subframe or any other document that reaches the message
// handler posts without it. (WebKit tells the handler neither the frame nor
// the origin of a message.)
void Bridge::on_message(const wv::PageMessage& message) {
  const std::string& label = message.label;
  // The label is copied into the closure because a command may answer after the message is gone.
  auto answer_to = [this, label](std::uint64_t id, CommandResult r) {
    send_to_page(label, r ? answer_script(id, true, *r) : answer_script(id, false, r.error()));
  };
  auto read = read_page_message(message.text);
  // The key is looked up even when the message could not be read, so a broken or oversized one is
  // answered only if its start carried the right key.
  const std::optional<std::string>& key = read ? read->key : read.error().head.key;
  if (!key || *key != key_) return drop("key", label);
  if (!read) return refuse(label, read.error(), answer_to);
  handle(label, std::move(*read), answer_to);
}

// No key is compared here, and the answer leaves as a bare message through the caller's function
// instead of as a script.
void Bridge::on_served_message(const std::string& label, MessageRead message, ServedAnswer answer) {
  auto answer_to = [answer = std::move(answer)](std::uint64_t id, CommandResult r) {
    answer(r ? answer_message(id, true, *r) : answer_message(id, false, r.error()));
  };
  if (!message) return refuse(label, message.error(), answer_to);
  handle(label, std::move(*message), answer_to);
}

// Without an id, or with a kind other than invoke, there is no promise to settle and the message
// is just dropped. Otherwise the error text rejects the promise, which would stay pending without
// it.
void Bridge::refuse(const std::string& label, const UnreadMessage& m, const AnswerTo& answer_to) {
  if (!m.answerable()) return drop(m.reason, label);
  answer_to(*m.head.id, Err(json::Value(m.error)));
}

void Bridge::handle(const std::string& label, ReadMessage m, const AnswerTo& answer_to) {
  if (auto* call = std::get_if<InvokeMessage>(&m.body)) {
    // The label comes from the native side and not from the page's text, so a page can't name
    // another window to pass the authority check.
    call->call.label = label;
    const std::uint64_t id = call->id;
    invoke(std::move(call->call), [answer_to, id](CommandResult r) { answer_to(id, std::move(r)); });
    return;
  }
  auto& e = std::get<EmitMessage>(m.body);
  if (!valid_event_name(e.event)) {
    log::warn(kBridgeTarget, kBadEventName, {{"window", label}});
    return;
  }
  // A page's event that cannot go out now is dropped, as the page asks for no answer.
  (void)(e.target ? emit_to(*e.target, e.event, e.payload) : emit(e.event, e.payload));
}

// Plug-in commands meet the authority before the router is looked at, so a refused one reads as
// not allowed even with no router set. Other commands go straight to the dispatcher. Whoever is
// handed the reply owes the one answer.
void Bridge::invoke(Call call, const Reply& reply) {
  if (call.command.starts_with(kPluginPrefix)) {
    if (auto refused = check_command(authority_, call.command, call.label, Origin::Local)) {
      reply(Err(json::Value(*refused)));
      return;
    }
    if (!router_) {
      reply(Err(json::Value(not_found_text(call.command))));
      return;
    }
    router_(call, reply);
    return;
  }
  if (!dispatcher_) {
    reply(Err(json::Value(not_found_text(call.command))));
    return;
  }
  dispatcher_(std::move(call), reply);
}

// A bad name or a shell that can't send events ends the call before any page or native listener
// hears of it.
Result<void, std::string> Bridge::emit(std::string_view event, const json::Value& payload) {
  if (!valid_event_name(event)) return Err(std::string(kBadEventName));
  if (auto ready = shell_.can_send_events(); !ready) return ready;
  std::string text = payload.to_text();
  // Served pages get every event; their own handlers pick theirs.
  if (auto* served = served_.load()) {
    served->send("", event_message(event, text));
    shell_.notify_listeners(event, text);
    return {};
  }
  std::vector<std::string> labels;
  {
    // Only labels are collected under the lock. Sending waits until it is released, because the
    // shell may call back into this class and the mutex is not recursive. A window with three
    // subscriptions is still named once.
    std::scoped_lock lock(mu_);
    for (const auto& [label, events] : listening_) {
      if (events.contains(std::string(event))) labels.push_back(label);
    }
  }
  for (const auto& label : labels) send_to_page(label, event_script(event, text));
  shell_.notify_listeners(event, text);
  return {};
}

// Native listeners are notified and success is returned even when the target page does not listen.
Result<void, std::string> Bridge::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  if (!valid_event_name(event)) return Err(std::string(kBadEventName));
  if (auto ready = shell_.can_send_events(); !ready) return ready;
  std::string text = payload.to_text();
  if (auto* served = served_.load()) {
    // An empty label would mean every attached page to send, so it is skipped.
    if (!label.empty()) served->send(label, event_message(event, text));
    shell_.notify_listeners(event, text);
    return {};
  }
  bool listens = false;
  {
    std::scoped_lock lock(mu_);
    auto it = listening_.find(label);
    listens = it != listening_.end() && it->second.contains(std::string(event));
  }
  if (listens) send_to_page(std::string(label), event_script(event, text));
  shell_.notify_listeners(event, text);
  return {};
}

// The index operators create missing entries at zero, so a first subscription counts as one.
void Bridge::page_listens(const std::string& label, const std::string& event) {
  std::scoped_lock lock(mu_);
  ++listening_[label][event];
}

void Bridge::page_unlistens(const std::string& label, const std::string& event) {
  std::scoped_lock lock(mu_);
  auto it = listening_.find(label);
  if (it == listening_.end()) return;
  auto e = it->second.find(event);
  if (e == it->second.end()) return;
  // The entry goes at zero, so its mere presence means at least one subscription, which is what
  // the contains tests rely on. After two listens, one unlisten leaves 1 and the next erases the
  // entry.
  if (--e->second <= 0) it->second.erase(e);
}

bool Bridge::page_listens_to(std::string_view label, std::string_view event) {
  std::scoped_lock lock(mu_);
  auto it = listening_.find(label);
  return it != listening_.end() && it->second.contains(std::string(event));
}

// Drops all of the window's counts at once, so events are no longer sent to that label. An unknown
// label is no error.
void Bridge::forget_window(const std::string& label) {
  std::scoped_lock lock(mu_);
  auto it = listening_.find(label);
  if (it != listening_.end()) listening_.erase(it);
}

}  // namespace kestrune::app::shell
