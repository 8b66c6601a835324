/*
 * Serves scripted answers over UDP and HTTP on the loopback address for tests of port mapping
 * clients. Each server binds a port chosen by the kernel, then runs one thread that polls its
 * socket together with a stop pipe. A request is recorded under the lock before the script is
 * called, so a client that holds its answer can already find the request in the record. Scripts
 * run on the server's thread, so whatever they refer to must outlive the server. The SOAP endpoint
 * is a script on top of the HTTP server.
 */
#include "portmap/support/fake_router.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kestrune::core::portmap::testing {

namespace {

// The port is left at zero in the address, so the kernel picks a free one; getsockname then reads
// it back for the caller.
int fake_router_bind(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits for `fd` or the stop pipe; false when stopping.
bool fake_router_wait(int fd, int stop_fd, int timeout_ms = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, timeout_ms);
    // A signal restarts the wait with the full timeout.
    if (n < 0 && errno == EINTR) continue;
    // A timeout also gives false, so a caller that passes one cannot tell it from a stop.
    if (n <= 0) return false;
    // The stop pipe wins even when data is ready too.
    return (p[1].revents == 0);
  }
}

}  // namespace

FakeUdpServer::FakeUdpServer(Script script) : script_(std::move(script)) {
  fd_ = fake_router_bind(SOCK_DGRAM, port_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because the thread uses the socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

FakeUdpServer::~FakeUdpServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // The stop byte is never read, so the pipe stays readable and every later wait sees it. Joining
  // before the closes keeps the thread off closed descriptors.
  thread_.join();
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<RecordedRequest> FakeUdpServer::requests() const {
  std::lock_guard g(lock_);
  return requests_;
}

void FakeUdpServer::run() {
  char buf[4096];
  while (fake_router_wait(fd_, stop_pipe_[0])) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only errors are skipped; an empty datagram gives 0 and is recorded like the others.
    if (n < 0) continue;
    std::string req(buf, static_cast<std::size_t>(n));
    std::size_t index = 0;
    {
      // Held only for the record, not during the script, so a script may itself call requests().
      std::lock_guard g(lock_);
      index = requests_.size();
      requests_.push_back({req, std::chrono::steady_clock::now(), ntohs(from.sin_port)});
    }
    for (const auto& answer : script_(req, index)) {
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

FakeHttpServer::FakeHttpServer(Script script) : script_(std::move(script)) {
  fd_ = fake_router_bind(SOCK_STREAM, port_);
  // Done before the constructor returns, so a client can connect as soon as it knows the port.
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

FakeHttpServer::~FakeHttpServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard g(lock_);
  return requests_;
}

std::size_t FakeHttpServer::connections() const {
  std::lock_guard g(lock_);
  // Counted at accept, before anything is read, so it can run ahead of the recorded requests.
  return connections_;
}

// Handles one connection at a time; a delayed answer keeps later clients waiting in the backlog.
void FakeHttpServer::run() {
  while (fake_router_wait(fd_, stop_pipe_[0])) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard g(lock_);
      ++connections_;
    }
    // The head, then as many body bytes as it announces (5 s at most).
    std::string req;
    char buf[8192];
    // Stands for "head not complete yet", which keeps the loop reading.
    std::size_t want = std::string::npos;
    while (want == std::string::npos || req.size() < want) {
      // The 5000 ms start anew with each wait. Giving up here does not drop the request: what
      // arrived is still recorded and passed to the script.
      if (!fake_router_wait(c, stop_pipe_[0], 5000)) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      const auto head_end = req.find("\r\n\r\n");
      if (want == std::string::npos && head_end != std::string::npos) {
        std::size_t body = 0;
        const auto cl = req.find("Content-Length: ");
        // The 16 skips "Content-Length: ", matched with exactly this spelling and only inside the
        // head. With the head ending at 100 and a length of 20, want becomes 100 + 4 + 20 = 124.
        if (cl != std::string::npos && cl < head_end) body = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
        want = head_end + 4 + body;
      }
    }
    std::size_t index = 0;
    {
      std::lock_guard g(lock_);
      index = requests_.size();
      requests_.push_back({req, std::chrono::steady_clock::now(), 0});
    }
    HttpAnswer answer = script_(req, index);
    if (answer.delay.count() > 0) {
      // Waits on the stop pipe instead of sleeping, so destruction cuts a long delay short.
      pollfd p{stop_pipe_[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(answer.delay.count()));
    }
    if (!answer.close_without_answer) {
      std::size_t off = 0;
      while (off < answer.bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
        // gone away into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(c, answer.bytes.data() + off, answer.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(c);
  }
}

// The server is the last member declared, so the lock and the answers exist before its thread can
// call in, and that thread is joined before they are destroyed.
FakeSoapEndpoint::FakeSoapEndpoint()
    : server_([this](const std::string& request, std::size_t) { return answer(request); }) {}

void FakeSoapEndpoint::set_external(std::string xml) {
  std::lock_guard g(lock_);
  external_ = std::move(xml);
}

void FakeSoapEndpoint::script(std::vector<HttpAnswer> answers) {
  std::lock_guard g(lock_);
  answers_ = std::move(answers);
  // A new script starts from its first answer, however far the previous one got.
  next_ = 0;
}

HttpAnswer FakeSoapEndpoint::answer(const std::string& request) {
  std::lock_guard g(lock_);
  // The closing quote is part of the match, so a longer action name does not fit. These requests
  // do not use up a scripted answer.
  if (request.find("#GetExternalIPAddress\"") != std::string::npos) {
    return HttpAnswer{fake_http_answer(200, "<s:Envelope><s:Body><u:R>" + external_ + "</u:R></s:Body></s:Envelope>")};
  }
  return next_ < answers_.size() ? answers_[next_++] : HttpAnswer{fake_http_answer(500, "")};
}

// Each extra header must bring its own CRLF, since the next one ends the head. No length is
// announced: the end of the connection marks the end of the body.
std::string fake_http_answer(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace kestrune::core::portmap::testing
