/*
 * Gives a test a real TLS peer by running the openssl command line tool as a child process. The
 * constructor does the whole start: it writes a key and certificate into the caller's directory,
 * picks a port, spawns the server on it and polls with plain TCP connects until one is accepted. A
 * failed certificate, spawn or wait is kept as a text instead of thrown, so the port is of use
 * only while that text is empty. The child's process id ties the constructor to the destructor,
 * which ends and reaps it.
 */
#pragma once
// `openssl s_server` on 127.0.0.1 with a self-signed certificate made for
// the test, answering each line reversed; stopped with the object.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrune::app::forward::tls_test {

// A loopback port that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  // Port 0 makes the kernel choose; the endpoint then tells the number it gave.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class SelfSignedTlsServer {
 public:
  // Check `error()` after construction: empty when the server listens.
  explicit SelfSignedTlsServer(const std::filesystem::path& dir) {
    const std::string key = (dir / "tls-key.pem").string(), cert = (dir / "tls-cert.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=camera.local -days 1 -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      error_ = "the openssl program is needed to make the target's certificate";
      return;
    }
    port_ = free_loopback_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert", cert, "-key", key, "-rev",
                                     "-quiet"};
    // posix_spawnp wants mutable pointers ended by a null one. They point into `args`, which must
    // stay unchanged until the call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
      // Zero is the mark for "no child", which the destructor tests before it signals anything.
      pid_ = 0;
      error_ = "openssl s_server did not start";
      return;
    }
    // Until it listens, at most 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // A fresh socket for each try, as one whose connect failed is not reused.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      if (std::chrono::steady_clock::now() > until) {
        // `pid_` stays set here, so the destructor still ends a child that runs without listening.
        error_ = "openssl s_server did not listen";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SelfSignedTlsServer() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child, which would otherwise stay a zombie until the test program ends.
    waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same child twice.
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace kestrune::app::forward::tls_test
