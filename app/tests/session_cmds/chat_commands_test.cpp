// Chat, reverse play, privacy and clipboard text between the two ends of a
// session. The viewer's commands go through the dispatcher and the real hold
// task to the stand-in host, which records each data message; the host's
// chat goes out on a sender of the host's tables and lands in its chat log.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/session_cmds/chat_commands.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/session_cmds/stream_controls.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"
#include "support/hold_loop.hpp"

namespace kestrune::app::session_cmds {
namespace {

namespace wire = core::service::wire;
using namespace std::chrono_literals;

constexpr auto kChatAnswerLimit = 10s;
// The one id SetUp registers. Argument texts spell it out as 5, and 6 stands for an unknown
// session.
constexpr std::uint64_t kChatPlayId = 5;

// Error answers arrive as JSON strings, so expected texts are quoted the same way before
// comparing.
std::string chat_quoted(std::string_view text) { return core::json::Value(text).to_text(); }

std::string chat_json_of(const wire::DataMsg& m) {
  core::json::Writer w;
  // The fallback text makes a message that cannot be written show up as a mismatch in the compared
  // list.
  if (!wire::DataMsg::write_json(w, m).ok()) return "(no JSON form)";
  return std::string(w.str());
}

// The messages of these commands as the host read them, each in its JSON form.
std::vector<std::string> chat_data_of(const std::vector<wire::DataMsg>& data) {
  std::vector<std::string> out;
  for (const auto& m : data) {
    const auto& v = static_cast<const wire::DataMsgVariant&>(m);
    // Other kinds of message are dropped, so whatever else the hold task sends cannot disturb the
    // exact lists the tests compare.
    if (std::holds_alternative<wire::Chat>(v) || std::holds_alternative<wire::ReverseRequest>(v) ||
        std::holds_alternative<wire::Privacy>(v) || std::holds_alternative<wire::Clipboard>(v))
      out.push_back(chat_json_of(m));
  }
  return out;
}

// Commands run on rt_, find the play session by id in state_ and put a message on its data_queue.
// The hold task takes it from there to host->data while run_for turns the loop.
class ChatViewerCommands : public play::hold::testing::HoldLoop {
 protected:
  void SetUp() override {
    register_session_commands(registry_, shell::AppHandle{});
    // The dispatcher gets its own constant copy of the registry, so commands must be registered
    // before this line; later additions to registry_ would not reach it.
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
    start(wire::StreamReq{});
    auto session = std::make_shared<play::PlaySession>();
    // This is the sending end of the queue the hold task reads, which joins the commands to the
    // running session.
    session->data_queue = data_tx;
    state_->sessions->with([&](state::ViewerSessions& s) { s[kChatPlayId] = std::move(session); });
    run_for(20ms);
    // Whatever arrived while the session started is thrown away, so each test sees only what its
    // own calls caused.
    host->data.clear();
  }
  // Members are destroyed in reverse order, which would leave rt_ until last. Shutting it down
  // here stops its work while the dispatcher and state still exist.
  void TearDown() override { rt_.shutdown(); }

