/*
 * Checks the viewer's service client against a host end that the test drives by hand, and checks
 * that borrowed messages encode like owned ones. Most client tests launch query_caps(), read the
 * query at the host, and then send replies, move the manual clock or remove the session. Together
 * they pin down what ends a query: the answer, sixteen other payloads, three seconds, or a closed
 * session. Except for a failed send, each of these yields a value, with empty caps when no answer
 * came.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrune-core/service/client.hpp"
#include "kestrune-core/service/send.hpp"
#include "service/auth/support/auth_pair.hpp"
#include "kestrune-core/connection/node_core.hpp"

namespace kestrune::core::service {
namespace {

namespace asio = boost::asio;
using auth::testing::AuthPair;
using connection::Session;
using wire::DataMsg;
using wire::Message;
using wire::StreamCaps;

class ServiceClientTest : public AuthPair {
 protected:
  // Shared with the client, which sends and receives through it; the tests keep their own pointer
  // to read the session id.
  std::shared_ptr<Session> viewer;
  std::unique_ptr<Session> host;
  std::unique_ptr<ServiceClient> client;

  void SetUp() override {
    auto pair = v6_pair(0x2801);
    viewer = std::make_shared<Session>(std::move(pair.viewer));
    host = std::make_unique<Session>(std::move(pair.host));
    // The client gets the fixture's clock by address. The clock is a member of the base class, so
    // it is destroyed after this client.
    client = std::make_unique<ServiceClient>(viewer, &clock);
  }

  // Reading the query first proves that it was sent, and clears it from the host's queue before
  // the test goes on.
  void expect_query_arrives() {
    auto m = recv(*host);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is<Message::QueryStreamCaps>());
  }

  void host_sends(Bytes payload) { ASSERT_TRUE(run(host->send_message(std::move(payload)))); }

  static StreamCaps some_caps() {
    StreamCaps caps;
    caps.codecs = {"h264", "hevc"};
    caps.encoders = {"x264"};
    return caps;
  }

  // Sixteen payloads that are not StreamCaps: cursor messages, a binary
  // terminal frame and bytes that do not decode.
  std::vector<Bytes> others() {
    std::vector<Bytes> out;
    // Thirteen cursor messages plus the three payloads below make sixteen. The undecodable one is
    // last, so a test can drop it with pop_back().
    for (int i = 0; i < 13; ++i)
      out.push_back(Message::encode(Message{Message::Data{DataMsg{wire::CursorPos{0.1f * i, 0.5f}}}}));
    out.push_back(Message::encode(Message{Message::Data{DataMsg{wire::TermData{7, 1, {1, 2, 3}}}}}));
    out.push_back(Message::encode(Message{Message::Ping{}}));
    out.push_back(Bytes{0xFF, 0x00, 0x7B});
    return out;
  }
};

TEST_F(ServiceClientTest, ASilentHostGivesEmptyCapsAfterThreeSeconds) {
  auto f = launch(client->query_caps());
  expect_query_arrives();
  // The query's timer has to exist before the clock moves, or the limit would be counted from a
  // later time.
  await_timer();
  clock.advance(kCapsAttemptLimit - std::chrono::milliseconds(1));
  // One millisecond short of the limit the timer must still be pending; the next advance reaches
  // it exactly.
  EXPECT_EQ(clock.pending_timers(), 1u);  // still waiting
  clock.advance(std::chrono::milliseconds(1));
  auto caps = finish(f);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps.value(), StreamCaps{});
}

TEST_F(ServiceClientTest, SixteenOtherPayloadsUseUpTheQuery) {
  auto f = launch(client->query_caps());
  expect_query_arrives();
  // Payloads of other kinds are counted and discarded by the query, including those that do not
  // decode. These sixteen use up its allowance before the real answer arrives.
  for (auto& p : others()) host_sends(p);
  host_sends(Message::encode(Message{Message::StreamCaps{some_caps()}}));
  auto caps = finish(f);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps.value(), StreamCaps{});
  // The seventeenth was not read by the query.
  auto next = run(client->recv());
  ASSERT_TRUE(next);
  auto m = Message::decode(*next);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.value().is<Message::StreamCaps>());
  EXPECT_EQ(std::get<Message::StreamCaps>(m.value().value).caps, some_caps());
}

TEST_F(ServiceClientTest, StreamCapsAfterFifteenOthersIsTheAnswer) {
  auto f = launch(client->query_caps());
  expect_query_arrives();
  auto payloads = others();
  // Leaves fifteen payloads, which makes the StreamCaps message the sixteenth and last one the
  // query will look at.
  payloads.pop_back();
  for (auto& p : payloads) host_sends(p);
  host_sends(Message::encode(Message{Message::StreamCaps{some_caps()}}));
  auto caps = finish(f);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps.value(), some_caps());
}

TEST_F(ServiceClientTest, AClosingSessionGivesEmptyCapsAtOnce) {
  auto f = launch(client->query_caps());
  expect_query_arrives();
  // Makes sure the query is already waiting, so the removal below interrupts a wait and does not
  // come before it.
  await_timer();
  // The node forgets the session: its inbound queue ends.
  run([&]() -> asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*viewer_node));
    state->sessions.erase(viewer->id());
  }());
  // The clock has not been advanced, so it is the end of the queue that finishes the query, not
  // the time limit.
  auto caps = finish(f);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps.value(), StreamCaps{});
  EXPECT_FALSE(run(client->recv()).has_value());
  // Sending on a session the node no longer knows is the only error.
  auto again = run(client->query_caps());
  EXPECT_FALSE(again);
}

TEST_F(ServiceClientTest, OperationsSendTheirMessages) {
  wire::StreamReq req;
  req.codec = "h264";
  req.width = 1280;
  req.media_over_session = true;
  ASSERT_TRUE(run(client->request_stream(req)));
  auto m = recv(*host);
  // Testing `m` first keeps the second half from being evaluated on an empty optional.
  ASSERT_TRUE(m && m->is<Message::StartStream>());
  EXPECT_EQ(std::get<Message::StartStream>(m->value).req, req);
  ASSERT_TRUE(run(client->ping()));
  EXPECT_TRUE(recv(*host)->is<Message::Ping>());
  ASSERT_TRUE(run(client->bye()));
  EXPECT_TRUE(recv(*host)->is<Message::Bye>());
  ASSERT_TRUE(run(client->send_data(DataMsg{wire::TermData{3, 4, {9, 9}}})));
  // Reads the raw payload, because the point is the form on the wire: terminal data goes as a
  // binary frame with a leading type byte.
  auto raw = run(host->recv());
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0], 12);  // a binary terminal frame
}

TEST(BorrowedMessage, SameBytesAsTheOwnedForm) {
  // The fields are given distinct, recognisable values, so one that the borrowed encoder left out
  // or swapped would change the bytes.
  wire::StreamReq req;
  req.port = 5004;
  req.codec = "hevc";
  req.encoder = "x265";
  req.width = 2560;
  req.height = 1440;
  req.fps = 120;
  req.decode_codecs = {"h264", "hevc", "av1"};
  req.window_hwnd = 77;
  req.adapt = wire::SizePair{800, 600};
  req.fec = true;
  req.fec_rs = true;
  req.media_over_session = true;
  EXPECT_EQ(encode_borrowed(borrowed::StartStream{req}), Message::encode(Message{Message::StartStream{req}}));

  const DataMsg datas[] = {
      DataMsg{wire::FileBin{1, 2, {1, 2, 3, 4}}},
      DataMsg{wire::TermData{5, 6, {7, 8}}},
      DataMsg{wire::FwdData{9, 10, {11}}},
      DataMsg{wire::CursorPos{0.25f, 0.75f}},
  };
  // Listed in the order of `datas`: the file, terminal and forwarding messages have binary frames
  // starting with 6, 12 and 13, while the cursor position is sent as text that opens with a brace.
  const std::uint8_t first_bytes[] = {6, 12, 13, '{'};
  for (std::size_t i = 0; i < std::size(datas); ++i) {
    // Comparing with the owned form shows that the two agree; the check on the first byte also
    // catches both of them changing format together.
    const Bytes borrowed_bytes = encode_borrowed(borrowed::Data{datas[i]});
    EXPECT_EQ(borrowed_bytes, Message::encode(Message{Message::Data{datas[i]}})) << i;
    EXPECT_EQ(borrowed_bytes[0], first_bytes[i]) << i;
  }
}

}  // namespace
}  // namespace kestrune::core::service
