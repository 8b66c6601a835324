// The request thread: the only user of the worker pipe once the client runs.

#include "common/overloaded.hpp"
#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"

namespace kestrune::desktop_helper::client {
namespace {

enum class Next { Continue, Leave };

// One request written and its reply read and acted on.
Next poll(LoopContext& c, const Request& request) {
  if (!pipe::write_frame(*c.worker, request)) return Next::Leave;
  auto reply = pipe::read_frame<Reply>(*c.worker, kReplyWait);
  if (!reply) return Next::Leave;
  return std::visit(overloaded{
                        [](const Reply::Ok&) { return Next::Continue; },
                        [&](const Reply::State& s) {
                          c.cells->output.store(s.output, std::memory_order_release);
                          c.cells->build_gen.store(s.build_gen, std::memory_order_release);
                          c.cells->encode_us.store(s.encode_us, std::memory_order_release);
                          return s.alive ? Next::Continue : Next::Leave;
                        },
                        // Err and whatever the application never asks for.
                        [](const auto&) { return Next::Leave; },
                    },
                    reply->value);
}

}  // namespace

void request_loop(LoopContext c) {
  const platform::Clock& clock = platform::system_clock();
  platform::MonoTime last_poll = clock.now();
  while (c.cells->alive.load(std::memory_order_acquire)) {
    QueueTake taken = c.queue.take_until(clock.now() + kPollInterval);
    if (taken.disconnected) break;
    Request request = taken.request ? std::move(*taken.request) : Request{Request::State{}};
    if (taken.request && c.input_only && !request.is<Request::State>()) {
      // Input is never answered, so it is not waited for.
      if (!pipe::write_frame(*c.worker, request)) break;
      if (clock.now() - last_poll < kPollInterval) continue;
      request = Request{Request::State{}};
    }
    last_poll = clock.now();
    if (c.input_only) request = Request{Request::State{}};
    if (poll(c, request) == Next::Leave) break;
  }
  // Keys and buttons still held on the worker's desktop are let go.
  (void)pipe::write_frame(*c.worker, Request{Request::FlushHeld{}});
  c.cells->alive.store(false, std::memory_order_release);
  c.worker.reset();
}

}  // namespace kestrune::desktop_helper::client
