#pragma once
// Local pipes between the application and the desktop helper: named server
// instances that clients connect to, byte streams in both directions, and the
// identity of the process at the other end as the system recorded it.
//
// A pipe is named `\\.\pipe\<name>`. On Linux it is the Unix stream socket
// `<folder>/<name>` in the service folder (root-owned 0755, created when
// missing); each socket is 0600. No abstract-namespace sockets.
//
// Every call answers a result with the system's error. Handles are never
// inherited by child processes; writes to a connection whose reader has gone
// are errors, never signals.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/os_error.hpp"

namespace kestrune::platform {

// The prefix every pipe name carries.
inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\";
// Instances one name may have at the same time.
inline constexpr std::size_t kMaxPipeInstances = 16;

// One end of a pipe: a server instance (waiting for its client, then
// connected to it) or a client's connection. Used by one thread at a time.
class PipeHandle {
 public:
  virtual ~PipeHandle() = default;

  // Server instances: one look for a client, without waiting. True once a
  // client is connected (also on every later call). A client that connected
  // and hung up again before it was seen is let go: false, still listening.
  virtual Result<bool, OsError> poll_connect() = 0;
  // The process at the other end, as recorded when the connection was made:
  // the client for a server instance, the server for a client's connection.
  virtual Result<std::uint32_t, OsError> peer_pid() = 0;
  // Waits at most `max_wait` for bytes to read and answers how many are
  // buffered (0: none yet). Once the other end has gone and nothing is left
  // to read, the answer is the broken-pipe error, at once.
  virtual Result<std::size_t, OsError> wait_readable(std::chrono::nanoseconds max_wait) = 0;
  // Takes what is buffered, at most the buffer, without waiting: 0 when
  // nothing is there yet; the broken-pipe error once the other end has gone
  // and nothing is left.
  virtual Result<std::size_t, OsError> read_available(std::span<std::uint8_t> buffer) = 0;
  // Writes some of the bytes and answers how many; blocks while the pipe is full.
  virtual Result<std::size_t, OsError> write(ByteView bytes) = 0;
};

class PipeSystem {
 public:
  virtual ~PipeSystem() = default;

  // A new server instance of the name. `first` makes it fail when the name is
  // already served (by any process); a name has at most kMaxPipeInstances
  // instances (Busy beyond).
  virtual Result<std::unique_ptr<PipeHandle>, OsError> create_instance(std::string_view name, bool first) = 0;
  // Connects to a listening instance. NotFound: no such pipe; ConnectionRefused:
  // nobody serves it; Busy: no instance free right now.
  virtual Result<std::unique_ptr<PipeHandle>, OsError> connect(std::string_view name) = 0;
};

// The file name a pipe name maps to (what follows the prefix): one plain,
// non-empty name without "/", or nothing when the pipe name is not one.
std::optional<std::string_view> pipe_file_name(std::string_view pipe_name);

// Unix stream sockets in `folder`.
std::unique_ptr<PipeSystem> unix_pipes(std::filesystem::path folder);

// Removes the socket file at `path` when nobody listens on it any more (its
// connect is refused) and it is this user's; true when it was removed.
// Anything else under the name stays.
bool remove_stale_socket(const std::filesystem::path& path);

}  // namespace kestrune::platform
