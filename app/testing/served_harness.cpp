// The real start-up in served mode with a recording dispatcher, for the page
// tests: "record" keeps {label, n} of each call in arrival order (a
// synchronous command: it runs on the main loop), "recorded" answers that
// list, "open_approval" opens an approval window natively by its id with the
// given peer and password state, "ping" answers its arguments.
//
//   kestrune-served-harness --serve-ui 127.0.0.1:0 [kestrune arguments...]

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/auth/approval.hpp"
#include "app/run.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace {

using namespace kestrune::app;
namespace json = kestrune::core::json;

std::string text_arg(const json::Value& args, std::string_view key) {
  const auto* v = args.find(key);
  return v && v->is_string() ? *v->if_string() : std::string();
}

shell::Dispatcher make_dispatcher(const shell::AppHandle& app) {
  struct Log {
    std::mutex mu;  // guards calls
    json::Value calls = json::Value::array();
  };
  auto log = std::make_shared<Log>();
  return [app, log](const shell::Call& call, const shell::Reply& reply) {
    if (call.command == "record") {
      json::Value entry = json::Value::object();
      entry.set("label", call.label);
      const auto* n = call.args.find("n");
      entry.set("n", n ? *n : json::Value());
      entry.set("main", app.shell->on_main_thread());
      std::scoped_lock lock(log->mu);
      log->calls.push_back(std::move(entry));
      return reply(json::Value());
    }
    if (call.command == "recorded") {
      std::scoped_lock lock(log->mu);
      return reply(log->calls);
    }
    if (call.command == "open_approval") {
      const auto* id = call.args.find("id");
      auto opened = auth::open_approval_window(app, id && id->as_u64() ? *id->as_u64() : 0,
                                               text_arg(call.args, "peer"), text_arg(call.args, "pw"));
      if (!opened) return reply(kestrune::Err(json::Value("the approval window did not open")));
      return reply(json::Value());
    }
    if (call.command == "ping") return reply(call.args);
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
