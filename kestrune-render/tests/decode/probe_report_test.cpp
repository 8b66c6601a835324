// The probe report: its exact text, what makes "ok" false, and that it keeps
// no decoder.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "common/testing/process.hpp"
#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/decode/probe_report.hpp"
#include "kestrune-render/decode/transform_search.hpp"
#include "platform/sim/decoder.hpp"

namespace kestrune::render::decode {
namespace {

using platform::VideoSubtype;
using platform::sim::ScriptedDecoder;
using platform::sim::ScriptedDecoders;

// Checks the probe's JSON text over the real decoders, over scripted catalogues and with a file
// standing in for a render node. The expected text is built here from three flags, because only
// "ok" varies and the other fields stay fixed whatever the catalogue holds. Beside the text, the
// tests check what the probe leaves alone: it starts and activates no decoder, keeps none alive
// and does not open the render node.
std::string report(bool h264, bool h265, bool av1) {
  auto rec = [](const char* codec, bool ok) {
    return std::string(R"({"codec":")") + codec + R"(","ok":)" + (ok ? "true" : "false") +
           R"(,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]})";
  };
  return "[" + rec("h264", h264) + "," + rec("h265", h265) + "," + rec("av1", av1) + "]";
}

TEST(ProbeReport, ThisMachineDecodesAllThree) {
  // The text is spelled out and not built with report(), so that a mistake in the helper cannot
  // hide one in the probe. The test needs a machine with working decoders for all three codecs.
  EXPECT_EQ(probe_report(),
            R"([{"codec":"h264","ok":true,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]},)"
            R"({"codec":"h265","ok":true,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]},)"
            R"({"codec":"av1","ok":true,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]}])");
}

TEST(ProbeReport, Catalogues) {
  // The catalogue is a list of pairs and not a map, since a format may have several decoders and
  // their order is part of the case.
  struct Case {
    const char* what;
    bool startup_fails;
    std::vector<std::pair<VideoSubtype, ScriptedDecoder>> catalogue;
    std::string want;
  };
  const ScriptedDecoder sw{.name = "sw"};
  // Asynchronous and hardware at once, so a codec that has only this entry must be reported as
  // false.
  const ScriptedDecoder async{.name = "async", .async = true, .hardware = true};
  const ScriptedDecoder hw{.name = "hw", .hardware = true};
  // Listed like any software decoder, but its test opening fails. Being in the catalogue is
  // therefore not enough for "ok".
  const ScriptedDecoder broken{.name = "broken", .test_open_error = platform::DecoderError{0x80004005, "no"}};
  const std::vector<Case> cases = {
      {"all three", false, {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, sw}, {VideoSubtype::Av1, sw}},
       report(true, true, true)},
      // Only opening its device would tell whether a hardware decoder works.
      {"a hardware HEVC decoder alone proves nothing", false,
       {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, hw}, {VideoSubtype::Av1, sw}}, report(true, false, true)},
      {"a hardware one before a software one", false,
       {{VideoSubtype::H264, hw}, {VideoSubtype::H264, sw}, {VideoSubtype::Hevc, sw}, {VideoSubtype::Av1, sw}},
       report(true, true, true)},
      {"a software codec that does not open", false,
       {{VideoSubtype::H264, broken}, {VideoSubtype::Hevc, sw}, {VideoSubtype::Av1, sw}}, report(false, true, true)},
      {"a failed start-up makes all false", true,
       {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, sw}, {VideoSubtype::Av1, sw}}, report(false, false, false)},
      {"only asynchronous HEVC", false,
       {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, async}, {VideoSubtype::Av1, sw}}, report(true, false, true)},
      {"no AV1", false, {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, sw}}, report(true, true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDecoders system;
    for (const auto& [subtype, d] : c.catalogue) system.add(subtype, d);
    // Start-up fails although the decoders are in place, so the three false values can come only
    // from the start-up.
    if (c.startup_fails) system.fail_startup({0x80004005, "no"});
    DecodeDevice device(system);
    const std::string got = probe_report(device);
    EXPECT_EQ(got, c.want);
    // The report has to be compact JSON on one line, with no space or line break anywhere.
    EXPECT_EQ(got.find(' '), std::string::npos);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(system.live_decoders(), 0u);
    EXPECT_TRUE(system.starts().empty()) << "no decoder is started";
    EXPECT_TRUE(system.activations().empty()) << "no candidate is activated: a hardware one would open its device";
    // Software decoders may be opened for a test, as that is how a broken one is found. The
    // hardware one must not be.
    for (const std::string& name : system.test_opens()) EXPECT_NE(name, "hw") << "nor test-opened";
    // After a failed start-up the probe must not go on to open anything.
    if (c.startup_fails) {
      EXPECT_TRUE(system.test_opens().empty());
    }
  }
}

// How many times the watched file was opened since the last call.
int opens(int watch_fd) {
  // Reading takes the events off the queue, so each call starts counting from where the last one
  // ended. The descriptor must be non-blocking, or the final read would wait for ever.
  int n = 0;
  // The buffer is read as inotify_event records, so it needs their alignment.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = ::read(watch_fd, buf, sizeof buf);
    // An empty queue makes the read return -1, which is the normal way out.
    if (got <= 0) return n;
    for (ssize_t off = 0; off < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->mask & IN_OPEN) ++n;
      // Records vary in length: a fixed header followed by len bytes of name. Stepping by the
      // header alone would land inside the name whenever there is one.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// The real catalogue with a render node of the test's own (an empty file,
// which no device library can use): the probe lists the hardware candidate
// but never opens the node, and still answers for all three codecs from
// their software decoders; building a decoder does open it, which shows the
// watch sees opens.
TEST(ProbeReport, OpensNoRenderNode) {
  const std::string dir = testing::scratch_dir("probe-render-node");
  const std::string node = dir + "/renderD128";
  testing::write_file(node, "");
  // The list of nodes is passed in, so the machine's own render nodes play no part in the result.
  auto system = platform::libav_decoders({node});
  auto listed = system->enumerate(VideoSubtype::H264, kFirstPassFlags);
  ASSERT_TRUE(listed.ok());
  const bool has_hardware =
      std::any_of(listed->begin(), listed->end(), [](const auto& c) { return c && c->hardware(); });
  // Without a hardware candidate nothing would have a reason to open the node, and a count of zero
  // would prove nothing.
  if (!has_hardware) GTEST_SKIP() << "this libavcodec offers no VAAPI decoder, so no hardware candidate is listed";
  DecodeDevice device(*system);

  // The watch is set up after the listing above, so the counts cover only the probe and then the
  // decoder's creation.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
  EXPECT_EQ(probe_report(device), report(true, true, true));
  // This call also empties the queue, so the count after the creation below holds only later
  // opens.
  EXPECT_EQ(opens(watch), 0) << "the probe opened the render node";

  auto d = MfDecoder::create(device, VideoCodec::H264, 1920, 1080, 60, true);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_FALSE(d->hardware()) << "the node is no device; the software decoder is taken";
  // This is the control for the zero above. If the watch saw no opens at all, this check would
  // fail.
  EXPECT_GT(opens(watch), 0) << "building a decoder tries the node";
  ::close(watch);
}

}  // namespace
}  // namespace kestrune::render::decode