  app::testing::CommandReply call(const std::string& command, std::string args) {
    auto f = app::testing::dispatch_command(*dispatcher_, command, std::move(args), state_);
    // The wait is bounded so that a command that never answers fails the test instead of hanging
    // it.
    if (f.wait_for(kChatAnswerLimit) != std::future_status::ready) throw std::runtime_error("no answer to " + command);
    auto answer = f.get();
    // An answer can arrive before the hold task has passed the message on, so the loop runs a
    // little longer before host->data is read.
    run_for(20ms);
    return answer;
  }
  // Clears the running flag and gives the task time to notice. finished_at proves that it ended;
  // otherwise the refusals checked afterwards would say nothing about a closed channel.
  void end_hold_task() {
    running->store(false);
    run_for(200ms);
    ASSERT_TRUE(finished_at.has_value());
  }

  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(ChatViewerCommands, EachCommandQueuesItsMessageAsGivenInCallOrder) {
  // Texts go out untouched: no trim, line endings kept, empty ones too.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"send_chat", R"({"id":5,"text":""})"},
      {"send_chat", R"({"id":5,"text":"  two\r\nlines \u00e7\u011f\u0130 \ud83d\ude00 "})"},
      {"reverse_play", R"({"id":5,"myId":""})"},
      {"reverse_play", R"({"id":5,"myId":" 123 456 789"})"},
      {"privacy_set", R"({"id":5,"on":true})"},
      {"privacy_set", R"({"id":5,"on":false})"},
      {"send_clipboard", R"({"id":5,"text":"a\r\nb"})"},
      {"send_clipboard", R"({"id":5,"text":""})"},
  };
  for (const auto& [command, args] : calls) {
    const auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << " " << answer.json;
    EXPECT_EQ(answer.json, "null") << command;
  }
  EXPECT_EQ(chat_data_of(host->data), (std::vector<std::string>{
                                           R"({"Chat":""})",
                                           "{\"Chat\":\"  two\\r\\nlines \xC3\xA7\xC4\x9F\xC4\xB0 \xF0\x9F\x98\x80 \"}",
                                           R"({"ReverseRequest":""})",
                                           R"({"ReverseRequest":" 123 456 789"})",
                                           R"({"Privacy":true})",
                                           R"({"Privacy":false})",
                                           R"({"Clipboard":"a\r\nb"})",
                                           R"({"Clipboard":""})",
                                       }));
  // The viewer keeps no chat log of its own lines.
  EXPECT_EQ(call("chat_log", "{}").json, "[]");
}

TEST_F(ChatViewerCommands, AMegabyteChatLineGoesWhole) {
  // 1 << 20 is 1,048,576 characters, which must arrive as one message, neither split nor cut.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(call("send_chat", R"({"id":5,"text":")" + big + R"("})").json, "null");
  EXPECT_EQ(chat_data_of(host->data), (std::vector<std::string>{R"({"Chat":")" + big + R"("})"}));
}

struct ChatRefusalCase {
  std::string command;
  // Kept without the id so that one row serves both refusal tests: the row text "text":"hi"
  // becomes {"id":6,"text":"hi"} for the unknown session and gets id 5 for the ended task.
  std::string args_without_id;
  std::string closed_answer;  // when the hold task has ended
};

// Chat and clipboard answer with their own translated texts, while reverse play and privacy share
// one fixed text, so the closed answers differ by command.
std::vector<ChatRefusalCase> chat_refusal_cases() {
  return {
      {"send_chat", R"("text":"hi")", chat_quoted(i18n::tr(kMessageKey))},
      {"reverse_play", R"("myId":"1")", chat_quoted(kChannelClosed)},
      {"privacy_set", R"("on":true)", chat_quoted(kChannelClosed)},
      {"send_clipboard", R"("text":"hi")", chat_quoted(i18n::tr(kClipboardKey))},
  };
}

TEST_F(ChatViewerCommands, AnUnknownSessionAnswersItsTextAndQueuesNothing) {
  for (const auto& c : chat_refusal_cases()) {
    const auto answer = call(c.command, R"({"id":6,)" + c.args_without_id + "}");
    EXPECT_FALSE(answer.ok) << c.command;
    // The lookup comes first, so all four commands give the same session text here whatever their
    // own failure text is.
    EXPECT_EQ(answer.json, chat_quoted(i18n::tr(viewer::kSessionKey))) << c.command;
  }
  EXPECT_TRUE(chat_data_of(host->data).empty());
}

TEST_F(ChatViewerCommands, AnEndedHoldTaskAnswersEachCommandsOwnText) {
  // The session stays in the table under id 5, so the lookup still succeeds and it is the send
  // into the closed queue that fails.
  end_hold_task();
  for (const auto& c : chat_refusal_cases()) {
    const auto answer = call(c.command, R"({"id":5,)" + c.args_without_id + "}");
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.json, c.closed_answer) << c.command;
  }
  EXPECT_TRUE(chat_data_of(host->data).empty());
}

// ---------------------------------------------------------------- the host side

class ChatHostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_session_commands(registry_, shell::AppHandle{});
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  void TearDown() override { rt_.shutdown(); }

  // Unlike the viewer's helper this runs no loop afterwards: what the host sends stays in the
  // session's channel until received() takes it out.
  app::testing::CommandReply call(const std::string& command, std::string args) {
    auto f = app::testing::dispatch_command(*dispatcher_, command, std::move(args), state_);
    if (f.wait_for(kChatAnswerLimit) != std::future_status::ready) throw std::runtime_error("no answer to " + command);
    return f.get();
  }
  // A session in the kick table, the sender table, or both; the receiving end is kept here.
  void add_session(std::uint64_t sid, std::string peer, bool kick, bool sender, std::size_t room = 16) {
    // The kick entry carries the peer's name, which labels the lines in the chat log. Its receiver
    // is kept so that the one-shot channel stays open.
    if (kick) {
      auto [k, kr] = core::runtime::make_oneshot<host::Kick>();
      state_->kick_table->insert(sid, host::KickEntry{std::move(peer), std::move(k)});
      kicks_.push_back(std::move(kr));
    }
    if (sender) {
      // The room is the number of messages that fit before a send has to wait. No task drains the
      // channel, so a test that sends many lines must ask for enough.
      auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(room);
      state_->sender_table->insert(sid, std::move(tx));
      receivers_[sid] = std::move(rx);
    }
  }
  // Takes what is queued without waiting and removes it, so a second call returns only newer
  // messages. The session must have been added with a sender.
  std::vector<std::string> received(std::uint64_t sid) {
    std::vector<std::string> out;
    while (auto m = receivers_[sid].try_receive()) out.push_back(chat_json_of(*m));
    return out;
  }

  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
  std::vector<host::KickReceiver> kicks_;
  // Holding a receiver keeps its channel open; erasing the entry is how a test closes it.
  std::map<std::uint64_t, core::runtime::Receiver<wire::DataMsg>> receivers_;
};

