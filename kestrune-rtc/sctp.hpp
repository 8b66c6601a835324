#pragma once
// SCTP over the DTLS connection, with data channels on top (internal). One
// usrsctp stack serves the whole process without threads of its own: every
// call into it holds one process-wide mutex, and its timers run from one
// process-wide tick that any engine drives.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "kestrune-rtc/dcep.hpp"
#include "kestrune-rtc/engine.hpp"
#include "platform/clock.hpp"

struct socket;  // usrsctp's

namespace kestrune::rtc {

inline constexpr std::size_t kMaxChannelMessage = 262144;
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::uint16_t kSctpPort = 5000;

// CRC32C (Castagnoli) as SCTP's packets carry it, SSE4.2 where the CPU has it.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);
// The same a byte at a time: what CPUs without SSE4.2 run.
std::uint32_t crc32c_bytewise(std::span<const std::uint8_t> bytes);

// What an association's packets go to: filled by usrsctp's output callback
// under its own small lock, drained by the owner.
struct SctpOutbox {
  std::mutex lock;
  std::deque<std::vector<std::uint8_t>> packets;
  std::vector<std::vector<std::uint8_t>> spare;  // sent packets' buffers, for the next ones
};

class Sctp {
 public:
  // `dtls_client` picks the stream parity of the channels we open (the DTLS client's are even).
  static Result<std::unique_ptr<Sctp>, std::string> create(bool dtls_client, std::uint16_t local_port,
                                                           std::uint16_t remote_port);
  ~Sctp();
  Sctp(const Sctp&) = delete;
  Sctp& operator=(const Sctp&) = delete;

  // One packet out of a DTLS record.
  void input(std::span<const std::uint8_t> packet);
  // usrsctp's timers, for every association in the process.
  static void tick(platform::MonoTime now);
  // Reads what timers left on our socket (a lost association, a finished reset).
  void poll();
  // Packets to send as DTLS application data, moved into `into` (empty on the way in).
  void take_packets(std::deque<std::vector<std::uint8_t>>& into);
  // The taken packets once sent: their buffers are reused (`sent` is left empty).
  void recycle(std::deque<std::vector<std::uint8_t>>& sent);
  std::deque<Event>& events() { return events_; }
  // Set once the association is gone (ABORT, SHUTDOWN, lost).
  const std::optional<std::string>& failure() const { return failure_; }
  bool up() const { return up_; }

  Result<void, std::string> send(std::uint16_t id, bool binary, std::span<const std::uint8_t> bytes);
  // Opens a channel of ours (DCEP OPEN); the id it took.
  Result<std::uint16_t, std::string> open(const dcep::Open& how);
  // Closes a channel: our outgoing stream is reset.
  Result<void, std::string> close(std::uint16_t id);
  // Sends raw bytes on a stream with a PPID of the caller's (the tests' malformed messages).
  Result<void, std::string> send_raw(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes);
  // Ends the association at once with an ABORT that still goes out.
  void abort();
  // Ends it gracefully (SHUTDOWN).
  void shutdown();
  const Engine::ChannelCounters& counters() const { return counters_; }
  std::size_t open_channels() const { return channels_.size(); }

 private:
  Sctp() = default;
  struct Channel {
    bool ordered = true;
    dcep::Reliability reliability = dcep::Reliability::reliable;
    std::uint32_t reliability_value = 0;
    std::vector<std::uint8_t> partial;  // a message being reassembled
    std::uint32_t partial_ppid = 0;
    bool discarding = false;  // past the size bound: the rest of this message is dropped
  };
  void receive_all();
  void on_notification(std::span<const std::uint8_t> n);
  void on_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes, bool end);
  void on_dcep(std::uint16_t stream, std::span<const std::uint8_t> bytes);
  void reset_stream(std::uint16_t stream);
  Result<void, std::string> send_locked(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes,
                                        const Channel* how);

  std::uintptr_t token_ = 0;
  struct ::socket* sock_ = nullptr;  // named so beside the socket() call of sys/socket.h
  std::shared_ptr<SctpOutbox> outbox_;
  bool dtls_client_ = false, up_ = false;
  std::uint16_t remote_port_ = kSctpPort;
  std::map<std::uint16_t, Channel> channels_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> dcep_pieces_;
  std::deque<Event> events_;
  std::optional<std::string> failure_;
  Engine::ChannelCounters counters_;
  std::uint16_t next_own_ = 0;
};

}  // namespace kestrune::rtc
