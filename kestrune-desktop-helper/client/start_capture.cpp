// The start of a client: the optional initial request, the first state, the thread.

#include "common/fatal.hpp"
#include "common/overloaded.hpp"
#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"

namespace kestrune::desktop_helper {

// Talks to the worker directly until the thread takes the pipe over: first the initial request,
// which has to be answered Ok, then a State request for the first values of the cells.
Result<DesktopHelperClient> DesktopHelperClient::start_capture(pipe::Pipe worker, std::optional<Request> initial) {
  // Every early return below closes the worker pipe with `worker`.
  const bool input_only = !initial.has_value();
  if (initial) {
    KR_TRY_VOID(pipe::write_frame(*worker, *initial));
    KR_TRY(Reply reply, pipe::read_frame<Reply>(*worker, client::kReplyWait));
    if (const auto* e = std::get_if<Reply::Err>(&reply.value)) return fail(ErrorKind::Other, e->msg);
    if (!reply.is<Reply::Ok>()) return fail(ErrorKind::InvalidData, client::kUnexpectedCaptureResponse);
  }

  auto [sender, receiver] = client::make_request_queue(client::kQueueCapacity);
  auto cells = std::make_shared<client::Cells>();

  // Asked before the thread exists, so the reply can be read here without a second reader on the
  // same pipe.
  KR_TRY_VOID(pipe::write_frame(*worker, Request{Request::State{}}));
  KR_TRY(Reply reply, pipe::read_frame<Reply>(*worker, client::kReplyWait));
  if (const auto* e = std::get_if<Reply::Err>(&reply.value)) return fail(ErrorKind::Other, e->msg);
  // An input-only worker answers ok, which leaves the cells as they are.
  if (const auto* s = std::get_if<Reply::State>(&reply.value)) {
    cells->output.store(s->output, std::memory_order_release);
    cells->build_gen.store(s->build_gen, std::memory_order_release);
    cells->encode_us.store(s->encode_us, std::memory_order_release);
    cells->alive.store(s->alive, std::memory_order_release);
  }

  std::thread thread;
  try {
    // The receiver and the pipe move to the thread for good, while cells is copied, because the
    // returned client shares it with the loop.
    thread = std::thread(client::request_loop,
                         client::LoopContext{std::move(receiver), cells, std::move(worker), input_only});
  } catch (const std::system_error&) {
    fatal(client::kSpawnFailed);
  }
  return DesktopHelperClient(std::move(sender), std::move(cells), std::move(thread));
}

DesktopHelperClient& DesktopHelperClient::operator=(DesktopHelperClient&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable terminates the process, so the old thread
    // is joined before its members are replaced.
    stop();
    queue_ = std::move(other.queue_);
    cells_ = std::move(other.cells_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void DesktopHelperClient::send(Request request) {
  if (!alive()) return;
  // A full queue counts like a missing receiver: the request was not kept, so one refusal marks
  // the client as no longer alive and later sends return at once.
  if (queue_.put(std::move(request)) != client::QueuePut::Queued) {
    cells_->alive.store(false, std::memory_order_release);
  }
}

void DesktopHelperClient::stop() {
  if (cells_) cells_->alive.store(false, std::memory_order_release);
  // Disconnecting wakes a receiver waiting in take_until; a join placed before it could sit until
  // that wait reached its deadline. After a move the cells are null, the sender has no state and
  // the thread is not joinable, so stopping does nothing.
  queue_.disconnect();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrune::desktop_helper
