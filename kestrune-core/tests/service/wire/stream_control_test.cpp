/*
 * Pins how client statistics are written and read, which fields of the data messages may be
 * absent, and how policy revisions are counted and accepted. Statistics have two readers:
 * read_client_stats returns an error and also takes the array form, while host_stats_from_text
 * returns an empty optional and refuses arrays. PolicyRevision numbers the changes on one side and
 * PolicyGate filters them on the other; both keep state between calls, so the order of calls in
 * those tests matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/service/wire/stream_control.hpp"
#include "service/wire/wire_gen.hpp"

namespace kestrune::core::service::wire {
namespace {

TEST(WireClientStats, WrittenTexts) {
  // A default record still writes its ten keys. Floats keep a fraction (0.0) where integers are
  // written as 0.
  EXPECT_EQ(encode_client_stats({}),
            R"({"v":0,"loss":0.0,"rtt_ms":0.0,"jitter_ms":0.0,"kbps":0,"recovery":"normal","nack_sent":0,)"
            R"("nack_ok":0,"fec_ok":0,"point":""})");
  // 0.1f has to come out as 0.1, the short text that reads back to the same float, and not as the
  // digits of its widened double value.
  ClientStats s{kClientStatsVersion, 0.1f, 23.5f, 1e-7f, 8000, GopMode::intra_refresh, 4, 3, 1, "1080p60"};
  EXPECT_EQ(encode_client_stats(s),
            R"({"v":1,"loss":0.1,"rtt_ms":23.5,"jitter_ms":1e-7,"kbps":8000,"recovery":"intra_refresh",)"
            R"("nack_sent":4,"nack_ok":3,"fec_ok":1,"point":"1080p60"})");
  EXPECT_EQ(read_client_stats(encode_client_stats(s)).value(), s);
  // JSON has no NaN, so the writer puts null. The readers refuse null for a number, which is why
  // one bad measurement costs the host the whole record.
  s.loss = std::numeric_limits<float>::quiet_NaN();
  s.point = "a\"b";
  const std::string nan_text = encode_client_stats(s);
  EXPECT_NE(nan_text.find(R"("loss":null)"), std::string::npos);
  EXPECT_NE(nan_text.find(R"("point":"a\"b")"), std::string::npos);
  // A host drops the whole record.
  EXPECT_FALSE(host_stats_from_text(nan_text).has_value());
}

TEST(WireClientStats, ReadingEdgeCases) {
  EXPECT_EQ(read_client_stats("{}").value(), ClientStats{});
  EXPECT_EQ(host_stats_from_text("{}"), ClientStats{});
  // One leading space is enough for the host reader to refuse an object it would otherwise take.
  EXPECT_FALSE(host_stats_from_text(" {}").has_value());
  EXPECT_FALSE(host_stats_from_text("").has_value());
  // White space after the value is allowed; another character there is an error.
  EXPECT_TRUE(read_client_stats("{\"v\":1}\n").ok());
  auto trailing = read_client_stats("{\"v\":1}x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message, json::msg::kTrailingCharacters);
  EXPECT_FALSE(host_stats_from_text("{\"v\":1}x").has_value());

  // A short array fills the fields in declaration order, here v, loss and rtt_ms, and the rest
  // keep their defaults. The integer 20 is accepted for a float.
  auto three = read_client_stats("[1,0.5,20]");
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->v, 1u);
  EXPECT_EQ(three->loss, 0.5f);
  EXPECT_EQ(three->rtt_ms, 20.0f);
  EXPECT_EQ(three->point, "");
  // Eleven values for ten fields.
  EXPECT_FALSE(read_client_stats("[1,0,0,0,0,\"normal\",0,0,0,\"\",1]").ok());
  EXPECT_FALSE(host_stats_from_text("[1,0.5,20]").has_value());
  EXPECT_FALSE(read_client_stats(R"({"loss":null})").ok());
  EXPECT_FALSE(read_client_stats(R"({"kbps":-1})").ok());
  EXPECT_FALSE(read_client_stats(R"({"kbps":1.5})").ok());
  EXPECT_FALSE(read_client_stats(R"({"recovery":"Normal"})").ok());
  // An integer is accepted for `loss`, and the undeclared key is skipped together with its nested
  // value.
  EXPECT_TRUE(read_client_stats(R"({"loss":1,"x":{"y":[]}})").ok());
  auto wrong = read_client_stats("7");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, std::string(json::msg::kInvalidType) + "integer `7`, expected struct ClientStats");
}

TEST(WireClientStats, GeneratedRecordsInEveryForm) {
  testing::Gen gen(107);
  for (int i = 0; i < 50; ++i) {
    const auto s = gen.make<ClientStats>();
    // The generator makes no NaN, so comparing with == holds for each record. This line goes
    // through the real writer; check_record_forms builds its texts by hand.
    EXPECT_EQ(read_client_stats(encode_client_stats(s)).value(), s);
    testing::check_record_forms<ClientStats>(s, [](const std::string& t) { return read_client_stats(t); });
  }
}

TEST(WireStreamControl, VariantsReadWithTheirDefaults) {
  struct Case {
    std::string_view text;
    std::optional<DataMsg> want;  // none: refused
  };
  // Pins defaults and ranges: a list entry may be 65535 but not 65536 or -1, and a rotation may
  // not be negative. A null payload is taken for CameraEnd but refused for MicWanted, and
  // RestartHost reads from a bare string.
  const Case cases[] = {
      {R"({"SessionPolicy":{"view_only":true}})", SessionPolicy{true, 0}},
      {R"({"SessionPolicy":{"revision":1}})", std::nullopt},
      {R"({"HostRate":{"kbps":5}})", HostRate{5, false}},
      {R"({"HostRate":{"restart":true}})", std::nullopt},
      {R"({"RtcOffer":{"sdp":"x"}})", RtcOffer{"x", {}}},
      {R"({"RtcOffer":{"stun":[]}})", std::nullopt},
      {R"({"RtcAnswer":{}})", RtcAnswer{}},
      {R"({"RestartAck":{}})", RestartAck{}},
      {R"({"MediaNack":[]})", MediaNack{}},
      {R"({"MediaNack":[0]})", MediaNack{{0}}},
      {R"({"MediaNack":[17,0,18]})", MediaNack{{17, 0, 18}}},
      {R"({"MediaNack":[65535]})", MediaNack{{65535}}},
      {R"({"MediaNack":[65536]})", std::nullopt},
      {R"({"MediaNack":[-1]})", std::nullopt},
      {R"({"DisplayRotation":90})", DisplayRotation{90}},
      {R"({"DisplayRotation":-90})", std::nullopt},
      {R"({"Audio":[1,2,3]})", Audio{{1, 2, 3}}},
      {R"({"MicWanted":null})", std::nullopt},
      {R"("RestartHost")", RestartHost{}},
      {R"({"CameraEnd":null})", CameraEnd{}},
  };
  for (const auto& c : cases) {
    auto got = DataMsg::from_json_text(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << " -> " << got.error().to_string();
    EXPECT_TRUE(got.value() == *c.want) << c.text;
  }
}

// A single 0 anywhere in the list turns it into a key frame request; an empty list is not one.
TEST(WireStreamControl, KeyFrameRequests) {
  EXPECT_TRUE((MediaNack{{0}}).is_key_frame_request());
  EXPECT_TRUE((MediaNack{{17, 0, 18}}).is_key_frame_request());
  EXPECT_FALSE((MediaNack{{17, 18}}).is_key_frame_request());
  EXPECT_FALSE((MediaNack{}).is_key_frame_request());
}

TEST(WireStreamControl, PolicyRevisions) {
  // Starts at view_only false and revision 0. The revision counts changes, not calls, so setting
  // the same value again leaves it alone.
  PolicyRevision host;
  EXPECT_EQ(host.set(false), (SessionPolicy{false, 0}));  // same value: unchanged revision
  EXPECT_EQ(host.set(true), (SessionPolicy{true, 1}));
  EXPECT_EQ(host.set(true), (SessionPolicy{true, 1}));
  EXPECT_EQ(host.set(false), (SessionPolicy{false, 2}));

  PolicyGate viewer;
  EXPECT_TRUE(viewer.accept({true, 5}));
  // The older revision 4 is refused and the stored value stays true. Revision 5 is then accepted a
  // second time with another value, so only lower revisions are turned away.
  EXPECT_FALSE(viewer.accept({false, 4}));
  EXPECT_EQ(viewer.view_only(), true);
  EXPECT_TRUE(viewer.accept({false, 5}));
  EXPECT_EQ(viewer.view_only(), false);
}

TEST(WireStreamControl, PolicyRevisionSaturates) {
  constexpr auto kTop = std::numeric_limits<std::uint64_t>::max();
  PolicyRevision host(false, kTop - 1);
  EXPECT_EQ(host.set(true).revision, kTop);
  // At the top the revision stays put instead of wrapping to 0, which a gate would take for an old
  // one. The value still changes, and a gate holding the same top revision accepts it.
  EXPECT_EQ(host.set(false).revision, kTop);
  EXPECT_EQ(host.current(), (SessionPolicy{false, kTop}));
}

}  // namespace
}  // namespace kestrune::core::service::wire
