// The limits a request must meet before a worker acts on it.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kestrune-core/account/token_prefix.hpp"
#include "kestrune-desktop-helper/request.hpp"

namespace kestrune::desktop_helper {
namespace {

// Checks Request::is_valid at the edges of what it accepts. The good_ functions build a request
// that passes, the _case functions copy it, let a lambda change it and attach the expected
// verdict, and check runs the resulting table. Requests with few fields are written straight into
// the table. Most limits appear as a pair, the last value accepted and the first one refused, so a
// bound moved by one fails a named case. No text is decoded here: the values are built in memory
// and may be ones the JSON reader would never deliver, such as NaN.
CaptureStart good_capture() {
  // The fields are given by position: width, height, fps, bitrate, dest, codec, output index,
  // low_latency, intra_refresh, short_gop, draw_mouse, encoder, hdr, yuv444. Several neighbours
  // share a type, so a field inserted in the struct can shift the values here without a compile
  // error.
  return CaptureStart{1920, 1080, 60, 8000, "rtp://127.0.0.1:5000", "h264", 0, true, false, false, true, "nvenc",
                      false, false};
}

// The name only labels a failure; the verdict is compared with is_valid(). A specific request such
// as Request::SetBitrate converts to Request by itself, which is why the tables can list one
// directly.
struct Case {
  std::string name;
  Request request;
  bool valid;
};

// The change works on a fresh good request, so what it leaves alone is known to pass and a refusal
// can only come from what it set. The first case of the capture table changes nothing and proves
// that starting point; without it a good_capture that had become invalid would let every refusal
// pass for the wrong reason.
Case capture_case(std::string name, const std::function<void(CaptureStart&)>& change, bool valid) {
  CaptureStart c = good_capture();
  change(c);
  return Case{std::move(name), Request{c}, valid};
}

Request::MachineEnroll good_enroll() {
  // The token's tail holds capitals, small letters, a digit, a dash and an underscore, so the good
  // case also shows that these characters are accepted after the prefix.
  return Request::MachineEnroll{"https://accounts.example", std::string(core::account::kMachineTokenPrefix) + "Ab-9_z",
                                "someone", true};
}

Case enroll_case(std::string name, const std::function<void(Request::MachineEnroll&)>& change, bool valid) {
  auto e = good_enroll();
  // The change has been applied by the time this function returns, so the lambdas that capture a
  // local of the test by reference do not outlive it.
  change(e);
  return Case{std::move(name), Request{e}, valid};
}

// The id mixes capital and small hex digits on purpose: the case of the digits must not matter.
TunnelTarget good_target() { return TunnelTarget{"0a1B2c3D-4e5F-6a7B-8c9D-0e1F2a3B4c5D", "db.internal", 5432, false}; }

Case target_case(std::string name, const std::function<void(TunnelTarget&)>& change, bool valid) {
  auto t = good_target();
  change(t);
  // The inner braces make a list of one target, so the verdict on the request is the verdict on
  // that target.
  return Case{std::move(name), Request::TunnelTargets{{t}}, valid};
}

void check(const std::vector<Case>& cases) {
  // EXPECT lets the rest of the table run after a mismatch, so one run shows all the limits that
  // moved. The encoded request in the message shows the values that were judged.
  for (const auto& c : cases) EXPECT_EQ(c.request.is_valid(), c.valid) << c.name << ": " << c.request.encode();
}

// Width and height must be even and lie from 2 to 8192. The cases above the limit use 8194 and not
// 8193, because 8193 is odd and would be refused even if the upper bound were gone; in the same
// way 1921 is well inside the range and fails for being odd. Codec and encoder are compared
// exactly, so "H264" and "media_foundation" are refused although they differ from an accepted name
// by case or by one character.
TEST(RequestLimits, CaptureStart) {
  check({
      capture_case("the good one", [](CaptureStart&) {}, true),
      capture_case("dest 5000 with a plus", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:+5000"; }, true),
      capture_case("dest with leading zeros", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:0005000"; }, true),
      capture_case("dest 65535", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:65535"; }, true),
      capture_case("dest 0", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:0"; }, false),
      capture_case("dest 65536", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:65536"; }, false),
      capture_case("dest of many digits", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:99999999999999999999"; },
                   false),
      capture_case("dest without a port", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:"; }, false),
      capture_case("dest with a lone plus", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:+"; }, false),
      capture_case("dest with a minus", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:-5000"; }, false),
      capture_case("dest with two plus signs", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:++5000"; }, false),
      capture_case("dest 5000 and a slash", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1:5000/"; }, false),
      capture_case("dest with a space", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1: 5000"; }, false),
      capture_case("dest to localhost by name", [](CaptureStart& c) { c.dest = "rtp://localhost:5000"; }, false),
      capture_case("dest to another host", [](CaptureStart& c) { c.dest = "rtp://127.0.0.2:5000"; }, false),
      capture_case("dest of the prefix's first 15 bytes", [](CaptureStart& c) { c.dest = "rtp://127.0.0.1"; }, false),
      capture_case("width 8192", [](CaptureStart& c) { c.width = 8192; }, true),
      capture_case("width 2", [](CaptureStart& c) { c.width = 2; }, true),
      capture_case("width 1921", [](CaptureStart& c) { c.width = 1921; }, false),
      capture_case("width 0", [](CaptureStart& c) { c.width = 0; }, false),
      capture_case("width 8194", [](CaptureStart& c) { c.width = 8194; }, false),
      capture_case("height 1081", [](CaptureStart& c) { c.height = 1081; }, false),
      capture_case("height 8194", [](CaptureStart& c) { c.height = 8194; }, false),
      capture_case("fps 240", [](CaptureStart& c) { c.fps = 240; }, true),
      capture_case("fps 1", [](CaptureStart& c) { c.fps = 1; }, true),
      capture_case("fps 241", [](CaptureStart& c) { c.fps = 241; }, false),
      capture_case("fps 0", [](CaptureStart& c) { c.fps = 0; }, false),
      capture_case("bitrate 200000", [](CaptureStart& c) { c.bitrate_kbps = 200000; }, true),
      capture_case("bitrate 200001", [](CaptureStart& c) { c.bitrate_kbps = 200001; }, false),
      capture_case("bitrate 0", [](CaptureStart& c) { c.bitrate_kbps = 0; }, false),
      capture_case("output 31", [](CaptureStart& c) { c.output_idx = 31; }, true),
      capture_case("output 32", [](CaptureStart& c) { c.output_idx = 32; }, false),
      capture_case("codec h265", [](CaptureStart& c) { c.codec = "h265"; }, true),
      capture_case("codec av1", [](CaptureStart& c) { c.codec = "av1"; }, true),
      capture_case("codec H264", [](CaptureStart& c) { c.codec = "H264"; }, false),
      capture_case("codec hevc", [](CaptureStart& c) { c.codec = "hevc"; }, false),
      capture_case("encoder media-foundation", [](CaptureStart& c) { c.encoder = "media-foundation"; }, true),
      capture_case("encoder software", [](CaptureStart& c) { c.encoder = "software"; }, true),
      capture_case("encoder amf", [](CaptureStart& c) { c.encoder = "amf"; }, true),
      capture_case("encoder qsv", [](CaptureStart& c) { c.encoder = "qsv"; }, true),
      capture_case("encoder media_foundation", [](CaptureStart& c) { c.encoder = "media_foundation"; }, false),
      capture_case("encoder NVENC", [](CaptureStart& c) { c.encoder = "NVENC"; }, false),
      capture_case("every flag set", [](CaptureStart& c) { c.low_latency = c.intra_refresh = c.hdr = c.yuv444 = true; },
                   true),
  });
}

TEST(RequestLimits, ControlAndInput) {
  // Comparisons with NaN are false, so a check written as "refuse if below 0 or above 1" would let
  // it through. The range has to be tested as a condition that must hold. Infinity fails an
  // ordinary upper bound, but stands here so that both non-finite kinds are covered.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using R = std::array<std::int32_t, 8>;
  // A monitor rectangle is two groups of left, top, width and height, first the monitor and then
  // the whole desktop. Each number must lie from -131072 to 131072 and the four sizes must be at
  // least 1, while left and top may be negative: a monitor to the left of the main one starts at
  // -1920. The pointer bounds have no tolerance: nextafter gives the first double above 1.0, and
  // even -1e-300 is below 0.
  check({
      {"kbps 200000", Request::SetBitrate{200000}, true},
      {"kbps 200001", Request::SetBitrate{200001}, false},
      {"kbps 0", Request::SetBitrate{0}, false},
      {"idx 31", Request::SwitchOutput{31}, true},
      {"idx 32", Request::SwitchOutput{32}, false},
      {"no monitor", Request::SetMonitor{}, true},
      {"negative left", Request::SetMonitor{R{-1920, -200, 1920, 1080, -1920, -200, 3840, 1280}}, true},
      {"values at 131072", Request::SetMonitor{R{131072, -131072, 1, 1, -131072, -131072, 131072, 131072}}, true},
      {"a value past 131072", Request::SetMonitor{R{131073, 0, 1, 1, 0, 0, 1, 1}}, false},
      {"a value below -131072", Request::SetMonitor{R{0, 0, 1, 1, -131073, 0, 1, 1}}, false},
      {"zero monitor width", Request::SetMonitor{R{0, 0, 0, 1080, 0, 0, 1920, 1080}}, false},
      {"zero monitor height", Request::SetMonitor{R{0, 0, 1920, 0, 0, 0, 1920, 1080}}, false},
      {"negative desktop width", Request::SetMonitor{R{0, 0, 1920, 1080, 0, 0, -1, 1080}}, false},
      {"zero desktop height", Request::SetMonitor{R{0, 0, 1920, 1080, 0, 0, 1920, 0}}, false},
      {"pointer at the corners", Request::Pointer{1.0, 0.0}, true},
      {"pointer a little past 1", Request::Pointer{std::nextafter(1.0, 2.0), 0.5}, false},
      {"pointer a little below 0", Request::Pointer{0.5, -1e-300}, false},
      {"pointer not a number", Request::Pointer{nan, 0.5}, false},
      {"relative 32767", Request::PointerRelative{32767, -32767}, true},
      {"relative 32768", Request::PointerRelative{32768, 0}, false},
      {"relative -32767.5", Request::PointerRelative{0, -32767.5}, false},
      {"relative infinite", Request::PointerRelative{inf, 0}, false},
      {"scroll 32767", Request::Scroll{-32767, 32767}, true},
      {"scroll 32768", Request::Scroll{0, 32768}, false},
      {"scroll not a number", Request::Scroll{nan, 0}, false},
      {"button 2", Request::Button{2, true}, true},
      {"button 3", Request::Button{3, true}, false},
      {"key 767", Request::Key{767, true}, true},
      {"key 768", Request::Key{768, false}, false},
      {"unchecked: request_idr", Request::RequestIdr{}, true},
      {"unchecked: state", Request::State{}, true},
      {"unchecked: char", Request::Char{U'x'}, true},
      {"unchecked: flush_held", Request::FlushHeld{}, true},
      {"unchecked: machine_info", Request::MachineInfo{}, true},
      {"unchecked: machine_host", Request::MachineHost{true}, true},
      {"unchecked: machine_unenroll", Request::MachineUnenroll{}, true},
      {"unchecked: privacy_lock", Request::PrivacyLock{}, true},
      {"unchecked: capture_stop", Request::CaptureStop{}, true},
  });
}

TEST(RequestLimits, MachineRecords) {
  // Serves as the base for the neighbours of a right length: substr(1) leaves 63 digits, and
  // adding "g" to those makes 64 again, so that case can fail only for the character and not for
  // the length.
  const std::string hex64(64, 'a');
  const std::string prefix(core::account::kMachineTokenPrefix);
  // The lengths in the token cases count on a prefix of four bytes: 4 + 124 is the longest token
  // accepted, 128 bytes, and 4 + 125 is one too many. A prefix of another length has to stop the
  // test here, before those cases mislead.
  ASSERT_EQ(prefix.size(), 4u);
  // The underscore at the end gives "abc_def" the same shape as a real token, so that case is
  // about the letters of the prefix.
  ASSERT_EQ(prefix.back(), '_');
  check({
      {"adopt none", Request::MachineLease{}, true},
      {"adopt 64 hex digits", Request::MachineLease{std::string(32, 'F') + std::string(32, '0')}, true},
      {"adopt 63 hex digits", Request::MachineLease{hex64.substr(1)}, false},
      {"adopt 65 hex digits", Request::MachineLease{hex64 + "a"}, false},
      {"adopt with a g", Request::MachineLease{hex64.substr(1) + "g"}, false},
      enroll_case("the good one", [](auto&) {}, true),
      enroll_case("server the bare http prefix", [](auto& e) { e.server = "http://"; }, true),
      enroll_case("server the bare https prefix", [](auto& e) { e.server = "https://"; }, true),
      enroll_case("server of 256 bytes", [](auto& e) { e.server = "https://" + std::string(248, 'a'); }, true),
      enroll_case("server of 257 bytes", [](auto& e) { e.server = "https://" + std::string(249, 'a'); }, false),
      enroll_case("server of another scheme", [](auto& e) { e.server = "ftp://a"; }, false),
      enroll_case("server in capitals", [](auto& e) { e.server = "HTTPS://a"; }, false),
      enroll_case("server with a space", [](auto& e) { e.server = "https://a b"; }, false),
      enroll_case("server with a tab at the end", [](auto& e) { e.server = "https://a\t"; }, false),
      enroll_case("server with a no-break space", [](auto& e) { e.server = "https://a\xC2\xA0"; }, false),
      enroll_case("server with an ideographic space", [](auto& e) { e.server = "https://\xE3\x80\x80"; }, false),
      enroll_case("server with a line separator", [](auto& e) { e.server = "https://a\xE2\x80\xA8"; }, false),
      enroll_case("server with other non-ASCII text", [](auto& e) { e.server = "https://\xC3\xA9"; }, true),
      enroll_case("token the prefix alone", [&](auto& e) { e.token = prefix; }, true),
      enroll_case("token of 128 bytes", [&](auto& e) { e.token = prefix + std::string(124, 'Z'); }, true),
      enroll_case("token of 129 bytes", [&](auto& e) { e.token = prefix + std::string(125, 'Z'); }, false),
      enroll_case("token of another prefix", [](auto& e) { e.token = "abc_def"; }, false),
      enroll_case("token shorter than the prefix", [&](auto& e) { e.token = prefix.substr(0, 3); }, false),
      enroll_case("token with a dot", [&](auto& e) { e.token = prefix + "a.b"; }, false),
      enroll_case("token with a plus", [&](auto& e) { e.token = prefix + "a+b"; }, false),
      enroll_case("user of 256 bytes", [](auto& e) { e.user = std::string(256, 'u'); }, true),
      enroll_case("user of 257 bytes", [](auto& e) { e.user = std::string(257, 'u'); }, false),
      enroll_case("host off", [](auto& e) { e.host = false; }, true),
      {"agent hello 1921", Request::AgentHello{1921, 1081}, true},
      {"agent hello 2 and 8192", Request::AgentHello{2, 8192}, true},
      {"agent hello 1", Request::AgentHello{1, 1080}, false},
      {"agent hello 8193", Request::AgentHello{1920, 8193}, false},
  });
}

// An id is 32 hex digits in groups of 8, 4, 4, 4 and 12. The moved dash keeps the total of 36
// characters, so counting length and dashes is not enough: the positions must be checked.
TEST(RequestLimits, TunnelTargets) {
  // The nine targets are each valid, so the count alone refuses them; the eight are copies of one
  // target, so equal ids in a list are accepted. A colon in a host is accepted only as part of an
  // IPv6 address: "::1" passes, while "db:5432" is neither an address nor a name. Brackets and a
  // zone are refused too, so the host has to be the bare address.
  check({
      {"no targets", Request::TunnelTargets{}, true},
      {"8 targets", Request::TunnelTargets{std::vector<TunnelTarget>(8, good_target())}, true},
      {"9 targets", Request::TunnelTargets{std::vector<TunnelTarget>(9, good_target())}, false},
      target_case("the good one", [](auto&) {}, true),
      target_case("lower-case id", [](auto& t) { t.id = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"; }, true),
      target_case("id without dashes", [](auto& t) { t.id = "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"; }, false),
      target_case("id with a dash moved", [](auto& t) { t.id = "0a1b2c3-d4e5f-6a7b-8c9d-0e1f2a3b4c5d"; }, false),
      target_case("id with a g", [](auto& t) { t.id = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g"; }, false),
      target_case("id in braces", [](auto& t) { t.id = "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5}"; }, false),
      target_case("IPv4 host", [](auto& t) { t.host = "10.0.0.7"; }, true),
      target_case("IPv6 loopback", [](auto& t) { t.host = "::1"; }, true),
      target_case("IPv6 with an IPv4 tail", [](auto& t) { t.host = "::ffff:10.0.0.7"; }, true),
      target_case("IPv6 loopback in brackets", [](auto& t) { t.host = "[::1]"; }, false),
      target_case("IPv6 with a zone", [](auto& t) { t.host = "fe80::1%eth0"; }, false),
      target_case("a name with a colon", [](auto& t) { t.host = "db:5432"; }, false),
      target_case("a name with underscores", [](auto& t) { t.host = "my_db-1.lan"; }, true),
      target_case("a name with a space", [](auto& t) { t.host = "my db"; }, false),
      target_case("a name with a slash", [](auto& t) { t.host = "db/x"; }, false),
      target_case("an empty host", [](auto& t) { t.host = ""; }, false),
      target_case("a host of 253 bytes", [](auto& t) { t.host = std::string(253, 'h'); }, true),
      target_case("a host of 254 bytes", [](auto& t) { t.host = std::string(254, 'h'); }, false),
      target_case("port 0", [](auto& t) { t.port = 0; }, false),
      target_case("port 65535 with TLS", [](auto& t) { t.port = 65535, t.tls = true; }, true),
  });
}

}  // namespace
}  // namespace kestrune::desktop_helper
