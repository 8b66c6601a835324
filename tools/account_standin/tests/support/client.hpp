#pragma once
// A small HTTPS and WebSocket client on Beast for the stand-in's tests: it
// verifies the server against a CA file as a real client would, keeps its
// connection alive between requests, and bounds every step in time. Beast
// stays in client.cpp.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tools/account_standin/records.hpp"

namespace kestrune::tools::account_standin::testing {

inline constexpr std::chrono::milliseconds kStepLimit{5000};

struct ClientOptions {
  std::string host = "127.0.0.1";  // what the client connects to and checks the certificate against
  std::uint16_t port = 0;
  bool tls = true;
  std::string ca_file;  // trusted CA certificates; none: nothing is trusted
  bool verify = true;
  std::chrono::milliseconds limit = kStepLimit;
  std::size_t body_limit = 16u << 20;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;
  bool chunked = false;
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects and finishes the TLS handshake; the failure's text.
  Result<void, std::string> connect();
  // One request on the kept-alive connection, or on a new one when there is
  // none. A failure closes the connection.
  Result<HttpResponse, std::string> request(const std::string& method, const std::string& target,
                                            const std::string& body = {}, const std::vector<Header>& headers = {});
  bool connected() const;
  // Whether the server has closed the kept-alive connection (waits up to `within`).
  bool closed_by_server(std::chrono::milliseconds within);
  void disconnect();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct LinkFrame {
  FrameKind kind = FrameKind::Text;
  std::string data;
};

class LinkClient {
 public:
  // The upgrade of /v1/link (or `path`, such as /v1/tunnel) with "Authorization: Bearer <credential>" (none
  // when empty). A refusal carries the status of the answer (0 for none) and
  // the client's text.
  struct Refusal {
    unsigned status = 0;
    std::string text;
  };
  static Result<std::unique_ptr<LinkClient>, Refusal> open(const ClientOptions& options,
                                                           const std::string& credential,
                                                           const std::string& path = "/v1/link");
  ~LinkClient();

  // The next text or binary frame, or a close (kind Close); none after `within`.
  std::optional<LinkFrame> read(std::chrono::milliseconds within = kStepLimit);
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  // Sends a ping and reads until its pong arrives; false after `within`.
  // Frames read meanwhile are kept for read().
  bool ping_answered(const std::string& payload, std::chrono::milliseconds within);

  struct Impl;

 private:
  explicit LinkClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::tools::account_standin::testing
