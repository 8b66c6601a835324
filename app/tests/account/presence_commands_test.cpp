#include <gtest/gtest.h>

#include "app/account/presence_commands.hpp"
#include "commands_support.hpp"
#include "platform/sim/udp.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;

// Built through the JSON writer so that ids with slashes, spaces or accents arrive as valid JSON.
std::string presence_id_args(const std::string& id) {
  json::Value v = json::Value::object();
  v.set("id", id);
  return v.to_text();
}

// The wake, presence and agent commands as the page calls them; the wake
// command sends through recording sockets, so no packet leaves the machine.
class PresenceCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    wake::SendDeps send;
    // Stands in for opening a real socket. The socket goes to the sender, while the fixture keeps
    // its shared state, so the datagrams can still be counted after the socket is closed. With a
    // failure set, it returns before anything is recorded.
    send.open = [this](platform::IpFamily f) -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
      std::scoped_lock lock(presence_mu_);
      if (presence_open_failure_) return kestrune::err(*presence_open_failure_);
      auto s = std::make_unique<platform::sim::RecordingUdpSocket>(f);
      presence_sockets_.push_back(s->state());
      return std::unique_ptr<platform::UdpSocket>(std::move(s));
    };
    // One fixed address instead of the machine's own networks; the expected counts below depend on
    // it.
    send.local_broadcasts = [] { return std::vector<std::string>{"10.9.0.255"}; };
    start_dispatcher([&](commands::Registry& r) {
      register_wake_presence_commands(r, app_, send);
      register_agent_list_commands(r, app_);
    });
  }

  // Sums over the sockets opened since the test began and is not reset, so take a value before the
  // call and subtract.
  std::size_t presence_datagrams() {
    std::scoped_lock lock(presence_mu_);
    std::size_t n = 0;
    for (const auto& s : presence_sockets_) n += s->sent().size();
    return n;
  }

  // The requests made since the log was last cleared, as "METHOD path body".
  std::vector<std::string> presence_requests() const {
    // The blank before the body is added just when there is a body, so a request without one
    // compares as method and path.
    std::vector<std::string> out;
    for (const auto& r : standin_->requests())
      out.push_back(r.method + " " + std::string(r.path()) + (r.body.empty() ? "" : " " + r.body));
    return out;
  }

  // Guards the socket list, which the open callback fills and the counter reads.
  std::mutex presence_mu_;
  std::vector<std::shared_ptr<platform::sim::RecordingUdpState>> presence_sockets_;
  // Empty means that opening succeeds; a value makes the next opens fail with it until it is
  // cleared.
  std::optional<platform::NetError> presence_open_failure_;
};

// An empty id list is answered before the session is looked at; the other calls must fail with the
// same signed-out message.
TEST_F(PresenceCommands, SignedOut) {
  // No ids: an answer without a call, and so without a session.
  CommandAnswer empty = call("account_presence", R"({"ids":[]})");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.to_text(), "[]");
  EXPECT_TRUE(standin_->requests().empty());
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"account_presence", R"({"ids":["a"]})"},
           {"account_wake_device", R"({"id":"ab"})"},
           {"account_agents", "{}"},
           {"account_agent_activity", "{}"},
           {"account_revoke_agent", R"({"id":"ab"})"}}) {
    SCOPED_TRACE(command);
    CommandAnswer a = call(command, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(text_of(a.value, "detail"), "You are signed out. Sign in again.");
  }
}

