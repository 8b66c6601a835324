// A 9 MiB answer fails without this process's memory growing by it. The
// stand-in runs as its own program, and a small plain-http source here sends
// its 9 MiB in small pieces made from one 16 KiB block, so the only copy of
// an answer in this process is what the client keeps; the peak resident size
// of this process is reset before each call and read after it.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account/api/call.hpp"
#include "app/account/api/client.hpp"
#include "common/testing/child.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
constexpr std::size_t kAnswerBytes = 9u << 20;
constexpr std::size_t kMiB = 1u << 20;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); none when unreadable.
std::optional<std::size_t> status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  const std::string want = std::string(field) + ":";
  while (in >> key) {
    if (key == want) {
      std::size_t kib = 0;
      if (!(in >> kib)) return std::nullopt;
      return kib * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// Sets the peak resident size back to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Plain http on 127.0.0.1: "/chunked" in 16 KiB chunks, "/close" up to the
// close, both 9 MiB, written from one block as fast as the client reads;
// "/small" a JSON string in two chunks.
class StreamingSource {
 public:
  StreamingSource() : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    net::co_spawn(io_, serve(), net::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~StreamingSource() {
    io_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  net::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(io_, answer(std::move(s)), net::detached);
    }
  }
  static net::awaitable<void> answer(tcp::socket s) {
    boost::system::error_code ec;
    net::streambuf head;
    co_await net::async_read_until(s, head, "\r\n\r\n", net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    std::string request(net::buffers_begin(head.data()), net::buffers_end(head.data()));
    if (request.find(" /small ") != std::string::npos) {
      // A small answer of unknown length still comes whole, in two chunks.
      const std::string small =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\n\"ab\r\n2\r\nc\"\r\n0\r\n\r\n";
      co_await net::async_write(s, net::buffer(small), net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    const bool chunked = request.find(" /chunked ") != std::string::npos;
    const std::string header = chunked ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    co_await net::async_write(s, net::buffer(header), net::redirect_error(net::use_awaitable, ec));
    const std::string block(16 * 1024, 'x');
    const std::string chunk_head = "4000\r\n";
    for (std::size_t sent = 0; !ec && sent < kAnswerBytes; sent += block.size()) {
      if (chunked) {
        const std::array<net::const_buffer, 3> piece{net::buffer(chunk_head), net::buffer(block), net::buffer("\r\n", 2)};
        co_await net::async_write(s, piece, net::redirect_error(net::use_awaitable, ec));
      } else {
        co_await net::async_write(s, net::buffer(block), net::redirect_error(net::use_awaitable, ec));
      }
    }
    if (!ec && chunked) co_await net::async_write(s, net::buffer("0\r\n\r\n", 5), net::redirect_error(net::use_awaitable, ec));
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::jthread thread_;
};

class AnswerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!reset_peak() || !status_bytes("VmHWM") || !status_bytes("VmRSS"))
      GTEST_SKIP() << "this kernel lets the process neither read nor reset its peak resident size "
                      "(/proc/self/status VmHWM, /proc/self/clear_refs)";
    dir_ = app::testing::test_dir();
    standin_ = kestrune::testing::Child::spawn_reading(
        {KESTRUNE_ACCOUNT_STANDIN_PROGRAM, "--pki-dir", (dir_ / "pki").string(), "--answer", "GET", "/v1/ping", "0",
         "200", "json", "{}", "--answer", "GET", "/v1/sized", "0", "200", "size", std::to_string(kAnswerBytes),
         "--answer", "GET", "/v1/chunked", "0", "200", "size", std::to_string(kAnswerBytes), "--fault", "GET",
         "/v1/chunked", "0", "chunked"},
        {}, (dir_ / "standin.err").string());
    ASSERT_TRUE(standin_.running());
    const auto listening = standin_.read_line(kLimit);
    const auto ca = standin_.read_line(kLimit);
    ASSERT_TRUE(listening && ca) << app::testing::slurp(dir_ / "standin.err");
    ASSERT_EQ(listening->rfind("listening ", 0), 0u) << *listening;
    ASSERT_EQ(ca->rfind("ca ", 0), 0u) << *ca;
    base_ = listening->substr(10);
    ca_file_ = ca->substr(3);
  }
  void TearDown() override {
    standin_.stop();
    rt_.shutdown();
  }

  Result<json::Value, api::ApiError> get(api::ClientSlot& slot, std::string path, std::string base = {}) {
    auto done = std::make_shared<std::promise<Result<json::Value, api::ApiError>>>();
    auto f = done->get_future();
    boost::asio::co_spawn(
        core::runtime::executor(rt_),
        [&slot, done, base = base.empty() ? base_ : std::move(base), path = std::move(path)]() -> core::runtime::Task<void> {
          done->set_value(co_await api::call(slot, "GET", base, path, std::nullopt, std::nullopt));
        },
        boost::asio::detached);
    if (f.wait_for(kLimit) != std::future_status::ready) throw std::runtime_error("the call did not end in time");
    return f.get();
  }

  std::filesystem::path dir_;
  kestrune::testing::Child standin_;
  std::string base_;
  std::string ca_file_;
  core::runtime::Runtime rt_{2, 1};
};

TEST_F(AnswerMemory, ANineMebibyteAnswerFailsWithoutTheProcessGrowingByIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator (red zones, quarantine) changes the process's peak memory";
#endif
  StreamingSource source;
  api::ClientSlot slot(app::testing::env_of({{std::string(api::kAccountCaFileEnv), ca_file_}}));
  // The client, its TLS context and the code it runs are in place before anything is measured.
  auto warm = get(slot, "/v1/ping");
  ASSERT_TRUE(warm.ok()) << api::error_text(warm.error());
  auto small = get(slot, "/small", source.base());
  ASSERT_TRUE(small.ok()) << api::error_text(small.error());
  EXPECT_EQ(small.value(), json::Value("abc"));

  struct Case {
    std::string base;
    const char* path;
    std::size_t peak_bound;
  };
  const std::vector<Case> cases{
      // Announced whole (its length, or one chunk of it): refused at the announcement.
      {base_, "/v1/sized", 1 * kMiB},
      {base_, "/v1/chunked", 1 * kMiB},
      // In small pieces: up to the limit is held before the answer is known to
      // be too large, never the answer whole nor a grown copy of the limit.
      {source.base(), "/chunked", kAnswerBytes},
      {source.base(), "/close", kAnswerBytes},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reset_peak());
    const std::size_t before = *status_bytes("VmRSS");
    auto r = get(slot, c.path, c.base);
    const std::size_t peak = *status_bytes("VmHWM");
    ASSERT_FALSE(r.ok()) << c.path;
    const auto* t = std::get_if<api::Transport>(&r.error());
    ASSERT_NE(t, nullptr) << c.path;
    EXPECT_NE(t->text.find("8 MiB"), std::string::npos) << c.path << ": " << t->text;
    const std::size_t grown = peak > before ? peak - before : 0;
    EXPECT_LT(grown, c.peak_bound) << c.base << c.path << ": the peak grew by " << grown << " bytes";
  }
}

}  // namespace
}  // namespace kestrune::app::account::testing
