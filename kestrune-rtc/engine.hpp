#pragma once
// The WebRTC engine's connection half: a browser's offer in, our answer out,
// ICE-lite checks answered, DTLS-SRTP set up. It does no I/O of its own: the
// owner feeds it datagrams and instants and drains what it wants sent. One
// owner calls it at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "kestrune-rtc/types.hpp"
#include "platform/clock.hpp"

namespace kestrune::rtc {

struct Config {
  bool h264 = true;
  bool opus = true;
  int playout_delay_extension_id = 12;
};

struct Candidate {
  enum class Type { host, server_reflexive };
  Type type = Type::host;
  Endpoint address;
  std::optional<Endpoint> base;  // a server-reflexive candidate's local address
  std::string protocol = "udp";
};

struct PayloadConfig {
  std::uint8_t pt = 0;
  std::string codec;  // "H264" or "opus"
  std::string fmtp;
  friend bool operator==(const PayloadConfig&, const PayloadConfig&) = default;
};

enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected };

struct Transmit {
  Endpoint source, destination;
  std::vector<std::uint8_t> bytes;
};
struct Timeout {
  platform::MonoTime instant;
};
struct Connected {};
struct IceStateChanged {
  IceConnectionState state;
};
using Event = std::variant<Connected, IceStateChanged>;
using Output = std::variant<Transmit, Timeout, Event>;

// A parsed offer, kept opaque to the engine's users.
struct Offer;
struct OfferDeleter {
  void operator()(Offer*) const;
};
using OfferPtr = std::unique_ptr<Offer, OfferDeleter>;

enum class DtlsRole { server, client };

class Engine {
 public:
  static Result<std::unique_ptr<Engine>, std::string> create(const Config& config, platform::MonoTime now);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static Result<OfferPtr, std::string> parse_offer(std::string_view text);
  Result<void, std::string> add_local_candidate(const Candidate& candidate);
  Result<std::string, std::string> accept_offer(const Offer& offer);

  // Whether a datagram is this engine's to handle.
  bool accepts(const Endpoint& source, const Endpoint& destination, std::span<const std::uint8_t> bytes) const;
  Result<void, std::string> handle_input(const Endpoint& source, const Endpoint& destination,
                                         std::span<const std::uint8_t> bytes, platform::MonoTime now);
  Result<void, std::string> handle_timeout(platform::MonoTime now);
  // Transmits and events first, then one Timeout: the instant to call handle_timeout.
  Output poll_output();

  std::vector<PayloadConfig> codecs() const;
  std::optional<std::vector<std::uint8_t>> media(const MediaId& mid) const;
  std::vector<MediaId> mids() const;

  // Our certificate's SHA-256 fingerprint, "AB:CD:...".
  std::string fingerprint() const;
  std::optional<DtlsRole> dtls_role() const;
  IceConnectionState ice_state() const;
  // Media may go out: connected, keys in place, consent fresh.
  bool may_send_media() const;

  // SRTP with the keys of the handshake (the media writer's and RTCP's way in).
  Result<std::vector<std::uint8_t>, std::string> protect_rtp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>, std::string> unprotect_rtcp(std::span<const std::uint8_t> packet);

  // Queues a DTLS close_notify.
  void close();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::rtc
