#pragma once
// The application's client of one desktop-helper worker. It finds the root
// service installed beside the application, obtains a worker from it, makes
// sure the worker's pipe is served by that worker, and then hands capture
// control or input to the worker from a request thread of its own, which
// alone uses the worker pipe. Holders only queue (never waiting for the
// worker) and read the cells the worker's state replies keep current.
//
//   auto worker = DesktopHelperClient::open_worker();
//   auto client = DesktopHelperClient::start_capture(std::move(worker).value(), Request{capture_start});
//   client->send(Request::SetBitrate{6000});
//   if (!client->alive()) ...

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "kestrune-desktop-helper/client/request_queue.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "kestrune-desktop-helper/request.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "platform/input.hpp"
#include "platform/pipe.hpp"

namespace kestrune::desktop_helper {

struct InputBackend;

namespace client {

inline constexpr std::string_view kClientTarget = "kestrune_desktop_helper::client";
inline constexpr std::string_view kNoWorker = "desktop service did not provide a worker";
inline constexpr std::string_view kUnexpectedCaptureResponse = "unexpected capture response";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";
inline constexpr std::string_view kServiceUnavailable =
    "desktop service unavailable; secure-desktop input is unavailable";

inline constexpr std::size_t kMinEndpointBytes = 26;
inline constexpr std::size_t kMaxEndpointBytes = 96;
inline constexpr std::chrono::seconds kEndpointWait{5};
inline constexpr std::chrono::seconds kReplyWait{20};
inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kPollInterval{100};

// What the client reaches the helper through: the pipes and the trust checks.
struct Connections {
  platform::PipeSystem& pipes;
  security::System trust;
};
// The pipes of the service folder and the checks as this process's environment sets them.
const Connections& process_connections();

// The worker's state as its last reply told it, shared with the request thread.
struct Cells {
  std::atomic<std::uint32_t> output{0};
  std::atomic<std::uint32_t> build_gen{0};
  std::atomic<std::uint32_t> encode_us{0};
  std::atomic<bool> alive{true};
};

// Whether an endpoint's name is a worker pipe name the client may open.
bool is_worker_endpoint(std::string_view name);

}  // namespace client

class DesktopHelperClient {
 public:
  DesktopHelperClient(DesktopHelperClient&&) noexcept = default;
  DesktopHelperClient& operator=(DesktopHelperClient&& other) noexcept;
  ~DesktopHelperClient() { stop(); }

  // The service's endpoint, then the worker pipe it names, served by the
  // worker's own process. The service pipe is closed before returning.
  static Result<pipe::Pipe> open_worker(const client::Connections& connections = client::process_connections());
  // Takes the worker pipe (closed on failure). With an initial request this
  // is a capture client, without one an input-only client.
  static Result<DesktopHelperClient> start_capture(pipe::Pipe worker, std::optional<Request> initial);
  // An input-only client's backend, or local injection into `input` when the
  // helper cannot be reached (logged, never failing).
  static InputBackend connect_for_input(const client::Connections& connections = client::process_connections(),
                                        platform::input::InputSystem& input = platform::input::os_input());

  // Queues without waiting; dropped once the client is no longer alive. A
  // full or disconnected queue drops the request and ends the client.
  void send(Request request);

  bool alive() const { return cells_ && cells_->alive.load(std::memory_order_acquire); }
  std::uint32_t output() const { return cells_ ? cells_->output.load(std::memory_order_acquire) : 0; }
  std::uint32_t build_gen() const { return cells_ ? cells_->build_gen.load(std::memory_order_acquire) : 0; }
  std::uint32_t encode_us() const { return cells_ ? cells_->encode_us.load(std::memory_order_acquire) : 0; }

  // Ends the client and waits for its thread, which may be in the middle of
  // a reply wait (up to 20 s when the worker stopped answering).
  void stop();

 private:
  DesktopHelperClient(client::RequestSender queue, std::shared_ptr<client::Cells> cells, std::thread thread)
      : queue_(std::move(queue)), cells_(std::move(cells)), thread_(std::move(thread)) {}

  client::RequestSender queue_;
  std::shared_ptr<client::Cells> cells_;
  std::thread thread_;
};

namespace client {

// What the request thread owns for its life.
struct LoopContext {
  RequestReceiver queue;
  std::shared_ptr<Cells> cells;
  pipe::Pipe worker;
  bool input_only = false;
};

// The request thread's body; it closes the worker pipe when it ends.
void request_loop(LoopContext context);

}  // namespace client
}  // namespace kestrune::desktop_helper
