// The sound seam on a real PulseAudio server: how sinks of each sample
// format look as endpoints (their mix format and device format), and what a
// record stream reports when its sink goes away.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/process.hpp"
#include "common/testing/pulse_server.hpp"
#include "platform/audio.hpp"

namespace kestrune::platform::audio {
namespace {

std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(PulseSeam, SinkFormatsAsEndpoints) {
  struct Case {
    const char* sink;
    const char* format;
    std::uint16_t mix_bits;     // what the capture is told
    bool mix_float;
    std::uint16_t container;    // the device format
    std::uint16_t valid;
  };
  const std::vector<Case> cases = {
      {"s16", "s16le", 16, false, 16, 16},     {"s24", "s24le", 24, false, 24, 24},
      {"s24in32", "s24-32le", 24, false, 32, 24}, {"s32", "s32le", 32, true, 32, 32},
      {"f32", "float32le", 32, true, 32, 32},  {"u8", "u8", 8, false, 8, 8},
  };
  std::vector<kestrune::testing::NullSink> sinks;
  for (const auto& c : cases) sinks.push_back({c.sink, std::string("rate=32000 channels=6 channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right format=") + c.format, ""});
  kestrune::testing::PulseServer server(kestrune::testing::scratch_dir("pa-seam-formats"), sinks);
  if (!server.running()) GTEST_SKIP() << "no sound server here: " << server.error();

  auto enumerator = os_audio().device_enumerator();
  ASSERT_TRUE(enumerator) << enumerator.error().text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    auto endpoint = enumerator.value()->endpoint(c.sink);
    ASSERT_TRUE(endpoint) << endpoint.error().text;
    EXPECT_EQ(endpoint.value()->id().value_or(""), c.sink);
    auto client = endpoint.value()->activate_audio_client();
    ASSERT_TRUE(client) << client.error().text;
    auto answered = client.value()->mix_format();
    ASSERT_TRUE(answered && answered.value());
    const auto& mix = answered.value();
    EXPECT_EQ(mix->samples_per_sec, 32000u);
    EXPECT_EQ(mix->channels, 6);
    EXPECT_EQ(mix->bits_per_sample, c.mix_bits);
    EXPECT_EQ(mix->sub_format == kSubFormatIeeeFloat, c.mix_float);
    EXPECT_EQ(mix->channel_mask, 0x3Fu);
    auto blob = endpoint.value()->device_format();
    ASSERT_TRUE(blob && blob.value());
    ASSERT_EQ(blob.value()->size(), kWaveFormatExtensibleBytes);
    EXPECT_EQ(u16_at(*blob.value(), 0), kFormatExtensible);
    EXPECT_EQ(u16_at(*blob.value(), 14), c.container);
    EXPECT_EQ(u16_at(*blob.value(), 18), c.valid);
  }
  auto missing = enumerator.value()->endpoint("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such entity");
}

TEST(PulseSeam, ARecordStreamHearsItsSinkGo) {
  kestrune::testing::PulseServer server(kestrune::testing::scratch_dir("pa-seam-gone"),
                                        {{"speakers", "rate=48000 format=s16le channels=2", ""}});
  if (!server.running()) GTEST_SKIP() << "no sound server here: " << server.error();
  auto enumerator = os_audio().device_enumerator();
  ASSERT_TRUE(enumerator) << enumerator.error().text;
  auto endpoint = enumerator.value()->default_render_endpoint(Role::Console);
  ASSERT_TRUE(endpoint) << endpoint.error().text;
  auto client = std::move(endpoint.value()->activate_audio_client()).value();
  const auto mix = *client->mix_format().value();
  // Only loopback is offered.
  auto refused = client->initialize(ShareMode::Shared, 0, 1'000'000, 0, mix);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  ASSERT_TRUE(client->initialize(ShareMode::Shared, kStreamFlagLoopback, 1'000'000, 0, mix));
  auto capture = std::move(client->capture_client()).value();
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(capture->next_packet_size());

  ASSERT_EQ(server.pactl("unload-module module-null-sink"), 0);
  // Once the server lists the sink as gone it has told our stream too; the
  // news is read at our next call.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) gone = server.pactl_output("list short sinks").empty();
  ASSERT_TRUE(gone);
  auto size = capture->next_packet_size();
  while (size && size.value() > 0) {
    auto p = capture->get_buffer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(capture->release_buffer(p->frames));
    size = capture->next_packet_size();
  }
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, ErrorKind::DeviceInvalidated);
  EXPECT_EQ(size.error().code, kDeviceInvalidatedCode);
  EXPECT_FALSE(client->start());
}

}  // namespace
}  // namespace kestrune::platform::audio
