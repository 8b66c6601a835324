// The three annotation commands through the dispatcher: the viewer's send
// into a play session's queue (unknown session, bad message, full queue),
// and the host's list and clear of one session.

#include "app/annot/annot_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/annot/annot_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

namespace kestrune::app::annot {
namespace {

using namespace std::chrono_literals;

// Runs commands as the program would, through a dispatcher on a real runtime, with arguments and
// answers as JSON text. The tests reach behind it at two points: the receiving end of a session's
// queue and the annotation store.
class AnnotCommands : public ::testing::Test {
 protected:
  AnnotCommands() {
    // The commands get a pointer to store_, so a test can fill or read the same store directly.
    register_annot_commands(registry_, &store_);
    // The dispatcher gets a copy of the registry, so the commands have to be registered before
    // this line; later ones would not be in the copy.
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  // The body runs before any member is destroyed, so the runtime is shut down while store_ and
  // state_, which the commands use, still exist.
  ~AnnotCommands() override { rt_.shutdown(); }

  // Puts a session with only a data queue into the table and returns the receiving end. The caller
  // has to keep it: once it is destroyed the queue counts as closed.
  core::runtime::Receiver<wire::DataMsg> annot_cmd_session(std::uint64_t id, std::size_t capacity) {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(capacity);
    auto session = std::make_shared<play::PlaySession>();
    session->data_queue = std::move(tx);
    state_->sessions->with([&](state::ViewerSessions& s) { s[id] = std::move(session); });
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }

  // Takes the arguments as raw text so that malformed ones can be sent too. A missing answer
  // becomes an exception after ten seconds, which fails the test instead of hanging it.
  app::testing::CommandReply call(const std::string& command, std::string args) {
    auto f = app::testing::dispatch_command(*dispatcher_, command, std::move(args), state_);
    auto r = app::testing::reply_within(f, 10s);
    if (!r) throw std::runtime_error("no answer to " + command);
    return *r;
  }

  AnnotState store_;
  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(AnnotCommands, SendRefusals) {
  auto rx = annot_cmd_session(7, 8);
  struct Case {
    const char* args;
    std::string answer_prefix;
  };
  // In order: an unknown session, a number and an object in place of a boolean, two messages in
  // one object, a coordinate of 70000 where 16 bits end at 65535, a stroke without points, and an
  // unknown message name.
  const Case cases[] = {
      {R"({"id":8,"msg":{"AnnotFade":true}})", "\"session not found\""},
      {R"({"id":7,"msg":{"AnnotFade":1}})", "\"invalid args `msg` for command `annot_send`: "},
      {R"({"id":7,"msg":{"AnnotFade":{}}})", "\"invalid args `msg` for command `annot_send`: "},
      {R"({"id":7,"msg":{"AnnotUndo":{"id":5},"AnnotFade":true}})", "\"invalid args `msg` for command `annot_send`: "},
      {R"({"id":7,"msg":{"AnnotStroke":{"id":5,"color":1,"width":3,"tool":0,"chunk":0,"pts":[70000,1]}}})",
       "\"invalid args `msg` for command `annot_send`: "},
      {R"({"id":7,"msg":{"AnnotStroke":{"id":5,"color":1,"width":3,"tool":0,"chunk":0}}})",
       "\"invalid args `msg` for command `annot_send`: "},
      {R"({"id":7,"msg":{"AnnotWipe":{}}})", "\"invalid args `msg` for command `annot_send`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = call("annot_send", c.args);
    EXPECT_FALSE(r.ok);
    // rfind from position 0 tests for a prefix. The parser's own detail after the colon is left
    // open.
    EXPECT_EQ(r.json.rfind(c.answer_prefix, 0), 0u) << r.json;
  }
  // Checked once after the loop: the queue has room for eight, more than there are cases, so a
  // wrongly queued message would still be in it.
  EXPECT_FALSE(rx.try_receive().has_value()) << "nothing is queued on a refusal";
}

TEST_F(AnnotCommands, SendQueuesTheDataMessageOfTheSameName) {
  auto rx = annot_cmd_session(7, 8);
  // The JSON stroke leaves out two fields, which are expected as false and 0. Its colour 16726832
  // is 0xFF3B30.
  const std::pair<const char*, wire::DataMsg> cases[] = {
      {R"({"AnnotFade":true})", wire::DataMsg{wire::AnnotFade{true}}},
      {R"({"AnnotUndo":{"id":5}})", wire::DataMsg{wire::AnnotUndo{5}}},
      {R"({"AnnotClear":{"upto":9}})", wire::DataMsg{wire::AnnotClear{9}}},
      {R"({"AnnotStroke":{"id":5,"color":16726832,"width":3,"tool":0,"chunk":0,"pts":[1200,3400]}})",
       wire::DataMsg{wire::AnnotStroke{5, 16726832, 3, 0, 0, false, 0, {1200, 3400}}}},
  };
  for (const auto& [msg, expected] : cases) {
    SCOPED_TRACE(msg);
    const auto r = call("annot_send", std::string(R"({"id":7,"msg":)") + msg + "}");
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    // Does not wait: the message has to be in the queue by the time the command has answered.
    auto got = rx.try_receive();
    ASSERT_TRUE(got.has_value());
    // Compared as the underlying variant, which covers the kind of message as well as its values.
    EXPECT_EQ(static_cast<const wire::DataMsgVariant&>(*got), static_cast<const wire::DataMsgVariant&>(expected));
  }
}

TEST_F(AnnotCommands, AFullOrClosedQueueStillAnswersSuccess) {
  auto rx = annot_cmd_session(7, 1);
  EXPECT_TRUE(call("annot_send", R"({"id":7,"msg":{"AnnotFade":true}})").ok);
  // The queue holds one: the second is lost without a word, and the answer does not wait.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("annot_send", R"({"id":7,"msg":{"AnnotFade":false}})").ok);
  // Well below the ten seconds of call(), so a send that waited for room would be told apart from
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto first = rx.try_receive();
  ASSERT_TRUE(first.has_value());
  // The message that was waiting is kept and the newcomer dropped, not the other way round: true
  // was sent first, false second.
  EXPECT_EQ(static_cast<const wire::DataMsgVariant&>(*first),
            static_cast<const wire::DataMsgVariant&>(wire::DataMsg{wire::AnnotFade{true}}));
  EXPECT_FALSE(rx.try_receive().has_value());
  { auto gone = std::move(rx); }  // the session task has gone: closed
  // The session is still in the table, so this is the closed queue and not the "session not found"
  // refusal.
  EXPECT_TRUE(call("annot_send", R"({"id":7,"msg":{"AnnotFade":true}})").ok);
}

TEST_F(AnnotCommands, HostListAndClear) {
  EXPECT_EQ(call("annot_sessions", "{}").json, "[]");
  EXPECT_EQ(call("annot_clear_session", R"({"sid":5})").json, "null") << "an unknown session changes nothing";
  EXPECT_EQ(call("annot_sessions", "{}").json, "[]");

  const auto t = platform::MonoTime{} + std::chrono::hours(1);
  wire::AnnotStroke p;
  p.id = 1;
  p.pts = {1, 2};
  // Fed straight into the store, with the higher id first, so that the answer [3,17] also shows
  // the sorting.
  store_.ingest(17, p, "peer", nullptr, t);
  store_.ingest(3, p, "peer", nullptr, t);
  EXPECT_EQ(call("annot_sessions", "{}").json, "[3,17]");
  const auto r = call("annot_clear_session", R"({"sid":17})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  // The store of the session remains and only its strokes are gone, which is why it stays in the
  // list.
  EXPECT_TRUE(store_.store_of(17)->strokes().empty());
  EXPECT_EQ(call("annot_sessions", "{}").json, "[3,17]") << "a cleared session stays listed";
  // Session ids are unsigned, so -1 is refused as an argument instead of being treated as an
  // unknown session.
  EXPECT_FALSE(call("annot_clear_session", R"({"sid":-1})").ok);
}

}  // namespace
}  // namespace kestrune::app::annot
