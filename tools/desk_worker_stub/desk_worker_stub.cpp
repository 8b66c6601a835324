/*
 * Plays a service and one worker over two pipes from a single thread, following a script read from
 * the arguments. run creates both pipe instances, gives up its account if asked, prints the ready
 * line, writes one reply to the first service client and then waits for a worker client. From
 * there serve_worker loops: read a frame, log it, look up the rule for the current mode, reply,
 * move to the rule's next mode. The return values of Output become the exit code, 0 for an ending
 * and 1 for a setup that failed.
 */
#include "tools/desk_worker_stub/desk_worker_stub.hpp"

// Only to give up root after binding, which the stand-in alone needs.
#include <grp.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/reply_table.hpp"
#include "platform/files.hpp"

namespace kestrune::tools::desk_worker_stub {
namespace {

namespace dh = kestrune::desktop_helper;
using namespace std::chrono_literals;

constexpr auto kAcceptPoll = 5ms;
constexpr auto kServiceClientWait = 20s;
constexpr auto kWorkerClientWait = 10s;
constexpr auto kRequestWait = 5s;
constexpr std::size_t kDefaultNameBytes = dh::pipe::kWorkerPipePrefix.size() + dh::pipe::kWorkerDigits;
constexpr std::uint32_t kStateOutput = 2;
constexpr std::uint32_t kStateEncodeUs = 4000;

enum class StartReply { Ok, State, Err };

struct Script {
  std::size_t name_bytes = kDefaultNameBytes;
  // Unset means this process's own id; an optional keeps that apart from a given 0.
  std::optional<std::uint32_t> endpoint_pid;
  bool service_ok = false;
  StartReply start = StartReply::Ok;
  std::string err_text = "capture failed";
  bool dead = false;
  // Unset sets no limit, while 0 drops every reply from the first one on.
  std::optional<std::size_t> answers;
  std::optional<std::uint32_t> drop_to;
};

// Borrows the stream and never closes it. Each line is flushed, because stdout is usually
// block-buffered when it is not a terminal and a reader waiting for a line would not see it in
// time.
class Output {
 public:
  explicit Output(std::FILE* out) : out_(out) {}
  void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  // Returns 0 even when the reason is a read error or a timeout: once the pipes are up, any ending
  // counts as a finished run.
  int end(std::string_view why) {
    line(std::string(kEndPrefix) + std::string(why));
    return 0;
  }
  int failed(std::string_view why) {
    line("error: " + std::string(why));
    return 1;
  }