TEST_F(ChatHostCommands, ASessionMissingFromEitherTableIsNotConnected) {
  add_session(1, "only kicked", true, false);
  add_session(2, "", false, true);
  // Session 1 has only a kick entry, 2 only a sender and 3 neither.
  for (const std::uint64_t sid : {1, 2, 3}) {
    const auto answer = call("host_send_chat", R"({"sid":)" + std::to_string(sid) + R"(,"text":"hi"})");
    EXPECT_FALSE(answer.ok) << sid;
    EXPECT_EQ(answer.json, chat_quoted(kNotConnected)) << sid;
  }
  // Session 2 has a working queue, so its being empty shows that the missing kick entry stops the
  // call before anything is sent.
  EXPECT_TRUE(received(2).empty());
  EXPECT_EQ(call("chat_log", "{}").json, "[]");
}

TEST_F(ChatHostCommands, AClosedSenderAnswersTheMessageErrorAndLogsNothing) {
  // Both lookups succeed for this session, so the error can come only from the send itself.
  add_session(4, "viewer", true, true);
  receivers_.erase(4);  // the session's sending task has ended
  const auto answer = call("host_send_chat", R"({"sid":4,"text":"lost"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, chat_quoted(i18n::tr(kMessageKey)));
  // A line is logged only after its send succeeds, so a lost one leaves no trace.
  EXPECT_EQ(call("chat_log", "{}").json, "[]");
}

TEST_F(ChatHostCommands, BothDirectionsLogInArrivalOrderAndOnlyTheSentAreTrue) {
  add_session(7, "Ada's laptop", true, true);
  // Stands in for a line received from the viewer, which the log marks false; lines sent by the
  // command are marked true.
  state_->chat_log->append_chat("Ada's laptop", "hello host", 0);
  EXPECT_EQ(call("host_send_chat", R"({"sid":7,"text":" hello\r\n viewer "})").json, "null");
  EXPECT_EQ(call("host_send_chat", R"({"sid":7,"text":""})").json, "null");
  EXPECT_EQ(received(7), (std::vector<std::string>{R"({"Chat":" hello\r\n viewer "})", R"({"Chat":""})"}));
  EXPECT_EQ(call("chat_log", "{}").json,
            R"([["Ada's laptop","hello host",false],["Ada's laptop"," hello\r\n viewer ",true],)"
            R"(["Ada's laptop","",true]])");
}

TEST_F(ChatHostCommands, BytesThatAreNotUtf8AnswerAsReplacementCharacters) {
  state_->chat_log->append_chat("peer \xFF", "cut \xF0\x9F\x98", 0);
  // A stray byte becomes one replacement character, EF BF BD, and the three bytes of the cut emoji
  // also become one together, not three.
  EXPECT_EQ(call("chat_log", "{}").json, "[[\"peer \xEF\xBF\xBD\",\"cut \xEF\xBF\xBD\",false]]");
}

TEST_F(ChatHostCommands, TheNewest500AreKeptInOrder) {
  // Nothing reads the channel until the end, so its room must exceed the 501 lines or a send would
  // wait until the time limit.
  add_session(9, "p", true, true, 600);
  for (int i = 0; i < 501; ++i) {
    ASSERT_EQ(call("host_send_chat", R"({"sid":9,"text":")" + std::to_string(i) + R"("})").json, "null") << i;
  }
  const auto log = core::json::Value::parse(call("chat_log", "{}").json);
  ASSERT_TRUE(log && log->is_array());
  const auto& rows = *log->if_array();
  ASSERT_EQ(rows.size(), host::kChatLogLimit);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].to_text(), R"(["p",")" + std::to_string(i + 1) + R"(",true])") << i;
  }
  EXPECT_EQ(received(9).size(), 501u) << "every line went out, the log keeps the newest";
}

TEST_F(ChatHostCommands, AFullQueueWaitsAndTheLineIsLoggedOnceQueued) {
  // With room for one, the first line fills the queue and the second has to wait.
  add_session(11, "slow", true, true, 1);
  EXPECT_EQ(call("host_send_chat", R"({"sid":11,"text":"first"})").json, "null");
  // Dispatched directly because call() would block here until its limit and then throw.
  auto second = app::testing::dispatch_command(*dispatcher_, "host_send_chat", R"({"sid":11,"text":"second"})", state_);
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "no room: the call waits";
  // The log answers while the second send is still waiting, so that wait does not block other
  // commands, and the waiting line is not listed yet.
  EXPECT_EQ(call("chat_log", "{}").json, R"([["slow","first",true]])");
  // Taking the first message frees the only slot, which lets the waiting send finish.
  EXPECT_TRUE(receivers_[11].try_receive().has_value());
  ASSERT_EQ(second.wait_for(kChatAnswerLimit), std::future_status::ready);
  EXPECT_EQ(second.get().json, "null");
  EXPECT_EQ(call("chat_log", "{}").json, R"([["slow","first",true],["slow","second",true]])");
}

}  // namespace
}  // namespace kestrune::app::session_cmds
