// The account link: the upgrade and its welcome, frames pushed to a client
// and frames a client sends, and the scripted upgrade faults.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;

// Opens WebSocket links to /v1/link with a session token or a guest key and follows the frames in
// both directions. A good upgrade is answered with a welcome frame first, so a test has to read
// that before it looks for anything else. The server side pushes frames to an owner, a user id or
// a guest key, and logs what the client sends. Faults are armed through update_script before the
// link is opened, since they act on the upgrade or right after it.
class Link : public StandinTest {
 protected:
  // For links that should open: a failure is recorded and gives null, so callers go on with
  // ASSERT_TRUE. Tests that expect a refusal use LinkClient::open directly to get at the error.
  std::unique_ptr<LinkClient> open(const std::string& credential) {
    auto link = LinkClient::open(client_options(), credential);
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().text);
    return link.ok() ? std::move(link).value() : nullptr;
  }

  // Takes the next frame, whatever it is, so it has to be the first read on a new link. Without a
  // frame it records a failure and gives a null value.
  json::Value welcome(LinkClient& link) {
    const auto f = link.read();
    EXPECT_TRUE(f && f->kind == FrameKind::Text);
    return f ? parse(f->data) : json::Value();
  }
};

TEST_F(Link, SessionTokenGetsTheWelcomeWithItsDevice) {
  const std::string token = sign_up("link@example.com");
  const Identity id(0x10);
  const std::string device_id = text_at(register_device(token, id), "id");
  auto link = open(token);
  ASSERT_TRUE(link);
  const auto w = welcome(*link);
  EXPECT_EQ(text_at(w, "type"), "welcome");
  const json::Value* device = w.find("device");
  ASSERT_TRUE(device && device->is_object());
  EXPECT_EQ(text_at(*device, "id"), device_id);
  // The record is made with this very link counted, so the device is online in its own welcome.
  EXPECT_EQ(*device->find("online"), json::Value(true));
  EXPECT_EQ(w.find("guest"), nullptr);
  EXPECT_EQ(last("/v1/link").status, 101u);

  // Without a registered device the welcome still comes, with null.
  auto bare = open(sign_up("bare@example.com"));
  ASSERT_TRUE(bare);
  // The member is there with the value null; it is not left out, or find would give no pointer to
  // follow.
  EXPECT_EQ(*welcome(*bare).find("device"), json::Value(nullptr));
}

TEST_F(Link, GuestKeyGetsTheGuestRecord) {
  json::Value body = json::Value::object();
  body.set("public_key", Identity(0x11).public_hex());
  body.set("name", "guest pc");
  // No sign-up comes before this: the guest route gives a key for a public key and a name alone.
  const std::string key = text_at(parse(call("POST", "/v1/relay/guest", body).body), "key");
  auto link = open(key);
  ASSERT_TRUE(link);
  const auto w = welcome(*link);
  EXPECT_EQ(*w.find("device"), json::Value(nullptr));
  const json::Value* guest = w.find("guest");
  ASSERT_TRUE(guest && guest->is_object());
  EXPECT_EQ(text_at(*guest, "name"), "guest pc");
  EXPECT_EQ(*guest->find("online"), json::Value(true));
  // A guest's link is counted under its key, as there is no user id to own it.
  EXPECT_EQ(standin->open_links(LinkOwner{.guest_key = key}), 1u);
}

TEST_F(Link, NoGoodCredentialNoUpgrade) {
  for (const std::string credential : {"", "not-a-token"}) {
    auto link = LinkClient::open(client_options(), credential);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().status, 401u) << credential;
  }
  EXPECT_EQ(last("/v1/link").status, 401u);
  // A refused upgrade is logged as a request but does not count as an opened link.
  EXPECT_EQ(standin->counters().links_opened, 0u);
  // A GET of the path without the upgrade is no link either.
  EXPECT_EQ(call("GET", "/v1/link", "", sign_up("plain@example.com")).status, 400u);
}

