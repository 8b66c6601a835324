// The target connection against real loopback servers: a TCP echo on a
// thread and `openssl s_server` with a certificate of its own making.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/forward/target.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

extern char** environ;

namespace kestrune::app::forward {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using TargetTestOutcome = Result<std::shared_ptr<core::forward::ByteStream>, std::string>;

constexpr auto kTargetTestWait = 20s;
constexpr TargetDeadlines kTargetTestDeadlines{2s, 2s};

class ForwardTarget : public ::testing::Test {
 protected:
  TargetTestOutcome connect(account::tunnels::Target target) {
    // The future's value must be default-constructible.
    auto boxed = [](account::tunnels::Target t) -> core::runtime::Task<std::optional<TargetTestOutcome>> {
      co_return co_await connect_target(std::move(t), kTargetTestDeadlines);
    };
    auto f = asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)), boxed(std::move(target)), asio::use_future);
    if (f.wait_for(kTargetTestWait) != std::future_status::ready) throw std::runtime_error("connect did not finish");
    return std::move(*f.get());
  }
  // Writes `out` and reads until `want` has come, on the stream's executor.
  std::string exchange(const std::shared_ptr<core::forward::ByteStream>& s, std::string out, std::string want) {
    auto run = [](std::shared_ptr<core::forward::ByteStream> s, std::string out,
                  std::string want) -> core::runtime::Task<std::string> {
      auto w = co_await s->write_all(ByteView(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
      if (!w.ok()) co_return "write failed";
      std::string got;
      std::vector<std::uint8_t> buf(4096);
      while (got.find(want) == std::string::npos) {
        auto n = co_await s->read_some(buf);
        if (!n.ok() || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return got;
    };
    auto f = asio::co_spawn(s->executor(), run(s, std::move(out), std::move(want)), asio::use_future);
    if (f.wait_for(kTargetTestWait) != std::future_status::ready) {
      s->close();
      return "timed out";
    }
    return f.get();
  }

  core::runtime::Runtime rt_{2};
};

// A free loopback port: bound, then let go.
std::uint16_t target_test_free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One connection echoed on a thread.
class TargetTestEcho {
 public:
  TargetTestEcho() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      char buf[4096];
      for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        asio::write(s, asio::buffer(buf, n), ec);
        if (ec) return;
      }
    });
  }
  ~TargetTestEcho() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(ForwardTarget, PlainTcpCarriesBytes) {
  TargetTestEcho echo;
  auto s = connect({"127.0.0.1", echo.port(), false});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(exchange(*s, "ping", "ping"), "ping");
  (*s)->close();
}

TEST_F(ForwardTarget, AClosedPortFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect({"127.0.0.1", target_test_free_port(), false}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ForwardTarget, APlainServerBehindATlsTargetFails) {
  // Answers the client hello with plain text and closes.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    boost::system::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) return;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    char buf[512];
    while (!ec) (void)s.read_some(asio::buffer(buf), ec);
  });
  auto s = connect({"127.0.0.1", acceptor.local_endpoint().port(), true});
  EXPECT_FALSE(s.ok());
  server.join();
}

TEST_F(ForwardTarget, ASelfSignedTlsTargetCarriesBytes) {
  const auto dir = app::testing::test_dir();
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=camera.local -days 1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "the openssl program is needed to make the target's certificate";

  const std::uint16_t port = target_test_free_port();
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert", cert, "-key", key, "-rev", "-quiet"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ), 0) << "openssl s_server";
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } stop{pid};

  // Until it listens, at most 10 s.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "openssl s_server did not listen";
    std::this_thread::sleep_for(20ms);
  }

  auto s = connect({"127.0.0.1", port, true});
  ASSERT_TRUE(s.ok()) << s.error();
  // The reversing server answers each line backwards.
  EXPECT_NE(exchange(*s, "hello tunnel\n", "lennut olleh").find("lennut olleh"), std::string::npos);
  (*s)->close();
}

TEST(ForwardTargetServerName, NamesOnlyForDnsNames) {
  EXPECT_EQ(tls_server_name("camera.local"), "camera.local");
  EXPECT_EQ(tls_server_name("192.168.1.10"), std::nullopt);
  EXPECT_EQ(tls_server_name("fe80::1"), std::nullopt);
  // Not a name: it stands for 127.0.0.1, an address, so no name is sent.
  EXPECT_EQ(tls_server_name("my camera"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::app::forward
