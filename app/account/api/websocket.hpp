#pragma once
// A WebSocket in the client role on a connection of the account client: the
// upgrade request is ours (its key, its headers, its checks), the protocol
// after it is Beast's. Beast stays in client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::api {

// The largest message a link reads; a longer one ends the connection.
inline constexpr std::size_t kWebSocketMessageLimit = 1024 * 1024;
// The client's masking buffer: a tunnel frame (16 KiB and its header) with its message header.
inline constexpr std::size_t kWebSocketWriteBuffer = 32 * 1024;

class WebSocket {
 public:
  enum class ReadKind : std::uint8_t { Text, Binary, Closed, Error };
  struct ReadResult {
    ReadKind kind = ReadKind::Error;
    std::string data;  // the message, or the error's text
  };

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Called on the socket's strand for every ping and pong that arrives.
  void on_control(std::function<void()> seen);
  // One message. A close frame and the end of the stream are Closed. At most
  // one read at a time, on the socket's strand.
  core::runtime::Task<ReadResult> read();
  // One text message, or a ping with an empty payload; the error's text on
  // failure. At most one write at a time, on the socket's strand.
  core::runtime::Task<std::optional<std::string>> write_text(std::string text);
  // One binary message; the bytes are read in place and must stay until it ends.
  core::runtime::Task<std::optional<std::string>> write_binary(ByteView bytes);
  core::runtime::Task<std::optional<std::string>> ping();
  // Closes the connection under the socket at once: a pending read or write
  // ends. Call on the socket's strand.
  void close();
  // The strand every operation of the socket runs on.
  const core::runtime::Executor& executor() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct UpgradeRequest {
  std::string url;
  std::string authorization;  // the whole header value; never logged
  std::string key;            // Sec-WebSocket-Key
  // Whether the server's Sec-WebSocket-Accept (absent: none) is right for the key.
  std::function<bool(const std::optional<std::string_view>&)> accept_ok;
  std::size_t message_limit = kWebSocketMessageLimit;
};

struct UpgradeFailure {
  enum class Kind : std::uint8_t { Transport, TimedOut, Status, BadAccept, TakeOver };
  Kind kind = Kind::Transport;
  std::string text;          // the transport's or the take-over's text
  std::uint16_t status = 0;  // Kind::Status
};

}  // namespace kestrune::app::account::api
