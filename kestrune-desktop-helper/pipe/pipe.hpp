#pragma once
// Pipe instances, frames and deadlines between the application, the service
// and its workers. A frame is a 4-byte little-endian length from 1 to 4096
// and one compact JSON message. Readers never block in a read: they wait for
// data at most 5 ms at a time, so a stop flag and a deadline are always seen.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "kestrune-desktop-helper/reply.hpp"
#include "kestrune-desktop-helper/request.hpp"
#include "platform/clock.hpp"
#include "platform/pipe.hpp"

namespace kestrune::desktop_helper::pipe {

inline constexpr std::string_view kServicePipe = "\\\\.\\pipe\\Kestrune.Desktop.v1";
inline constexpr std::string_view kWorkerPipePrefix = "\\\\.\\pipe\\Kestrune.Desktop.";
inline constexpr std::size_t kWorkerDigits = 32;
inline constexpr std::string_view kCancelEventPrefix = "Global\\Kestrune.Desktop.Stop.";

inline constexpr std::size_t kMaxFrameBytes = 4096;
inline constexpr std::size_t kLengthBytes = 4;
inline constexpr std::chrono::milliseconds kReadPoll{5};

inline constexpr std::string_view kInvalidFrameSize = "invalid desktop-helper frame size";
inline constexpr std::string_view kWorkerStopped = "desktop worker stopped";
inline constexpr std::string_view kResponseTimedOut = "desktop-helper response timed out";
inline constexpr std::string_view kFailedToFill = "failed to fill whole buffer";
inline constexpr std::string_view kFailedToWrite = "failed to write whole buffer";
inline constexpr std::string_view kInvalidWorkerEndpoint = "invalid worker endpoint";

// Where the sockets of the pipes live: KESTRUNE_SERVICE_DIR, else /run/kestrune.
inline constexpr std::string_view kServiceDirEnv = "KESTRUNE_SERVICE_DIR";
inline constexpr std::string_view kDefaultServiceDir = "/run/kestrune";
std::filesystem::path service_folder(const core::fs::EnvLookup& env = core::fs::process_env);

using Pipe = std::unique_ptr<platform::PipeHandle>;
using StopFlag = std::atomic<bool>;
using FrameBuffer = std::array<std::uint8_t, kMaxFrameBytes>;

// --- instances (the serving side)

Result<Pipe> create_instance(platform::PipeSystem& pipes, std::string_view name, bool first);
// True once a client is connected; a client that hung up before it was seen
// is let go and the instance listens on.
Result<bool> poll_connect(platform::PipeHandle& pipe);
Result<std::uint32_t> client_pid(platform::PipeHandle& pipe);

// --- frames

// One frame holding `payload`; a payload of 0 or more than 4096 bytes is
// refused before anything is written.
Result<void> write_payload(platform::PipeHandle& pipe, std::string_view payload);
Result<void> write_frame(platform::PipeHandle& pipe, const Request& message);
Result<void> write_frame(platform::PipeHandle& pipe, const Reply& message);

// Fills `buffer` exactly by `deadline`; the stop flag, when given, ends the
// wait as soon as it is raised.
Result<void> read_exact_until(platform::PipeHandle& pipe, std::span<std::uint8_t> buffer, platform::MonoTime deadline,
                              const StopFlag* stop, const platform::Clock& clock = platform::system_clock());

// One frame's payload, length and payload within one deadline (now + timeout).
Result<std::string_view> read_payload(platform::PipeHandle& pipe, FrameBuffer& buffer,
                                      std::chrono::nanoseconds timeout, const StopFlag* stop = nullptr,
                                      const platform::Clock& clock = platform::system_clock());

// One frame decoded as a Request or a Reply; a decoding failure is worded by the JSON reader.
template <class Message>
Result<Message> read_frame(platform::PipeHandle& pipe, std::chrono::nanoseconds timeout,
                           const StopFlag* stop = nullptr, const platform::Clock& clock = platform::system_clock()) {
  FrameBuffer buffer;
  KR_TRY(std::string_view payload, read_payload(pipe, buffer, timeout, stop, clock));
  auto message = Message::decode(payload);
  if (!message) return fail(ErrorKind::InvalidData, message.error().to_string());
  return std::move(message).value();
}

// --- names

// The cancel event of a worker endpoint (the prefix and 32 hexadecimal digits).
Result<std::string> cancel_event_name(std::string_view endpoint);

}  // namespace kestrune::desktop_helper::pipe