// The answer holds the server's helpers value and the number of datagrams sent, which is usable
// MACs times distinct addresses times two ports.
TEST_F(PresenceCommands, WakeCases) {
  signed_in("wake@x.test");
  std::string ten = "[";
  // Gives the MACs ending in 00 to 09, with a comma before each one but the first.
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "\"02:00:00:00:00:0" + std::to_string(i) + "\"";
  ten += "]";
  // The path is the one the request must use after the id has been cleaned; server_answer is
  // scripted for exactly that path.
  struct Case {
    std::string name, id, path, server_answer;
    std::string answer;
    std::size_t datagrams;
  };
  const std::string uuid = "0f8e2a8c-3b7d-4e2a-9c1f-5d6e7f8a9b0c";
  const Case cases[] = {
      // 255.255.255.255 and the local 10.9.0.255, two ports: 4 per MAC.
      {"a UUID kept, one MAC", uuid, "/v1/devices/" + uuid + "/wake",
       R"({"macs":["aa:bb:cc:dd:ee:ff"],"broadcasts":[],"helpers":1})", R"({"helpers":1,"sent":4})", 4},
      {"no hex digit at all", "zz/..", "/v1/devices//wake", R"({"macs":[]})", R"({"helpers":0,"sent":0})", 0},
      {"no MACs, broadcasts ignored", "ab", "/v1/devices/ab/wake",
       R"({"macs":[],"broadcasts":["192.168.1.255"],"helpers":"two"})", R"({"helpers":"two","sent":0})", 0},
      {"no macs key, helpers null", "ab", "/v1/devices/ab/wake", R"({"helpers":null})", R"({"helpers":null,"sent":0})",
       0},
      {"ten MACs: eight used", "ab", "/v1/devices/ab/wake", R"({"macs":)" + ten + "}", R"({"helpers":0,"sent":32})", 32},
      {"skipped entries do not count", "ab", "/v1/devices/ab/wake",
       R"({"macs":[7,"aabbccddeef","AA-BB-CC-DD-EE-01"],"broadcasts":[" 192.168.1.255 ","8.8.8.255","255.255.255.255"]})",
       R"({"helpers":0,"sent":6})", 6},
      {"an answer that is no object", "ab", "/v1/devices/ab/wake", "[1]", R"({"helpers":0,"sent":0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_log();
    const std::size_t before = presence_datagrams();
    script("answer POST " + c.path + " 1 200 json " + c.server_answer);
    CommandAnswer a = call("account_wake_device", presence_id_args(c.id));
    EXPECT_TRUE(a.ok) << a.value.to_text();
    EXPECT_EQ(a.value.to_text(), c.answer);
    EXPECT_EQ(presence_datagrams() - before, c.datagrams);
    // The comparison covers the whole list, so a second request or a request body would fail it.
    EXPECT_EQ(presence_requests(), std::vector<std::string>{"POST " + c.path});
  }
}

// The two halves fail differently: a refusal by the server fails the command, while a local
// sending failure does not.
TEST_F(PresenceCommands, WakeFailures) {
  signed_in("wakefail@x.test");
  // The server refuses: nothing is sent.
  script(R"(answer POST /v1/devices/ab/wake 1 404 json {"detail":"no such device"})");
  CommandAnswer refused = call("account_wake_device", R"({"id":"ab"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.find("status")->to_text(), "404");
  // The count is still zero for the whole test, so no difference is needed here.
  EXPECT_EQ(presence_datagrams(), 0u);
  // This machine cannot send: logged, and the command still answers.
  presence_open_failure_ = platform::NetError{platform::NetErrorKind::Other, 24, "Too many open files"};
  script(R"(answer POST /v1/devices/ab/wake 1 200 json {"macs":["aa:bb:cc:dd:ee:ff"],"helpers":3})");
  CommandAnswer local = call("account_wake_device", R"({"id":"ab"})");
  EXPECT_TRUE(local.ok);
  // The helpers value from the server is kept even though nothing was sent from here; the failure
  // shows just in the log and in the count of 0.
  EXPECT_EQ(local.value.to_text(), R"({"helpers":3,"sent":0})");
  EXPECT_TRUE(cap_.contains(core::log::Level::Info, "kestrune_app::account",
                            "wake: this machine could not send the magic packet",
                            {{"error", "cannot open a UDP socket: Too many open files"}}))
      << cap_.dump();
}

// The ids go to the server as given, in the same order and with the repeated b, and the answer
// comes back unsorted.
TEST_F(PresenceCommands, PresenceCases) {
  signed_in("presence@x.test");
  struct Case {
    std::string name, server_answer, answer;
  };
  // The value of online is not checked for its type. A missing key gives an empty list, where the
  // agent commands below report an error instead.
  const Case cases[] = {
      {"online passed as it came", R"({"online":["b","a"]})", R"(["b","a"])"},
      {"online of another type", R"({"online":{"x":1}})", R"({"x":1})"},
      {"no online key", R"({})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_log();
    script("answer POST /v1/presence 1 200 json " + c.server_answer);
    CommandAnswer a = call("account_presence", R"({"ids":["b","a","b"]})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value.to_text(), c.answer);
    EXPECT_EQ(presence_requests(), std::vector<std::string>{R"(POST /v1/presence {"ids":["b","a","b"]})"});
  }
}

// Both list commands unwrap one key of the answer and pass its value on unchanged.
TEST_F(PresenceCommands, AgentLists) {
  signed_in("agents@x.test");
  struct Case {
    std::string name, command, path, server_answer;
    bool ok;
    std::string answer;  // the answer's text, or the error's detail
  };
  // What counts is that the key exists: null passes, a missing key does not. An array holding the
  // right object is refused too, as is an activity answer that carries agents instead.
  const Case cases[] = {
      {"an empty list", "account_agents", "/v1/agents", R"({"agents":[]})", true, "[]"},
      {"null passed", "account_agents", "/v1/agents", R"({"agents":null})", true, "null"},
      {"records passed", "account_agents", "/v1/agents", R"({"agents":[{"id":"a1","x":[1]}]})", true,
       R"([{"id":"a1","x":[1]}])"},
      {"no key", "account_agents", "/v1/agents", R"({})", false, "The server returned an invalid connected-app list."},
      {"an array answer", "account_agents", "/v1/agents", R"([{"agents":[]}])", false,
       "The server returned an invalid connected-app list."},
      {"activity passed", "account_agent_activity", "/v1/agents/activity", R"({"activity":[{"k":1}]})", true,
       R"([{"k":1}])"},
      {"no activity", "account_agent_activity", "/v1/agents/activity", R"({"agents":[]})", false,
       "The server returned invalid agent activity."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_log();
    script("answer GET " + c.path + " 1 200 json " + c.server_answer);
    CommandAnswer a = call(c.command, "{}");
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(c.ok ? a.value.to_text() : text_of(a.value, "detail"), c.answer);
    // The server answered 200, so the error arises on this side and its status is null rather than
    // an HTTP code.
    if (!c.ok) {
      EXPECT_EQ(a.value.find("status")->to_text(), "null");
    }
    EXPECT_EQ(presence_requests(), std::vector<std::string>{"GET " + c.path});
  }
}

// Here a bad id is refused outright, whereas the wake command strips what it cannot use and goes
// on.
TEST_F(PresenceCommands, RevokeIds) {
  signed_in("revoke@x.test");
  // The longest accepted id; the row with 65 letters is one over the limit.
  const std::string l64(64, 'a');
  struct Case {
    std::string id;
    bool sent;
  };
  // Accepted ids have 1 to 64 characters from ASCII letters, digits, hyphen and underscore. Slash
  // and dot are refused, so an id cannot change the path it is placed in.
  const Case cases[] = {
      {"", false}, {std::string(65, 'a'), false}, {"a/b", false}, {"a.b", false}, {"a b", false},
      {"é", false}, {l64, true}, {"Ab-9_z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    standin_->clear_log();
    // Refused ids get no script, since the test demands that no request is made for them.
    if (c.sent) script("answer DELETE /v1/agents/" + c.id + R"( 1 200 json {"revoked":true})");
    CommandAnswer a = call("account_revoke_agent", presence_id_args(c.id));
    if (c.sent) {
      EXPECT_TRUE(a.ok);
      // The server's own answer is dropped; success is reported as null.
      EXPECT_EQ(a.value.to_text(), "null");
      EXPECT_EQ(presence_requests(), std::vector<std::string>{"DELETE /v1/agents/" + c.id});
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(text_of(a.value, "detail"), "Invalid connected app id.");
      EXPECT_TRUE(standin_->requests().empty());
    }
  }
}

}  // namespace
}  // namespace kestrune::app::account::testing
