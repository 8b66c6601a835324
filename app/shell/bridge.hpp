#pragma once
// The page-to-native bridge: the script every window's page starts with, the
// messages the pages post ({"kind":"invoke",...} and {"kind":"emit",...},
// each with the per-process invocation key), the answers and events sent
// back, and the check of every call against the command authority.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell/bridge_message.hpp"
#include "app/shell/capability.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kBridgeTarget = "kestrune_app::bridge";
inline constexpr std::string_view kMessageDropped = "bridge message dropped";
inline constexpr std::string_view kMessageHandlerName = "kestrune";
inline constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

using CommandResult = Result<core::json::Value, core::json::Value>;
// Called exactly once per call, from any thread.
using Reply = std::function<void(CommandResult)>;

// The application's commands (every name without "plugin:"). The call is
// handed over whole: its argument text can be large.
using Dispatcher = std::function<void(Call, Reply)>;
// The plug-ins' commands, after the authority let them through.
using PluginRouter = std::function<void(const Call&, Reply)>;

// Letters, digits, '-', '/', ':' and '_', at least one.
bool valid_event_name(std::string_view name);

// A fresh per-process invocation key (128 random bits in hexadecimal).
std::string new_invocation_key();

// The document-start script of a window: the shell internals (commands,
// events, the window's label) and then the role script.
std::string bridge_script(std::string_view key, std::string_view label, std::string_view role_script);

// The role script a window's document-start script ends with (what
// bridge_script appended), or the whole script when it is not one of ours.
std::string_view role_part(std::string_view init_script);

// The native-to-page messages as JSON text, and as the scripts that hand them
// to a web view's page.
std::string answer_message(std::uint64_t id, bool ok, const core::json::Value& value);
std::string event_message(std::string_view event, std::string_view payload_json);
std::string answer_script(std::uint64_t id, bool ok, const core::json::Value& value);
std::string event_script(std::string_view event, std::string_view payload_json);

// The pages of served mode (browser pages attached under a window's label).
// While set, events go to them and no longer to the web views.
class ServedPages {
 public:
  virtual ~ServedPages() = default;
  // `label` empty: every attached page; else the pages attached under it.
  // Any thread.
  virtual void send(std::string_view label, std::string message) = 0;
};

// Answers one served page's call (the answer message), from any thread.
using ServedAnswer = std::function<void(std::string message)>;

class Bridge {
 public:
  Bridge(platform::webview::Shell& shell, const CommandAuthority& authority, std::string key);

  const std::string& key() const { return key_; }
  void set_dispatcher(Dispatcher dispatcher);
  void set_plugin_router(PluginRouter router);

  // A message a page posted (main thread).
  void on_message(const platform::webview::PageMessage& message);

  // Served mode: set once, before the first page attaches.
  void set_served_pages(ServedPages* pages);
  // A message of a page attached under `label` in served mode, read where it
  // was received (main thread): the web view's messages without the key.
  void on_served_message(const std::string& label, MessageRead message, ServedAnswer answer);

  // One call: checked, then routed; `reply` gets its one answer.
  void invoke(Call call, const Reply& reply);

  // To every page that listens to `event` and every native listener of it.
  Result<void, std::string> emit(std::string_view event, const core::json::Value& payload);
  Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                    const core::json::Value& payload);

  void page_listens(const std::string& label, const std::string& event);
  void page_unlistens(const std::string& label, const std::string& event);
  // Whether `label`'s page listens to `event` now; any thread.
  bool page_listens_to(std::string_view label, std::string_view event);
  void forget_window(const std::string& label);

 private:
  using AnswerTo = std::function<void(std::uint64_t id, CommandResult result)>;
  // An invoke or emit message of `label`'s page, its key already checked.
  void handle(const std::string& label, ReadMessage m, const AnswerTo& answer_to);
  // A message that could not be read: its call answered when its id is known.
  void refuse(const std::string& label, const UnreadMessage& m, const AnswerTo& answer_to);
  void drop(std::string_view why, const std::string& label);
  void send_to_page(const std::string& label, std::string script);

  platform::webview::Shell& shell_;
  const CommandAuthority& authority_;
  const std::string key_;
  Dispatcher dispatcher_;
  PluginRouter router_;
  std::atomic<ServedPages*> served_{nullptr};
  std::atomic<bool> warned_{false};
  std::mutex mu_;  // guards listening_
  // label → event → number of page subscriptions
  std::map<std::string, std::map<std::string, int>, std::less<>> listening_;
};

}  // namespace kestrune::app::shell
