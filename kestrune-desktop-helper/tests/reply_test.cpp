// Replies as the application reads them, as the service writes them, and
// which request each answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrune-desktop-helper/reply.hpp"
#include "kestrune-desktop-helper/reply_table.hpp"

namespace kestrune::desktop_helper {
namespace {

// Holds Reply to its JSON form in both directions, and reply_rule to its table of modes and
// requests. The reading cases pair a text with the Reply it must give, or with nothing where
// decode has to refuse it. The writing cases go the other way and then decode their own text, so
// the two directions cannot drift apart for the replies listed. The last test uses no JSON: it
// gives a mode and a request and compares the answer together with the mode that follows.
TEST(ReplyRead, AcceptsAndRefusesByTheReadingRules) {
  struct Case {
    std::string text;
    std::optional<Reply> expected;
  };
  // Unknown members are skipped even when repeated, as with r2, but a second "r" is refused. A
  // default covers a member that is absent, not one that is null: leaving out "host" reads as true
  // and "host":null is refused, while the optional "server" takes null as nothing. The tunnels
  // pair stands on the edge of 64 bits: 18446744073709551615 is 2^64 - 1 and is read, one more is
  // refused instead of wrapping to 0.
  const std::vector<Case> cases = {
      {R"({"r":"ok"})", Reply::Ok{}},
      {R"({"r":"ok","msg":"x","r2":1,"r2":[]})", Reply::Ok{}},
      {R"({"pid":42,"r":"endpoint","name":"\\\\.\\pipe\\Kestrune.Desktop.00"})",
       Reply::Endpoint{"\\\\.\\pipe\\Kestrune.Desktop.00", 42}},
      {R"({"r":"endpoint","name":"n"})", std::nullopt},
      {R"({"r":"endpoint","name":"n","pid":-1})", std::nullopt},
      {R"({"r":"err","msg":"no capture"})", Reply::Err{"no capture"}},
      {R"({"r":"err"})", std::nullopt},
      {R"({"r":"state","output":1,"build_gen":2,"encode_us":3,"alive":true})", Reply::State{1, 2, 3, true}},
      {R"({"r":"state","output":1,"build_gen":2,"encode_us":3})", std::nullopt},
      {R"({"r":"state","output":1.5,"build_gen":2,"encode_us":3,"alive":true})", std::nullopt},
      // the machine record's reading defaults
      {R"({"r":"machine","public_key":"k","enrolled":true,"hosting":false})",
       Reply::Machine{"k", true, std::nullopt, std::nullopt, false, true, 0, false}},
      {R"({"r":"machine","public_key":"k","enrolled":true,"hosting":true,"server":null,"user":"u","host":false,)"
       R"("tunnels":18446744073709551615,"tunnels_online":true})",
       Reply::Machine{"k", true, std::nullopt, "u", true, false, 18446744073709551615u, true}},
      {R"({"r":"machine","public_key":"k","enrolled":true})", std::nullopt},
      {R"({"r":"machine","public_key":"k","enrolled":true,"hosting":false,"host":null})", std::nullopt},
      {R"({"r":"machine","public_key":"k","enrolled":true,"hosting":false,"tunnels":18446744073709551616})",
       std::nullopt},
      {R"({"r":"machine_key","secret":"s"})", Reply::MachineKey{"s"}},
      // the tag
      {R"({"r":"OK"})", std::nullopt},
      {R"({"r":1})", std::nullopt},
      {R"({"r":"ok","r":"ok"})", std::nullopt},
      {R"({"op":"ok"})", std::nullopt},
      {R"(["ok"])", std::nullopt},
      {"{\"r\":\"ok\"}\r\n", Reply::Ok{}},
      {R"({"r":"ok"},)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Reply::decode(c.text);
    if (c.expected) {
      // ASSERT and not EXPECT, because value() on the next line needs a success. A failure here
      // ends the test, so the later cases do not run.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), *c.expected) << c.text;
    } else {
      // encode() is reached only when the expectation fails, which is when r does hold a reply to
      // print.
      EXPECT_FALSE(r.ok()) << c.text << " read as " << r->encode();
    }
  }
}

TEST(ReplyWrite, CompactWithTheTagFirst) {
  struct Case {
    Reply reply;
    std::string_view text;
  };
  // Optional and defaulted fields are written out too: the Machine without server or user gives
  // two nulls and "host":true, though the reader would do without them.
  const std::vector<Case> cases = {
      {Reply::Endpoint{"\\\\.\\pipe\\Kestrune.Desktop.ab", 7},
       R"({"r":"endpoint","name":"\\\\.\\pipe\\Kestrune.Desktop.ab","pid":7})"},
      {Reply::Ok{}, R"({"r":"ok"})"},
      {Reply::Err{"line\nbreak"}, R"({"r":"err","msg":"line\nbreak"})"},
      {Reply::State{0, 1, 0, false}, R"({"r":"state","output":0,"build_gen":1,"encode_us":0,"alive":false})"},
      {Reply::Machine{"k", false, std::nullopt, std::nullopt, false, true, 3, false},
       R"({"r":"machine","public_key":"k","enrolled":false,"server":null,"user":null,"hosting":false,"host":true,)"
       R"("tunnels":3,"tunnels_online":false})"},
      {Reply::MachineKey{"s"}, R"({"r":"machine_key","secret":"s"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.encode(), c.text);
    // kReplyTags is indexed by the position in the variant, so its order must follow the order of
    // the alternatives. Moving one without the other breaks this line.
    EXPECT_EQ(c.reply.tag(), kReplyTags[c.reply.value.index()]);
    auto back = Reply::decode(c.text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), c.reply);
  }
}

TEST(ReplyTable, AnswersByConnectionState) {
  using M = ConnectionMode;
  using A = Answer;
  const Request start = CaptureStart{};
  struct Case {
    M mode;
    Request request;
    ReplyRule rule;
  };
  // Rows that end the connection leave the mode as it was. The mode changes in two rows only, both
  // from Fresh: a start leads to Capture and a pointer to Input.
  const std::vector<Case> cases = {
      // a fresh connection becomes a capture connection whatever the start's outcome
      {M::Fresh, start, {A::StartOutcome, M::Capture}},
      {M::Capture, start, {A::End, M::Capture}},
      {M::Input, start, {A::End, M::Input}},
      // capture control only on a capture connection (answered Ok also after a failed start)
      {M::Capture, Request::SetBitrate{5000}, {A::Ok, M::Capture}},
      {M::Capture, Request::SwitchOutput{1}, {A::Ok, M::Capture}},
      {M::Capture, Request::RequestIdr{}, {A::Ok, M::Capture}},
      {M::Fresh, Request::SetBitrate{5000}, {A::End, M::Fresh}},
      {M::Input, Request::RequestIdr{}, {A::End, M::Input}},
      // state anywhere, changing nothing
      {M::Fresh, Request::State{}, {A::StateOrOk, M::Fresh}},
      {M::Capture, Request::State{}, {A::StateOrOk, M::Capture}},
      {M::Input, Request::State{}, {A::StateOrOk, M::Input}},
      // input makes an input connection, never answered; not on a capture connection
      {M::Fresh, Request::Pointer{0.5, 0.5}, {A::None, M::Input}},
      {M::Input, Request::Key{30, true}, {A::None, M::Input}},
      {M::Input, Request::FlushHeld{}, {A::None, M::Input}},
      {M::Capture, Request::Button{0, true}, {A::End, M::Capture}},
      {M::Capture, Request::FlushHeld{}, {A::End, M::Capture}},
      // what no component sends ends any connection
      {M::Fresh, Request::MachineInfo{}, {A::End, M::Fresh}},
      {M::Capture, Request::CaptureStop{}, {A::End, M::Capture}},
      {M::Input, Request::PrivacyLock{}, {A::End, M::Input}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_rule(c.mode, c.request), c.rule) << c.request.op() << " in mode " << static_cast<int>(c.mode);
  }
}

}  // namespace
}  // namespace kestrune::desktop_helper
