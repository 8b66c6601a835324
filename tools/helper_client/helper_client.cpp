/*
 * Talks to the desktop helper in two stages: the service pipe yields one Endpoint reply, and that
 * reply's name and pid lead to the worker's pipe, where the requests go one at a time. A
 * connection mode is carried from request to request, because the reply table uses it to decide
 * whether an answer is to be read. The first failure ends the run, so later requests are not sent.
 */
#include "tools/helper_client/helper_client.hpp"

#include <charconv>
#include <chrono>
#include <thread>

#include "kestrune-desktop-helper/pipe/connect.hpp"
#include "kestrune-desktop-helper/reply_table.hpp"

namespace kestrune::tools::helper_client {
namespace {

namespace dh = kestrune::desktop_helper;

constexpr std::chrono::seconds kEndpointWait{5};
constexpr std::chrono::seconds kReplyWait{20};

void line(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  // Flushed per line, so a reader on the other end sees each reply while later requests or pauses
  // are still running.
  std::fflush(out);
}

int failed(std::FILE* out, std::string_view text) {
  line(out, std::string(kErrorPrefix) + std::string(text));
  return 1;
}

}  // namespace

int run(const std::vector<std::string>& requests, std::FILE* out, const core::fs::EnvLookup& env) {
  auto pipes = platform::unix_pipes(dh::pipe::service_folder(env));
  const dh::security::System system = dh::security::system_from_env(platform::os_processes(), env);

  // No pid is known yet, hence false and 0; the second connection passes true and the pid from the
  // Endpoint.
  auto service = dh::pipe::connect_server(*pipes, system, dh::pipe::kServicePipe, false, 0);
  if (!service) return failed(out, service.error().to_string());
  auto endpoint = dh::pipe::read_frame<dh::Reply>(**service, kEndpointWait);
  if (!endpoint) return failed(out, endpoint.error().to_string());
  const auto* named = std::get_if<dh::Reply::Endpoint>(&endpoint->value);
  if (named == nullptr) return failed(out, std::string(kUnexpectedReply) + endpoint->encode());
  line(out, std::string(kEndpointPrefix) + named->name + " " + std::to_string(named->pid));

  auto worker = dh::pipe::connect_server(*pipes, system, named->name, true, named->pid);
  service.value().reset();  // the service connection stays open until the worker's is
  if (!worker) return failed(out, worker.error().to_string());

  dh::ConnectionMode mode = dh::ConnectionMode::Fresh;
  for (const std::string& text : requests) {
    if (text.starts_with(kSleepPrefix)) {
      unsigned ms = 0;
      const char* first = text.data() + kSleepPrefix.size();
      const char* last = text.data() + text.size();
      auto [end, ec] = std::from_chars(first, last, ms);
      // All the text after the prefix must be digits: "sleep:250" pauses 250 ms, while "sleep:",
      // "sleep:2s" and "sleep:-5" end the run.
      if (ec != std::errc() || end != last || first == last) return failed(out, std::string(kBadSleep) + text);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      continue;
    }
    auto request = dh::Request::decode(text);
    if (!request) return failed(out, request.error().to_string());
    const dh::ReplyRule rule = dh::reply_rule(mode, request.value());
    if (auto w = dh::pipe::write_frame(**worker, request.value()); !w) return failed(out, w.error().to_string());
    // Reading after an unanswered request would wait up to kReplyWait for nothing and then fail
    // the run.
    if (dh::is_answered(rule.answer)) {
      auto reply = dh::pipe::read_frame<dh::Reply>(**worker, kReplyWait);
      if (!reply) return failed(out, reply.error().to_string());
      line(out, reply->encode());
    }
    // Pauses skip this through continue, so they leave the mode as it was.
    mode = rule.next;
  }
  return 0;
}

}  // namespace kestrune::tools::helper_client
