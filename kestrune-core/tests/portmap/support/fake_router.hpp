#pragma once
// Stand-in routers on 127.0.0.1 for the port mapping tests: a UDP server
// (PCP / NAT-PMP gateway, SSDP responder) and an HTTP server that closes the
// connection after each answer (description and SOAP endpoint). Each is
// scripted per case by a function of the request and records every request
// with the time it arrived.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::core::portmap::testing {

struct RecordedRequest {
  std::string bytes;
  std::chrono::steady_clock::time_point at;
  std::uint16_t from_port = 0;
};

// One bound UDP socket on 127.0.0.1; every datagram goes to the script, whose
// answers are sent back to its sender in order.
class FakeUdpServer {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& request, std::size_t index)>;
  explicit FakeUdpServer(Script script);
  ~FakeUdpServer();
  FakeUdpServer(const FakeUdpServer&) = delete;
  FakeUdpServer& operator=(const FakeUdpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests() const;

 private:
  void run();
  Script script_;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

struct HttpAnswer {
  std::string bytes;                        // written as they are
  std::chrono::milliseconds delay{0};       // before writing
  bool close_without_answer = false;
};

// Accepts on 127.0.0.1, reads one request (head, then Content-Length bytes),
// answers by the script and closes.
class FakeHttpServer {
 public:
  using Script = std::function<HttpAnswer(const std::string& request, std::size_t index)>;
  explicit FakeHttpServer(Script script);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;

 private:
  void run();
  Script script_;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

// A UPnP control endpoint on a FakeHttpServer: every GetExternalIPAddress is
// answered with `external_xml` inside a 200 envelope; each other action takes
// the next scripted answer (a bare 500 when they are used up).
class FakeSoapEndpoint {
 public:
  FakeSoapEndpoint();
  void set_external(std::string xml);
  void script(std::vector<HttpAnswer> answers);
  std::uint16_t port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  HttpAnswer answer(const std::string& request);
  std::mutex lock_;
  std::string external_ = "<m:NewExternalIPAddress> 198.51.100.9 </m:NewExternalIPAddress>";
  std::vector<HttpAnswer> answers_;
  std::size_t next_ = 0;
  FakeHttpServer server_;
};

// "HTTP/1.1 <status> X" with the body and Connection: close.
std::string fake_http_answer(int status, const std::string& body, const std::string& extra_headers = {});

}  // namespace kestrune::core::portmap::testing
