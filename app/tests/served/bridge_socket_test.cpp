// The bridge over the served WebSocket with the application's own
// dispatcher: large messages are read where they arrive, so the main loop
// only hands them on; the limit of one message; calls of another page.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "app/commands/shell_commands.hpp"
#include "app/commands/ui_log.hpp"
#include "kestrune-core/log/capture.hpp"
#include "app/served/access.hpp"
#include "app/served/server.hpp"
#include "app/shell/capability.hpp"
#include "app/state/app_state.hpp"
#include "support/alloc_counter.hpp"
#include "support/env.hpp"

namespace kestrune::app::served {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = core::json;

constexpr std::size_t kLargeMessageBytes = 25'000'000;
// Far above any answer's time; reached only when an answer never comes.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

// One page attached under a label, as the browser's socket is.
class Page {
 public:
  Page(std::uint16_t port, const std::string& token, const std::string& label) : ws_(io_) {
    net::ip::tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/__shell/ipc?token=" + token + "&label=" + label);
    ws_.text(true);
    ws_.read_message_max(0);
  }
  void send(const std::string& message) { ws_.write(net::buffer(message)); }
  // The next message, or null (and a failure) when none comes in time.
  json::Value receive() {
    beast::flat_buffer b;
    bool done = false;
    beast::error_code ec;
    ws_.async_read(b, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(kAnswerLimit);
    if (!done) {
      beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      ADD_FAILURE() << "no answer within the limit";
      return {};
    }
    if (ec) {
      ADD_FAILURE() << "the socket failed: " << ec.message();
      return {};
    }
    return json::Value::parse(beast::buffers_to_string(b.data())).value();
  }
  json::Value call(const std::string& message) {
    send(message);
    return receive();
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
};

// A member of an answer, null when absent (or when no answer came).
json::Value at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? *m : json::Value();
}

std::string invoke(std::uint64_t id, std::string_view cmd, std::string_view args) {
  return "{\"kind\":\"invoke\",\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" +
         std::string(args) + "}";
}

// {"id":1,"text":"xxx...x"} of about `bytes`.
std::string chat_args(std::size_t bytes) { return "{\"id\":1,\"text\":\"" + std::string(bytes, 'x') + "\"}"; }

const shell::EmbeddedFile kNoFiles[1] = {};

class ServedBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::test_dir();
    app_.env = testing::env_of({{std::string(core::fs::kHomeRootEnv), home_.string()}});
    states_.manage(state::AppState::create(app_.env));
    app_.shell = &loop_;
    app_.bridge = &bridge_;
    app_.states = &states_;
    bridge_.set_dispatcher(commands::make_shell_dispatcher(app_));
    ServerOptions o;
    o.token = new_token();
    o.assets = &table_;
    auto server = Server::start(std::move(o), loop_, bridge_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    main_ = std::thread([this] { (void)loop_.run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    loop_.exit(0);
    if (main_.joinable()) main_.join();
  }
  Page page(const std::string& label) { return Page(server_->port(), server_->token(), label); }
  // Runs `f` on the main loop and waits for it.
  template <class F>
  auto on_main(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    loop_.run_on_main([shared] { (*shared)(); });
    return done.get();
  }

  std::filesystem::path home_;
  ServedShell loop_{nullptr};
  shell::Bridge bridge_{loop_, shell::command_authority(), "served"};
  state::StateManager states_;
  shell::AppHandle app_;
  shell::AssetTable table_{std::span<const shell::EmbeddedFile>(kNoFiles, 0), {}, {}};
  std::unique_ptr<Server> server_;
  std::thread main_;
};

TEST_F(ServedBridge, ALargeMessageIsReadOffTheMainLoopWhichOnlyHandsItOn) {
  Page big = page("main");
  Page other = page("session-4");
  // Warm: the first call builds what later calls reuse.
  ASSERT_EQ(at(other.call(invoke(1, "default_ui_hwaccel", "{}")), "value"), json::Value(true));

  // The main loop's allocations, counted on its own thread from one visit to the next.
  std::unique_ptr<testing::AllocationScope> scope;
  on_main([&] {
    scope = std::make_unique<testing::AllocationScope>();
    return 0;
  });
  json::Value answer = big.call(invoke(2, "send_chat", chat_args(kLargeMessageBytes)));
  const std::size_t largest = on_main([&] {
    const std::size_t n = scope->largest();
    scope.reset();
    return n;
  });
  // Answered (the session does not exist), from its own task.
  EXPECT_EQ(at(answer, "id"), json::Value(2));
  EXPECT_EQ(at(answer, "ok"), json::Value(false));
  // Neither the message nor its argument text was built or copied there.
  EXPECT_LT(largest, std::size_t{1} << 20);

  // Another page is answered while a large message of the first is read.
  big.send(invoke(3, "send_chat", chat_args(kLargeMessageBytes)));
  EXPECT_EQ(at(other.call(invoke(4, "default_ui_hwaccel", "{}")), "value"), json::Value(true));
  EXPECT_EQ(at(big.receive(), "id"), json::Value(3));
}

TEST_F(ServedBridge, AMessageOverTheLimitIsAnsweredAndTheSocketStaysUsable) {
  Page p = page("main");
  std::string over = invoke(7, "send_chat", chat_args(shell::kMaxMessageBytes));
  ASSERT_GT(over.size(), shell::kMaxMessageBytes);
  json::Value answer = p.call(over);
  over.clear();
  over.shrink_to_fit();
  EXPECT_EQ(answer.to_text(),
            "{\"kind\":\"answer\",\"id\":7,\"ok\":false,\"value\":" + json::Value(shell::kMessageTooLarge).to_text() + "}");
  // The next call on the same socket is read as usual.
  EXPECT_EQ(at(p.call(invoke(8, "default_ui_hwaccel", "{}")), "value"), json::Value(true));
}

TEST_F(ServedBridge, TextCutInAnEmojiAndAnUnreadableCallAreAnswered) {
  Page p = page("main");
  // send_chat answers from its body: the argument was read, not refused.
  json::Value cut = p.call(invoke(5, "send_chat", R"({"id":1,"text":"cut \ud83d"})"));
  EXPECT_EQ(at(cut, "id"), json::Value(5));
  EXPECT_EQ(at(cut, "ok"), json::Value(false));
  ASSERT_TRUE(at(cut, "value").is_string()) << cut.to_text();
  EXPECT_EQ(at(cut, "value").if_string()->find("invalid args"), std::string::npos) << cut.to_text();
  json::Value broken = p.call(R"({"kind":"invoke","id":6,"cmd":"send_chat","args":{"id":1,"text":x}})");
  EXPECT_EQ(broken.to_text(),
            "{\"kind\":\"answer\",\"id\":6,\"ok\":false,\"value\":\"invalid args `args` for command `send_chat`: "
            "expected value at line 1 column 65\"}");
}

// The connection commands and the page log as a browser page reaches them.
TEST_F(ServedBridge, ConnectionCommandsAndPageLogLinesAnswerOverTheSocket) {
  Page p = page("session-7");
  core::log::CaptureSink logs;
  const json::Value logged = p.call(invoke(1, "ui_log", R"({"level":"error","msg":"from the page"})"));
  EXPECT_EQ(logged.to_text(), R"({"kind":"answer","id":1,"ok":true,"value":null})");
  const auto line = logs.find(core::log::Level::Warn, commands::kUiLogTarget, "ui: from the page");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->field("window"), "session-7");

  EXPECT_EQ(p.call(invoke(2, "list_connections", "{}")).to_text(), R"({"kind":"answer","id":2,"ok":true,"value":[]})");
  EXPECT_EQ(p.call(invoke(3, "play_view_only", R"({"id":9})")).to_text(),
            R"({"kind":"answer","id":3,"ok":false,"value":"the session is not connected"})");
  // Served without a display there is no dialog to show: said, not taken for a cancel.
  EXPECT_EQ(p.call(invoke(4, "pick_files", "{}")).to_text(),
            "{\"kind\":\"answer\",\"id\":4,\"ok\":false,\"value\":" + json::Value(kNoFileDialogText).to_text() + "}");
}

}  // namespace
}  // namespace kestrune::app::served