TEST_F(Link, FramesBothWays) {
  const std::string token = sign_up("frames@example.com");
  register_device(token, Identity(0x12));
  auto link = open(token);
  ASSERT_TRUE(link);
  welcome(*link);
  const LinkOwner user{.user_id = *standin->user_id("frames@example.com")};

  const std::string command = R"({"type":"command","id":"c1","name":"screenshot","agent":"a","args":{"x":1}})";
  const std::string not_json = "not json at all {";
  // The length is needed because the first byte is zero; built from the bare literal, the string
  // would be empty.
  const std::string binary("\x00\xff\x10", 3);
  // The result is the number of links the frame went to. The text is passed on as it is, which the
  // frame that is no JSON shows.
  EXPECT_EQ(standin->push_text(user, command), 1u);
  EXPECT_EQ(standin->push_text(user, not_json), 1u);
  EXPECT_EQ(standin->push_binary(user, binary), 1u);
  const std::vector<std::pair<FrameKind, std::string>> expected = {
      {FrameKind::Text, command}, {FrameKind::Text, not_json}, {FrameKind::Binary, binary}};
  // The frames have to arrive in the order in which they were pushed, each with its kind and its
  // bytes unchanged.
  for (const auto& [kind, data] : expected) {
    const auto f = link->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kind);
    EXPECT_EQ(f->data, data);
  }

  // What the client sends is logged, pings included, and pings are answered.
  const std::string result = R"({"type":"result","id":"c1","ok":true})";
  ASSERT_TRUE(link->send_text(result));
  // The frame reaches the server's log a little after send_text returns, so the test waits for it
  // instead of reading the log at once.
  const auto got = standin->wait_frame([&](const FrameRecord& f) { return f.kind == FrameKind::Text; }, kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, result);
  EXPECT_EQ(got->owner, user);
  EXPECT_TRUE(link->ping_answered("p1", kWait));
  const auto ping = standin->wait_frame([](const FrameRecord& f) { return f.kind == FrameKind::Ping; }, kWait);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->data, "p1");

  EXPECT_EQ(standin->push_close(user, 4000, "bye"), 1u);
  const auto closed = link->read();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, FrameKind::Close);
  EXPECT_EQ(closed->data, "bye");
  // The link leaves the server's books some time after the close frame. Only when the count is 0
  // can the next push be expected to reach nobody.
  ASSERT_TRUE(standin->wait_until([&] { return standin->open_links(user) == 0; }, kWait));
  EXPECT_EQ(standin->push_text(user, command), 0u);
}

TEST_F(Link, UpgradeFaults) {
  const std::string token = sign_up("faults@example.com");
  struct Case {
    LinkFault fault;
    unsigned status;
  };
  // The last two answer 101, yet the client must not accept the link: the accept header that
  // proves the handshake is wrong or missing. The status alone therefore does not make a link.
  const std::vector<Case> refused = {
      {{.times = 1, .mode = LinkFaultMode::Status, .status = 404}, 404},
      {{.times = 1, .mode = LinkFaultMode::Status, .status = 500}, 500},
      {{.times = 1, .mode = LinkFaultMode::BadAccept}, 101},
      {{.times = 1, .mode = LinkFaultMode::NoAccept}, 101},
  };
  for (const auto& c : refused) {
    // Replaces the list of faults with one that serves a single upgrade, so no case reaches into
    // the next.
    standin->update_script([&](Script& s) { s.link_faults = {c.fault}; });
    auto link = LinkClient::open(client_options(), token);
    ASSERT_FALSE(link.ok()) << static_cast<int>(c.fault.mode);
    EXPECT_EQ(link.error().status, c.status);
    EXPECT_EQ(last("/v1/link").status, c.status);
  }

  // No answer at all: the client gives up on its own limit.
  standin->update_script([](Script& s) { s.link_faults = {{.times = 1, .mode = LinkFaultMode::NoAnswer}}; });
  ClientOptions quick = client_options();
  // The server stays silent, so this limit is what ends the attempt; half a second keeps the test
  // short.
  quick.limit = 500ms;
  auto silent = LinkClient::open(quick, token);
  ASSERT_FALSE(silent.ok());
  // Status 0 means that no answer came, both in the client's error and in the server's log.
  EXPECT_EQ(silent.error().status, 0u);
  EXPECT_EQ(last("/v1/link").status, 0u);

  // The count ran down: the next upgrade is served.
  auto served = open(token);
  ASSERT_TRUE(served);
  EXPECT_EQ(text_at(welcome(*served), "type"), "welcome");
}

TEST_F(Link, FaultsAfterTheUpgrade) {
  const std::string token = sign_up("after@example.com");
  // Arms one fault and opens a link with it. In all of these modes the upgrade itself succeeds, so
  // open gives a link and the fault shows only in what follows.
  auto with_fault = [&](LinkFaultMode mode) {
    standin->update_script([&](Script& s) { s.link_faults = {{.times = 1, .mode = mode}}; });
    return open(token);
  };

  // No welcome, but pings are answered (a welcome would have come before the pong).
  auto quiet = with_fault(LinkFaultMode::NoWelcome);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->ping_answered("hello", kWait));
  // One millisecond is enough, because the pong has already come and a welcome would have been
  // ahead of it.
  EXPECT_FALSE(quiet->read(1ms));

  // Silence: not even a pong.
  auto silent = with_fault(LinkFaultMode::Silence);
  ASSERT_TRUE(silent);
  // That nothing comes can only be shown by waiting, so this takes the full two seconds.
  EXPECT_FALSE(silent->ping_answered("anyone", 2s));

  auto after_welcome = with_fault(LinkFaultMode::SilenceAfterWelcome);
  ASSERT_TRUE(after_welcome);
  EXPECT_EQ(text_at(welcome(*after_welcome), "type"), "welcome");
  EXPECT_FALSE(after_welcome->ping_answered("anyone", 2s));

  auto closing = with_fault(LinkFaultMode::Close);
  ASSERT_TRUE(closing);
  // The close is the first frame on this link; no welcome goes before it.
  const auto close = closing->read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, FrameKind::Close);

  auto dropped = with_fault(LinkFaultMode::Drop);
  ASSERT_TRUE(dropped);
  // The connection ends without a close frame, so there is nothing to read at all, unlike in the
  // mode above.
  EXPECT_FALSE(dropped->read());
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
