#pragma once
// DTLS 1.2 with use_srtp over datagrams held in memory (internal).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::rtc {

enum class DtlsRole;

struct SrtpKeys {
  int profile = 0;  // SRTP protection profile id (1 AES128_CM_SHA1_80, 7 AEAD_AES_128_GCM)
  std::vector<std::uint8_t> local, remote;  // master key then salt, each
};

class Dtls {
 public:
  // A fresh ECDSA P-256 self-signed certificate.
  static Result<std::unique_ptr<Dtls>, std::string> create();
  ~Dtls();
  const std::vector<std::uint8_t>& fingerprint() const { return fingerprint_; }
  void set_remote_fingerprint(std::vector<std::uint8_t> digest) { remote_fingerprint_ = std::move(digest); }

  Result<void, std::string> start(DtlsRole role);
  bool started() const { return started_; }
  bool done() const { return done_; }
  // One received datagram.
  Result<void, std::string> receive(std::span<const std::uint8_t> datagram);
  // OpenSSL's retransmission timer: the time left, when one runs.
  std::optional<std::chrono::microseconds> timeout() const;
  Result<void, std::string> handle_timeout();
  Result<SrtpKeys, std::string> export_keys() const;
  void close();
  // One application data record (an SCTP packet) once the handshake is done.
  Result<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::deque<std::vector<std::uint8_t>>& outbox() { return outbox_; }
  // Application data received, one record each.
  std::deque<std::vector<std::uint8_t>>& application_in() { return app_in_; }

  // For the BIO and the verify callback.
  std::deque<std::vector<std::uint8_t>> inbox_, outbox_;
  bool fingerprint_mismatch_ = false;
  std::vector<std::uint8_t> remote_fingerprint_;
  std::deque<std::vector<std::uint8_t>> app_in_;

 private:
  Dtls() = default;
  Result<void, std::string> step();
  struct Ssl;
  std::unique_ptr<Ssl> ssl_;
  std::vector<std::uint8_t> fingerprint_;
  bool started_ = false, done_ = false, client_ = false;
};

class SrtpSession {
 public:
  static Result<std::unique_ptr<SrtpSession>, std::string> create(int profile, std::span<const std::uint8_t> key_salt,
                                                                  bool outbound);
  ~SrtpSession();
  Result<std::vector<std::uint8_t>, std::string> protect_rtp(std::span<const std::uint8_t> packet);
  // The media writer's way: no second buffer (the packet's capacity should
  // already hold the trailer).
  Result<void, std::string> protect_rtp_in_place(std::vector<std::uint8_t>& packet);
  Result<std::vector<std::uint8_t>, std::string> protect_rtcp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>, std::string> unprotect_rtp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>, std::string> unprotect_rtcp(std::span<const std::uint8_t> packet);

 private:
  SrtpSession() = default;
  void* session_ = nullptr;
};

}  // namespace kestrune::rtc
