// Sound input listings: canned DirectShow texts of both layouts, and the
// PulseAudio source list from a server the test starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/process/audio_devices.hpp"
#include "common/testing/pulse_server.hpp"
#include "support/env.hpp"

namespace kestrune::app::process {
namespace {

using Names = std::vector<std::string>;

// Parses canned listings into device names, so the layouts can be checked without any sound
// hardware, and then lists the sources of a PulseAudio server through a real ffmpeg. A DirectShow
// line is judged by its own tag when it has one, and otherwise by the section header last seen, so
// the order of the lines matters in the grouped layout.
TEST(AudioDevicesTest, OneLinePerDeviceLayout) {
  const std::string listing =
      "[dshow @ 000001] \"Microphone (Realtek(R) Audio)\" (audio)\r\n"
      "[dshow @ 000001] \"Microphone (Realtek(R) Audio)\" (video)\r\n"
      "[dshow @ 000001] \"  Line In  \" (audio)\n"
      "[dshow @ 000001] \"Line In\" (audio)\n"
      "[dshow @ 000001] \"\" (audio)\n"
      "[dshow @ 000001] \"No end quote (audio)\n"
      "[dshow @ 000001] \"Lower\" (AUDIO)\n"
      "garbage \xff\xfe line\n"
      "dummy: Immediate exit requested\n";
  // Parentheses inside the quotes belong to the name, and outer spaces are trimmed. Equal names
  // are both kept, so "Line In" appears twice. Without a section header, a line needs the tag
  // "(audio)" in lower case, and empty or unclosed names are dropped.
  EXPECT_EQ(parse_dshow_listing(listing), (Names{"Microphone (Realtek(R) Audio)", "Line In", "Line In"}));
}

TEST(AudioDevicesTest, GroupedLayout) {
  const std::string listing =
      "[dshow @ 0x1] DirectShow video devices (some may be both video and audio devices)\n"
      "[dshow @ 0x1]  \"Webcam\"\n"
      "[dshow @ 0x1]     Alternative name \"@device_pnp_\\\\?\\usb\"\n"
      "[dshow @ 0x1] DIRECTSHOW AUDIO DEVICES\n"
      "[dshow @ 0x1]  \"Stereo Mix (Realtek Audio)\"\n"
      "[dshow @ 0x1]     Alternative name \"@device_cm_{33D9A762}\\wave_{F3}\"\n"
      "[dshow @ 0x1]  \"Capture (video)\" (video)\n"
      "[dshow @ 0x1]  \" Headset \"\n"
      "\"ab\"\n"
      "[dshow @ 0x1] DirectShow video devices\n"
      "[dshow @ 0x1]  \"Second webcam\"\n"
      "[dshow @ 0x1]  \"Camera mic\" (audio)\n";
  // Headers match in any letter case. A line's own tag beats its section: "Capture (video)" is
  // left out of the audio section, while "Camera mic" is taken from the video one. "Alternative
  // name" lines are skipped.
  EXPECT_EQ(parse_dshow_listing(listing), (Names{"Stereo Mix (Realtek Audio)", "Headset", "ab", "Camera mic"}));

  // A header naming neither section is read as a device line.
  DshowSection section;
  EXPECT_EQ(parse_dshow_line("DirectShow devices \"x\" (AUDIO) (video)", section), std::nullopt);
  EXPECT_EQ(parse_dshow_line("[x] DirectShow devices: \"y\" (audio)", section), std::nullopt);
  EXPECT_TRUE(section.audio);
}

TEST(AudioDevicesTest, MissingFfmpegGivesNothing) {
  EXPECT_TRUE(list_dshow_audio_devices("/nonexistent/ffmpeg").empty());
  EXPECT_TRUE(list_pulse_sources("/nonexistent/ffmpeg").empty());
}

TEST(AudioDevicesTest, PulseSourceListing) {
  const std::string listing =
      "Auto-detected sources for pulse:\n"
      "no description\n"
      "  first.monitor [Monitor of First] (none)\n"
      "* second.monitor [Monitor of [Second]]\n"
      "  odd name [x]\n";
  // The name ends at the opening bracket, with the "* " mark and outer spaces removed; a space
  // inside it stays. Lines without a bracket give nothing.
  EXPECT_EQ(parse_pulse_sources(listing), (Names{"first.monitor", "second.monitor", "odd name"}));
}

TEST(AudioDevicesTest, RealPulseSourcesInOrder) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  kestrune::testing::PulseServer server(testing::test_dir().string(),
                                        {{"kt_one", "", "One"}, {"kt_two", "", "Two"}});
  if (!server.running()) GTEST_SKIP() << "no pulseaudio: " << server.error();
  const auto names = list_pulse_sources("/usr/bin/ffmpeg");
  // PulseAudio gives each sink a source named after it with ".monitor" added, so two sinks are
  // listed as two monitors.
  EXPECT_EQ(names, (Names{"kt_one.monitor", "kt_two.monitor"}));
}

}  // namespace
}  // namespace kestrune::app::process
