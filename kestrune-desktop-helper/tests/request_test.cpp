// Requests as the worker reads them and as the application writes them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kestrune-desktop-helper/request.hpp"

namespace kestrune::desktop_helper {
namespace {

// Feeds JSON texts to Request::decode and Request values to encode, and compares the results
// whole. Both tests share capture and its text form, kCaptureFields, which have to describe the
// same start. Reading checks the form of a text and whether a number fits its field, not whether
// the value makes sense: button 255 is read here, although is_valid accepts no such button. The
// writing test also decodes what it wrote and keeps a tally by variant index, so a request kind
// without a row is noticed.
CaptureStart capture(std::string encoder = "nvenc", bool short_gop = false, bool hdr = false, bool yuv444 = false) {
  return CaptureStart{1920, 1080, 60, 8000, "rtp://127.0.0.1:5000", "h264", 1, true, false, short_gop, true,
                      std::move(encoder), hdr, yuv444};
}

// Leaves out draw_mouse, which is required, and the four fields that have defaults, so that each
// case can add its own. The order of the text matters: "width":1920 and its comma take 13
// characters, and one case cuts them off with substr(13) to put 1920.0 in their place.
constexpr std::string_view kCaptureFields =
    R"("width":1920,"height":1080,"fps":60,"bitrate_kbps":8000,"dest":"rtp://127.0.0.1:5000","codec":"h264",)"
    R"("output_idx":1,"low_latency":true,"intra_refresh":false)";

// The extra text must bring its own leading comma. With nothing added the object is well formed
// but lacks draw_mouse, and is refused for that.
std::string capture_text(std::string_view extra) {
  return R"({"op":"capture_start",)" + std::string(kCaptureFields) + std::string(extra) + "}";
}

// The depth counts arrays only. Placed in a request, the surrounding object adds one level: 127
// arrays make the 128 that are still read, 128 arrays make 129.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestRead, AcceptsAndRefusesByTheReadingRules) {
  struct Case {
    std::string text;
    std::optional<Request> expected;  // nothing: refused
  };
  const std::array<std::int32_t, 8> rect = {-1920, 0, 1920, 1080, -1920, 0, 3840, 1080};
  const std::vector<Case> cases = {
      // extra members are skipped, also repeated ones and ones that hold an "op" of their own
      {R"({"op":"state","x":1})", Request::State{}},
      {R"({"op":"state","x":1,"x":[2,{"y":null}]})", Request::State{}},
      {R"({"x":{"op":"capture_stop"},"op":"state"})", Request::State{}},
      {R"({"op":"button","button":1,"down":true,"button2":7})", Request::Button{1, true}},
      // the tag may stand anywhere
      {R"({"kbps":5000,"op":"set_bitrate"})", Request::SetBitrate{5000}},
      {R"({"button":2,"op":"button","down":false})", Request::Button{2, false}},
      // capture start: four fields have defaults, the others do not
      {capture_text(R"(,"draw_mouse":true)"), capture()},
      {capture_text(R"(,"draw_mouse":true,"short_gop":true,"encoder":"qsv","hdr":true,"yuv444":true)"),
       capture("qsv", true, true, true)},
      {capture_text(""), std::nullopt},
      {R"({"op":"capture_start","width":1920.0,)" + std::string(kCaptureFields.substr(13)) + R"(,"draw_mouse":true})",
       std::nullopt},
      {capture_text(R"(,"draw_mouse":true,"short_gop":null)"), std::nullopt},
      {capture_text(R"(,"draw_mouse":1)"), std::nullopt},
      // defaults and optionals
      {R"({"op":"machine_enroll","server":"https://a","token":"kmt_x","user":"u"})",
       Request::MachineEnroll{"https://a", "kmt_x", "u", true}},
      {R"({"op":"machine_enroll","server":"https://a","token":"kmt_x","user":"u","host":false})",
       Request::MachineEnroll{"https://a", "kmt_x", "u", false}},
      {R"({"op":"machine_lease","adopt":null})", Request::MachineLease{}},
      {R"({"op":"machine_lease"})", Request::MachineLease{}},
      {R"({"op":"machine_lease","adopt":"ab"})", Request::MachineLease{"ab"}},
      {R"({"op":"machine_lease","adopt":5})", std::nullopt},
      {R"({"op":"set_monitor","rect":null})", Request::SetMonitor{}},
      {R"({"op":"set_monitor"})", Request::SetMonitor{}},
      {R"({"op":"set_monitor","rect":[-1920,0,1920,1080,-1920,0,3840,1080]})", Request::SetMonitor{rect}},
      {R"({"op":"set_monitor","rect":[-1920,0,1920,1080,-1920,0,3840]})", std::nullopt},
      {R"({"op":"set_monitor","rect":[-1920,0,1920,1080,-1920,0,3840,1080,1]})", std::nullopt},
      {R"({"op":"set_monitor","rect":[0,0,1,1,0,0,1,2147483648]})", std::nullopt},
      {R"({"op":"tunnel_targets","targets":[{"id":"i","host":"h","port":22}]})",
       Request::TunnelTargets{{TunnelTarget{"i", "h", 22, false}}}},
      {R"({"op":"tunnel_targets","targets":[["i","h",22,false]]})", std::nullopt},
      {R"({"op":"tunnel_targets","targets":[{"id":"i","host":"h","port":65536}]})", std::nullopt},
      {R"({"op":"tunnel_targets","targets":null})", std::nullopt},
      // exact types and ranges
      {R"({"op":"button","button":255,"down":true})", Request::Button{255, true}},
      {R"({"op":"button","button":256,"down":true})", std::nullopt},
      {R"({"op":"button","button":-1,"down":true})", std::nullopt},
      {R"({"op":"pointer","x":1,"y":0})", Request::Pointer{1.0, 0.0}},
      {R"({"op":"pointer","x":5e-1,"y":-0.0})", Request::Pointer{0.5, 0.0}},
      {R"({"op":"key","code":5e0,"down":true})", std::nullopt},
      {R"({"op":"set_bitrate","kbps":null})", std::nullopt},
      {R"({"op":"set_bitrate","kbps":"5"})", std::nullopt},
      {R"({"op":"set_bitrate","kbps":4294967296})", std::nullopt},
      {R"({"op":"set_bitrate","kbps":1,"kbps":2})", std::nullopt},
      {R"({"op":"agent_hello","width":1921,"height":2})", Request::AgentHello{1921, 2}},
      // one character
      {R"({"op":"char","c":"é"})", Request::Char{U'é'}},
      {R"({"op":"char","c":"\ud83d\ude00"})", Request::Char{U'\U0001F600'}},
      {R"({"op":"char","c":"ab"})", std::nullopt},
      {R"({"op":"char","c":""})", std::nullopt},
      {R"({"op":"char","c":97})", std::nullopt},
      // the tag itself
      {R"({"op":"State"})", std::nullopt},
      {R"({"op":"state "})", std::nullopt},
      {R"({"op":4})", std::nullopt},
      {R"({"op":null})", std::nullopt},
      {R"({"op":"state","op":"state"})", std::nullopt},
      {R"({"x":1})", std::nullopt},
      {R"(["state"])", std::nullopt},
      {R"(["set_bitrate",5])", std::nullopt},
      {R"("state")", std::nullopt},
      // around the value
      {" \t\r\n{\"op\":\"state\"} \t\r\n", Request::State{}},
      {R"({"op":"state"}x)", std::nullopt},
      {R"({"op":"state"}{"op":"state"})", std::nullopt},
      {"{\"op\":\"state\"}\f", std::nullopt},
      {"", std::nullopt},
      // nesting: 128 levels in all, not 129
      {R"({"op":"state","x":)" + nested_arrays(127) + "}", Request::State{}},
      {R"({"op":"state","x":)" + nested_arrays(128) + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Request::decode(c.text);
    if (c.expected) {
      // Stops the test before value() is called on a failed result.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), *c.expected) << c.text;
    } else {
      // The message is built only after decode has wrongly succeeded, so there is a request to
      // encode.
      EXPECT_FALSE(r.ok()) << c.text << " read as " << r->encode();
    }
  }
}

TEST(RequestWrite, CompactWithTheTagFirstAndEveryField) {
  const std::array<std::int32_t, 8> rect = {-1920, 0, 1920, 1080, -1920, 0, 3840, 1080};
  // JSON has no form for NaN or infinity, so the writer puts null for both. The reader wants a
  // number there, which is why that one row is not read back.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Request request;
    std::string_view text;
  };
  // Whole floating-point values keep a fraction, as in 1.0 and 0.0, while integers have none. An
  // absent rect or adopt is written as null and not dropped. The emoji goes out as its four UTF-8
  // bytes without an escape, and only the quote needs a backslash.
  const std::vector<Case> cases = {
      {capture(),
       R"({"op":"capture_start","width":1920,"height":1080,"fps":60,"bitrate_kbps":8000,"dest":"rtp://127.0.0.1:5000",)"
       R"("codec":"h264","output_idx":1,"low_latency":true,"intra_refresh":false,"short_gop":false,"draw_mouse":true,)"
       R"("encoder":"nvenc","hdr":false,"yuv444":false})"},
      {Request::SetBitrate{5000}, R"({"op":"set_bitrate","kbps":5000})"},
      {Request::SwitchOutput{2}, R"({"op":"switch_output","idx":2})"},
      {Request::RequestIdr{}, R"({"op":"request_idr"})"},
      {Request::State{}, R"({"op":"state"})"},
      {Request::SetMonitor{}, R"({"op":"set_monitor","rect":null})"},
      {Request::SetMonitor{rect}, R"({"op":"set_monitor","rect":[-1920,0,1920,1080,-1920,0,3840,1080]})"},
      {Request::Pointer{0.1, 1.0}, R"({"op":"pointer","x":0.1,"y":1.0})"},
      {Request::Pointer{nan, inf}, R"({"op":"pointer","x":null,"y":null})"},
      {Request::PointerRelative{-3.5, 1e21}, R"({"op":"pointer_relative","dx":-3.5,"dy":1e21})"},
      {Request::Button{1, true}, R"({"op":"button","button":1,"down":true})"},
      {Request::Scroll{0.0, -120.25}, R"({"op":"scroll","dx":0.0,"dy":-120.25})"},
      {Request::Key{767, false}, R"({"op":"key","code":767,"down":false})"},
      {Request::Char{U'\U0001F600'}, "{\"op\":\"char\",\"c\":\"\xF0\x9F\x98\x80\"}"},
      {Request::Char{U'"'}, R"({"op":"char","c":"\""})"},
      {Request::FlushHeld{}, R"({"op":"flush_held"})"},
      {Request::MachineInfo{}, R"({"op":"machine_info"})"},
      {Request::MachineLease{}, R"({"op":"machine_lease","adopt":null})"},
      {Request::MachineEnroll{"https://a", "kmt_x", "u", true},
       R"({"op":"machine_enroll","server":"https://a","token":"kmt_x","user":"u","host":true})"},
      {Request::MachineHost{true}, R"({"op":"machine_host","on":true})"},
      {Request::TunnelTargets{{TunnelTarget{"i", "h", 22, true}}},
       R"({"op":"tunnel_targets","targets":[{"id":"i","host":"h","port":22,"tls":true}]})"},
      {Request::MachineUnenroll{}, R"({"op":"machine_unenroll"})"},
      {Request::PrivacyLock{}, R"({"op":"privacy_lock"})"},
      {Request::AgentHello{1921, 2}, R"({"op":"agent_hello","width":1921,"height":2})"},
      {Request::CaptureStop{}, R"({"op":"capture_stop"})"},
  };
  // One flag for each alternative of the variant, so the tally grows by itself when a request kind
  // is added.
  std::vector<bool> seen(std::variant_size_v<Request::Variant>, false);
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.encode(), c.text);
    seen[c.request.value.index()] = true;
    // Ties the order of kRequestOps to the order of the alternatives: a name inserted at the wrong
    // place gives some request the op of its neighbour.
    EXPECT_EQ(c.request.op(), kRequestOps[c.request.value.index()]);
    // What the writer makes, the reader takes back unchanged (non-finite values aside).
    if (c.text.find(R"("x":null)") == std::string_view::npos) {
      // The rows with "rect":null and "adopt":null get here too, because the search above looks
      // for the member "x" alone. They show that an absent value survives the round trip.
      auto back = Request::decode(c.text);
      ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().to_string();
      EXPECT_EQ(back.value(), c.request) << c.text;
    }
  }
  // Fails when a new alternative has no row above, which would otherwise leave its text form
  // untested without notice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "every variant is written";
}

}  // namespace
}  // namespace kestrune::desktop_helper
