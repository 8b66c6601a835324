#pragma once
// Sending one file to the peer of a live session. The sender first asks
// whether the receiver acknowledges: if it does, 1,191-byte chunks go out in
// binary frames paced by its acknowledgements; if it stays silent, 2,048-byte
// chunks go out at a fixed rhythm and are sent again only when it asks.
// Every message waits for room in the session's bounded queue, so a send
// holds one block of the file plus what that queue holds.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/file_send/routes.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::app::file_send {

inline constexpr std::uint64_t kPlainChunkBytes = 2048;
inline constexpr std::uint32_t kPlainBurst = 4;
inline constexpr auto kPlainPause = std::chrono::milliseconds(8);
inline constexpr auto kProbeFirstWait = std::chrono::milliseconds(400);
inline constexpr auto kProbeSecondWait = std::chrono::milliseconds(600);
inline constexpr auto kNoAckLimit = std::chrono::seconds(20);
inline constexpr auto kEndGap = std::chrono::milliseconds(30);
inline constexpr std::uint32_t kFastResendBurst = 16;
inline constexpr auto kFastResendPause = std::chrono::milliseconds(1);
// The receiver never asks for more than this in one request.
inline constexpr std::size_t kResendMaxIndexes = 900;

inline constexpr std::string_view kSendStart = "file send: start";
inline constexpr std::string_view kSendDone = "file send: done";
inline constexpr std::string_view kNoAckStop = "file send: no ack from the receiver, stop";
inline constexpr std::string_view kResendOtherSession = "file send: a resend request from another session, ignored";
inline constexpr std::string_view kResendAsked = "file send: resend asked";

using Progress = std::shared_ptr<std::atomic<std::uint64_t>>;

struct SendRequest {
  std::string name;
  FileSource source;
  SessionSender session;
  std::uint64_t size = 0;
  Progress progress;  // optional; bytes the receiver has (acknowledged, or sent in plain mode)
  std::uint32_t id = 0;
};

using Clock = core::runtime::Clock;

// The whole send; true only when every chunk went out (acknowledged in the
// paced mode) and the closing FileEnd pair was queued.
boost::asio::awaitable<bool> run_send(SendRequest request, Clock& clock = core::runtime::system_clock());

// run_send under a fresh random transfer id, without a progress counter.
boost::asio::awaitable<bool> start_send(std::string name, FileSource source, SessionSender session, std::uint64_t size,
                                        Clock& clock = core::runtime::system_clock());

// Sends a regular file (links followed) under its final name; false before
// any message for anything else, a folder included.
boost::asio::awaitable<bool> send_path(SessionSender session, std::filesystem::path path,
                                       Clock& clock = core::runtime::system_clock());

// FileEnd, 30 ms, FileEnd again; true when both were queued.
boost::asio::awaitable<bool> send_end(SessionSender session, std::uint32_t id,
                                      Clock& clock = core::runtime::system_clock());

// Serves one FileResend from the peer over `session`.
boost::asio::awaitable<bool> on_resend(std::vector<std::uint32_t> missing, SessionSender session, std::uint32_t id,
                                       Clock& clock = core::runtime::system_clock());

}  // namespace kestrune::app::file_send
