// The real start-up in served mode with a scripted dispatcher, for the page
// tests.
//
// Scripts and records:
//   "harness_script" {cmd, answers: [{ok, value, delayMs}]} makes the command
//     answer by script, one answer per call, the last one repeating; an empty
//     list removes the script. Plug-in commands ("plugin:window|show") may be
//     scripted too. Answers null.
//   "harness_emit" {event, payload} emits an event to every window. Answers null.
//   "harness_calls" {cmd?} answers every call of every page (plug-in commands
//     included, the harness's own left out) as [{label, cmd, args, at_ms}],
//     oldest first, at_ms counted from the harness's start; only those of
//     `cmd` when it is given.
// Without a script, a command of the real command table answers "not
// available in this build" (as an unbuilt row of the real dispatcher does),
// plug-in commands answer as the shell does, and these answer as before:
// "record" keeps {label, n} of each call in arrival order (a synchronous
// command: it runs on the main loop), "recorded" answers that list,
// "open_approval" opens an approval window natively by its id with the
// given peer and password state, "ping" answers its arguments.
//
//   kestrune-served-harness --serve-ui 127.0.0.1:0 [kestrune arguments...]

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "app/auth/approval.hpp"
#include "app/commands/arguments.hpp"
#include "app/commands/table.hpp"
#include "app/run.hpp"
#include "app/shell/plugins.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace {

using namespace kestrune::app;
namespace json = kestrune::core::json;
using Clock = std::chrono::steady_clock;

std::string text_arg(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v && v->is_string() ? *v->if_string() : std::string();
}

struct Answer {
  bool ok = true;
  json::Value value;
  std::chrono::milliseconds delay{0};
};

// Answers that wait: one thread, for the life of the process.
class Delayer {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
      std::scoped_lock lock(mu_);
      queue_.push({Clock::now() + delay, seq_++, std::move(fn)});
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point at;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto fn = queue_.top().fn;
      queue_.pop();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;  // guards queue_, seq_, thread_
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::uint64_t seq_ = 0;
  std::thread thread_;
};

struct Harness {
  explicit Harness(shell::AppHandle a) : app(std::move(a)) {}

  shell::AppHandle app;
  Clock::time_point started = Clock::now();
  // Left to run until the process ends: a delayed answer may still be due.
  static Delayer& delayer() {
    static Delayer* d = new Delayer;
    return *d;
  }

  std::mutex mu;  // guards everything below
  json::Value calls = json::Value::array();
  std::map<std::string, std::vector<Answer>> scripts;
  std::map<std::string, std::size_t> answered;  // per scripted command
  json::Value recorded = json::Value::array();

  void note(const shell::Call& call) {
    json::Value entry = json::Value::object();
    entry.set("label", call.label);
    entry.set("cmd", call.command);
    entry.set("args", call.args);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    entry.set("at_ms", static_cast<std::int64_t>(ms));
    std::scoped_lock lock(mu);
    calls.push_back(std::move(entry));
  }

  // The script's next answer for the command, if it has one.
  std::optional<Answer> scripted(const std::string& cmd) {
    std::scoped_lock lock(mu);
    auto it = scripts.find(cmd);
    if (it == scripts.end()) return std::nullopt;
    std::size_t n = answered[cmd]++;
    return it->second[std::min(n, it->second.size() - 1)];
  }

  void answer(const Answer& a, const shell::Reply& reply) {
    shell::CommandResult r = a.ok ? shell::CommandResult(a.value) : shell::CommandResult(kestrune::Err(a.value));
    if (a.delay.count() <= 0) return reply(std::move(r));
    delayer().after(a.delay, [reply, r = std::move(r)]() mutable { reply(std::move(r)); });
  }

  shell::CommandResult set_script(const json::Value& args) {
    std::string cmd = text_arg(args, "cmd");
    if (cmd.empty()) return kestrune::Err(json::Value("harness_script needs a cmd"));
    std::vector<Answer> answers;
    if (const auto* list = args.find("answers"); list && list->if_array()) {
      for (const auto& item : *list->if_array()) {
        Answer a;
        if (const auto* ok = item.find("ok"); ok && ok->if_bool()) a.ok = *ok->if_bool();
        if (const auto* v = item.find("value")) a.value = *v;
        if (const auto* d = item.find("delayMs"); d && d->as_u64()) a.delay = std::chrono::milliseconds(*d->as_u64());
        answers.push_back(std::move(a));
      }
    }
    std::scoped_lock lock(mu);
    answered.erase(cmd);
    if (answers.empty()) {
      scripts.erase(cmd);
    } else {
      scripts[cmd] = std::move(answers);
    }
    return json::Value();
  }

  json::Value calls_of(const json::Value& args) {
    std::string cmd = text_arg(args, "cmd");
    std::scoped_lock lock(mu);
    if (cmd.empty()) return calls;
    json::Value out = json::Value::array();
    for (const auto& c : *calls.if_array()) {
      if (text_arg(c, "cmd") == cmd) out.push_back(c);
    }
    return out;
  }
};

shell::Dispatcher make_dispatcher(const shell::AppHandle& app) {
  auto h = std::make_shared<Harness>(app);

  // Plug-in commands are recorded and may be scripted too; unscripted, the
  // shell's own router answers them.
  shell::PluginContext pc{app.shell, app.bridge, app.context, app.args};
  app.bridge->set_plugin_router([h, pc](const shell::Call& call, const shell::Reply& reply) {
    h->note(call);
    if (auto a = h->scripted(call.command)) return h->answer(*a, reply);
    shell::route_plugin_command(pc, call, reply);
  });

  return [h](const shell::Call& call, const shell::Reply& reply) {
    if (call.command == "harness_script") return reply(h->set_script(call.args));
    if (call.command == "harness_emit") {
      const auto* payload = call.args.find("payload");
      shell::emit_all(h->app, text_arg(call.args, "event"), payload ? *payload : json::Value());
      return reply(json::Value());
    }
    if (call.command == "harness_calls") return reply(h->calls_of(call.args));
    h->note(call);
    if (auto a = h->scripted(call.command)) return h->answer(*a, reply);

    if (call.command == "record") {
      json::Value entry = json::Value::object();
      entry.set("label", call.label);
      const auto* n = call.args.find("n");
      entry.set("n", n ? *n : json::Value());
      entry.set("main", h->app.shell->on_main_thread());
      std::scoped_lock lock(h->mu);
      h->recorded.push_back(std::move(entry));
      return reply(json::Value());
    }
    if (call.command == "recorded") {
      std::scoped_lock lock(h->mu);
      return reply(h->recorded);
    }
    if (call.command == "open_approval") {
      const auto* id = call.args.find("id");
      auto opened = auth::open_approval_window(h->app, id && id->as_u64() ? *id->as_u64() : 0,
                                               text_arg(call.args, "peer"), text_arg(call.args, "pw"));
      if (!opened) return reply(kestrune::Err(json::Value("the approval window did not open")));
      return reply(json::Value());
    }
    if (call.command == "ping") return reply(call.args);
    if (commands::find_command(call.command)) {
      return reply(kestrune::Err(json::Value(std::string(commands::kNotAvailableText))));
    }
    reply(kestrune::Err(json::Value(shell::not_found_text(call.command))));
  };
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::core::runtime::ignore_sigpipe();
  RunInputs in;
  in.args.assign(argv, argv + argc);
  in.shell.make_dispatcher = make_dispatcher;
  return run(in);
}
