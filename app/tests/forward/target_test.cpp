// The target connection against real loopback servers: a TCP echo on a
// thread and `openssl s_server` with a certificate of its own making.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/api/call.hpp"
#include "app/account/api/client.hpp"
#include "app/forward/target.hpp"
#include "forward/tls_test_server.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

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
  tls_test::SelfSignedTlsServer server(app::testing::test_dir());
  ASSERT_EQ(server.error(), "");
  auto s = connect({"127.0.0.1", server.port(), true});
  ASSERT_TRUE(s.ok()) << s.error();
  // The reversing server answers each line backwards.
  EXPECT_NE(exchange(*s, "hello tunnel\n", "lennut olleh").find("lennut olleh"), std::string::npos);
  (*s)->close();
}

TEST_F(ForwardTarget, TheAccountClientRefusesWhatATargetMayShow) {
  const auto dir = app::testing::test_dir();
  tls_test::SelfSignedTlsServer server(dir);
  ASSERT_EQ(server.error(), "");
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  // The account client keeps its own checking context: the same server fails there.
  account::api::ClientSlot slot(app::testing::env_of({{"KESTRUNE_HOME", (dir / "home").string()}}));
  auto asking = [&]() -> core::runtime::Task<std::optional<bool>> {
    auto r = co_await account::api::call(slot, "GET", base, "/v1/me", std::nullopt, std::nullopt);
    co_return r.ok();
  };
  auto f = asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)), asking(), asio::use_future);
  ASSERT_EQ(f.wait_for(kTargetTestWait), std::future_status::ready);
  EXPECT_EQ(f.get(), std::optional<bool>(false));
  auto s = connect({"127.0.0.1", server.port(), true});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_NE(exchange(*s, "abc\n", "cba").find("cba"), std::string::npos);
  (*s)->close();
}

// Reads one client hello off the wire and answers the server name it
// carries ("" when none), then closes.
class TargetTestHelloReader {
 public:
  TargetTestHelloReader() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::uint8_t head[5];
      asio::read(s, asio::buffer(head), ec);
      if (ec || head[0] != 22) return;
      std::vector<std::uint8_t> body((head[3] << 8) | head[4]);
      asio::read(s, asio::buffer(body), ec);
      if (!ec) name_ = server_name(body);
    });
  }
  ~TargetTestHelloReader() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // After the handshake failed: the thread is done.
  std::optional<std::string> name() {
    thread_.join();
    return name_;
  }

 private:
  // The handshake message: type, length, version, random, session id,
  // cipher suites, compressions, then the extensions.
  static std::optional<std::string> server_name(const std::vector<std::uint8_t>& m) {
    std::size_t at = 4 + 2 + 32;
    auto u8 = [&](std::size_t i) -> std::size_t { return i < m.size() ? m[i] : 0; };
    auto u16 = [&](std::size_t i) -> std::size_t { return (u8(i) << 8) | u8(i + 1); };
    if (u8(0) != 1) return std::nullopt;
    at += 1 + u8(at);
    at += 2 + u16(at);
    at += 1 + u8(at);
    const std::size_t end = std::min(m.size(), at + 2 + u16(at));
    at += 2;
    while (at + 4 <= end) {
      const std::size_t type = u16(at), len = u16(at + 2);
      if (type == 0) {
        // The list's length, the name type (0, a host name), the name's length, the name.
        const std::size_t n = u16(at + 7);
        if (at + 9 + n > m.size()) return std::nullopt;
        return std::string(m.begin() + static_cast<long>(at + 9), m.begin() + static_cast<long>(at + 9 + n));
      }
      at += 4 + len;
    }
    return std::string();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::optional<std::string> name_;
};

TEST_F(ForwardTarget, TheServerNameOnTheWire) {
  struct Case {
    const char* host;
    const char* seen;  // "" for no server name
  };
  // "localhost" may resolve to ::1 first: the next address is tried.
  for (const Case c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(c.host);
    TargetTestHelloReader reader;
    EXPECT_FALSE(connect({c.host, reader.port(), true}).ok());
    EXPECT_EQ(reader.name(), std::optional<std::string>(c.seen));
  }
  // A host text that is no name never resolves, so its TLS step is run over
  // a socket connected here: it stands for 127.0.0.1 and sends no name.
  TargetTestHelloReader reader;
  auto shaking = [&]() -> core::runtime::Task<std::optional<bool>> {
    tcp::socket s(asio::make_strand(co_await asio::this_coro::executor));
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), reader.port()), ec);
    if (ec) co_return std::nullopt;
    auto r = co_await tls_client_handshake(std::move(s), "my camera", 2s);
    co_return r.ok();
  };
  auto f = asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)), shaking(), asio::use_future);
  ASSERT_EQ(f.wait_for(kTargetTestWait), std::future_status::ready);
  EXPECT_EQ(f.get(), std::optional<bool>(false));
  EXPECT_EQ(reader.name(), std::optional<std::string>(""));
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