 private:
  std::FILE* out_;
};

// Takes the string only if all of it is one number in N's range: "12x" stops short of the end,
// "-1" is refused for an unsigned N, and 4294967296 overflows a 32-bit one.
template <class N>
bool parse(const std::string& s, N& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Any unknown option, missing value or bad number rejects the whole list. A repeated option
// overwrites the earlier one. Values are taken as they stand, so "--err-text --dead" sets the text
// to "--dead" and leaves the flag alone.
std::optional<Script> parse_script(const std::vector<std::string>& args) {
  Script s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    const std::string v = has_value ? args[i + 1] : "";
    if (a == "--dead") {
      s.dead = true;
      continue;
    }
    if (!has_value) return std::nullopt;
    // Steps onto the value, so that the loop's own increment lands on the next option.
    ++i;
    if (a == "--name-length") {
      if (!parse(v, s.name_bytes)) return std::nullopt;
    } else if (a == "--endpoint-pid") {
      std::uint32_t pid = 0;
      if (!parse(v, pid)) return std::nullopt;
      s.endpoint_pid = pid;
    } else if (a == "--service-reply") {
      if (v != "ok") return std::nullopt;
      s.service_ok = true;
    } else if (a == "--start-reply") {
      if (v == "ok") {
        s.start = StartReply::Ok;
      } else if (v == "state") {
        s.start = StartReply::State;
      } else if (v == "err") {
        s.start = StartReply::Err;
      } else {
        return std::nullopt;
      }
    } else if (a == "--err-text") {
      s.err_text = v;
    } else if (a == "--answers") {
      std::size_t n = 0;
      if (!parse(v, n)) return std::nullopt;
      s.answers = n;
    } else if (a == "--drop-to") {
      std::uint32_t uid = 0;
      if (!parse(v, uid)) return std::nullopt;
      s.drop_to = uid;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

// The prefix, then random hexadecimal digits up to the length asked for.
std::string endpoint_name(std::size_t bytes) {
  std::string name(dh::pipe::kWorkerPipePrefix);
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  while (name.size() < bytes) name += kHex[rd() % 16];
  // Matters only when bytes is below the prefix length: the loop then adds nothing and the prefix
  // itself is cut, down to an empty name for 0.
  name.resize(bytes);
  return name;
}

// Polls until the bound on the steady clock, which changes to the wall clock do not move. False
// stands for a failed poll as well as for a bound that ran out, so callers report both alike.
bool await_client(platform::PipeHandle& instance, std::chrono::nanoseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto c = dh::pipe::poll_connect(instance);
    if (!c) return false;
    if (c.value()) return true;
    std::this_thread::sleep_for(kAcceptPoll);
  }
  return false;
}

// The user id goes last: once it is no longer root, the process may not change its groups. Setting
// the real, effective and saved ids together leaves no way back. The first failing call stops the
// chain.
bool drop_to(std::uint32_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

int serve_worker(platform::PipeHandle& pipe, const Script& script, Output& out) {
  const auto start = std::chrono::steady_clock::now();
  dh::ConnectionMode mode = dh::ConnectionMode::Fresh;
  bool capturing = false;
  std::uint32_t states = 0;
  std::optional<std::size_t> answers = script.answers;
  for (;;) {
    auto request = dh::pipe::read_frame<dh::Request>(pipe, kRequestWait);
    if (!request) return out.end(request.error().to_string());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Logged before the validity check, so a refused request still shows up in the output.
    out.line(std::string(kRequestPrefix) + std::to_string(ms.count()) + " " + request->encode());
    if (!request->is_valid()) return out.end("invalid " + std::string(request->op()));
    // Judged by the mode the earlier requests led to; mode moves on only at the end of the loop,
    // after the reply is written.
    const dh::ReplyRule rule = dh::reply_rule(mode, request.value());
    std::optional<dh::Reply> reply;
    switch (rule.answer) {
      case dh::Answer::StartOutcome:
        switch (script.start) {
          case StartReply::Ok:
            capturing = true;
            reply = dh::Reply::Ok{};
            break;
          // Leaves capturing false, so a later StateOrOk is answered with Ok. The count is sent as
          // it stands, without being raised.
          case StartReply::State: reply = dh::Reply::State{kStateOutput, states, kStateEncodeUs, !script.dead}; break;
          case StartReply::Err: reply = dh::Reply::Err{script.err_text}; break;
        }
        break;
      case dh::Answer::Ok: reply = dh::Reply::Ok{}; break;
      case dh::Answer::StateOrOk:
        if (capturing) {
          // Raised before use: the first state reply after a successful start carries 1, the next
          // 2.
          reply = dh::Reply::State{kStateOutput, ++states, kStateEncodeUs, !script.dead};
        } else {
          reply = dh::Reply::Ok{};
        }
        break;
      case dh::Answer::None: break;
      case dh::Answer::End: return out.end("ended by " + std::string(request->op()));
    }
    // Only a request that has a reply uses up the count. With 2, the first two replies go out and
    // later ones are dropped, yet the capture state and the mode advance as if they had been sent.
    if (reply && answers) {
      if (*answers == 0) reply.reset();
      else --*answers;
    }
    if (reply) {
      if (auto w = dh::pipe::write_frame(pipe, *reply); !w) return out.end(w.error().to_string());
    }
    mode = rule.next;
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* stream) {
  Output out(stream);
  const auto script = parse_script(args);
  if (!script) return out.failed("usage: see desk_worker_stub.hpp");

  auto pipes = platform::unix_pipes(dh::pipe::service_folder());
  auto service = dh::pipe::create_instance(*pipes, dh::pipe::kServicePipe, true);
  if (!service) return out.failed(service.error().to_string());
  const std::string name = endpoint_name(script->name_bytes);
  // A name the folder cannot hold is still handed out: the client must refuse it first.
  auto worker = dh::pipe::create_instance(*pipes, name, true);
  // Comes after both instances are created, so that creating them still runs under the starting
  // account, and before the ready line, so that clients meet the process under its final one.
  if (script->drop_to && !drop_to(*script->drop_to)) return out.failed("cannot change account");
  out.line(kReady);

  if (!await_client(**service, kServiceClientWait)) return out.end("no service client");
  const auto own = static_cast<std::uint32_t>(platform::current_pid());
  const dh::Reply answer = script->service_ok ? dh::Reply{dh::Reply::Ok{}}
                                              : dh::Reply{dh::Reply::Endpoint{name, script->endpoint_pid.value_or(own)}};
  if (auto w = dh::pipe::write_frame(**service, answer); !w) return out.end(w.error().to_string());
  // Looked at only now, after the endpoint has gone out, so a worker pipe that could not be made
  // ends the run with 0, unlike a failed service pipe.
  if (!worker) return out.end("worker pipe unavailable: " + worker.error().to_string());
  if (!await_client(**worker, kWorkerClientWait)) return out.end("no worker client");
  out.line(kWorkerClient);
  // The service instance is held until the worker client has arrived and given up before the first
  // worker request is read.
  service.value().reset();
  return serve_worker(**worker, *script, out);
}

}  // namespace kestrune::tools::desk_worker_stub
