// The sound seam on a real PulseAudio server: how sinks of each sample
// format look as endpoints (their mix format and device format), and what a
// record stream reports when its sink goes away.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/process.hpp"
#include "common/testing/pulse_server.hpp"
#include "platform/audio.hpp"

namespace kestrune::platform::audio {
namespace {

// Joins two bytes low byte first, so 0x20 0x00 reads as 32. It doesn't check the length of `b`;
// callers assert the size of the block before they read from it.
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// Each sink is looked up by its own name and asked twice: the audio client for the mix format, the
// endpoint for the device format. The two may differ for one sink, so each case carries both
// answers.
TEST(PulseSeam, SinkFormatsAsEndpoints) {
  struct Case {
    const char* sink;
    const char* format;
    // Counts the bits that carry sound, not the room they take: a 24-in-32 sink is expected to say
    // 24 here.
    std::uint16_t mix_bits;     // what the capture is told
    bool mix_float;
    // Space per sample against the bits used in it. Only the 24-in-32 case tells them apart, with
    // 32 and 24.
    std::uint16_t container;    // the device format
    std::uint16_t valid;
  };
  // The s32 row is the one where an integer sink is expected to answer with a float mix format,
  // while its device format still says 32 bits in 32.
  const std::vector<Case> cases = {
      {"s16", "s16le", 16, false, 16, 16},     {"s24", "s24le", 24, false, 24, 24},
      {"s24in32", "s24-32le", 24, false, 32, 24}, {"s32", "s32le", 32, true, 32, 32},
      {"f32", "float32le", 32, true, 32, 32},  {"u8", "u8", 8, false, 8, 8},
  };
  std::vector<kestrune::testing::NullSink> sinks;
  // Rate and channel map are the same for every sink, so only the sample format varies. The 32000,
  // 6 and 0x3F expected below come from these arguments.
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
    // Two things can be absent: the call may fail, or succeed with no format. Both are ruled out
    // before the dereference on the next line.
    ASSERT_TRUE(answered && answered.value());
    const auto& mix = answered.value();
    EXPECT_EQ(mix->samples_per_sec, 32000u);
    EXPECT_EQ(mix->channels, 6);
    EXPECT_EQ(mix->bits_per_sample, c.mix_bits);
    EXPECT_EQ(mix->sub_format == kSubFormatIeeeFloat, c.mix_float);
    // Six channels fill the six lowest speaker bits: 1 + 2 + 4 + 8 + 16 + 32 = 63, or 0x3F.
    EXPECT_EQ(mix->channel_mask, 0x3Fu);
    auto blob = endpoint.value()->device_format();
    ASSERT_TRUE(blob && blob.value());
    // Has to stop the test when it fails, because the reads below go as far as byte 19 unchecked.
    ASSERT_EQ(blob.value()->size(), kWaveFormatExtensibleBytes);
    EXPECT_EQ(u16_at(*blob.value(), 0), kFormatExtensible);
    // In the extensible wave layout the container bits sit at byte 14 and the valid bits at byte
    // 18, after the two-byte extra size at 16.
    EXPECT_EQ(u16_at(*blob.value(), 14), c.container);
    EXPECT_EQ(u16_at(*blob.value(), 18), c.valid);
  }
  // An unknown name is an error that carries the sound server's own text, not an endpoint that
  // fails later.
  auto missing = enumerator.value()->endpoint("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such entity");
}

// Starts a loopback capture on the default sink, unloads that sink, and expects the capture's next
// calls to end in a device-invalidated error.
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
  // Shows that the stream works while the sink is there, so the failure further down can be put
  // down to the unload.
  ASSERT_TRUE(capture->next_packet_size());

  // Named by module instead of by index, so every null sink goes; this server was given just the
  // one.
  ASSERT_EQ(server.pactl("unload-module module-null-sink"), 0);
  // Once the server lists the sink as gone it has told our stream too; the
  // news is read at our next call.
  bool gone = false;
  // Bounded at 100 queries, so a sink that never leaves the list fails the test instead of hanging
  // it.
  for (int i = 0; i < 100 && !gone; ++i) gone = server.pactl_output("list short sinks").empty();
  ASSERT_TRUE(gone);
  auto size = capture->next_packet_size();
  // Packets recorded before the sink went may still be queued ahead of the error. Each is taken
  // and released with its own frame count before the next size is asked for. The loop ends on an
  // error or on size 0, and the assertion after it accepts only the error.
  while (size && size.value() > 0) {
    auto p = capture->get_buffer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(capture->release_buffer(p->frames));
    size = capture->next_packet_size();
  }
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, ErrorKind::DeviceInvalidated);
  EXPECT_EQ(size.error().code, kDeviceInvalidatedCode);
  // The loss is lasting: the client can't be started again on the sink that went.
  EXPECT_FALSE(client->start());
}

// The names of a sink as the enumerator finds them; none when it is not there.
std::optional<EndpointNames> seam_names_of(const std::string& sink) {
  // A new enumerator is opened on each call. A failure at any step gives nullopt, so "not there"
  // and "could not ask" look the same to the caller.
  auto enumerator = os_audio().device_enumerator();
  if (!enumerator) return std::nullopt;
  auto endpoint = enumerator.value()->endpoint(sink);
  if (!endpoint) return std::nullopt;
  auto names = endpoint.value()->names();
  if (!names) return std::nullopt;
  return names.value();
}

// Builds a 48 kHz, 32-bit float format. The caller must give a mask with as many bits set as there
// are channels, since nothing here compares them.
WaveFormat seam_float_format(std::uint16_t channels, std::uint32_t mask) {
  WaveFormat f;
  f.format_tag = kFormatExtensible;
  f.channels = channels;
  f.samples_per_sec = 48000;
  f.bits_per_sample = 32;
  f.valid_bits_per_sample = 32;
  // Four bytes per sample times the channels: 6 channels give 24 bytes a frame, and so 48000 * 24
  // = 1,152,000 bytes a second.
  f.block_align = static_cast<std::uint16_t>(4 * channels);
  f.avg_bytes_per_sec = 48000u * f.block_align;
  // The bytes that follow the 18-byte basic header in the extensible layout, which makes 40 in
  // all.
  f.extra_size = 22;
  f.channel_mask = mask;
  f.sub_format = kSubFormatIeeeFloat;
  return f;
}

TEST(PulseSeam, AVirtualSinkOfOursIsMadeOnceAndRemovedOnlyWhenItIsOne) {
  kestrune::testing::PulseServer server(kestrune::testing::scratch_dir("pa-seam-own-sink"),
                                        {{"speakers", "rate=48000 format=float32le channels=2", "Speakers"}});
  if (!server.running()) GTEST_SKIP() << "no sound server here: " << server.error();
  auto policy = os_audio().policy_config();
  ASSERT_TRUE(policy) << policy.error().text;
  auto& p = *policy.value();

  ASSERT_TRUE(p.create_virtual_sink("ours", "Our quiet sink", seam_float_format(6, 0x3F)));
  // The text is a run of tab-separated columns from pactl's short list. The index in front of the
  // name is left out, as it isn't fixed.
  EXPECT_NE(server.pactl_output("list short sinks").find("ours\tmodule-null-sink.c\tfloat32le 6ch 48000Hz"),
            std::string::npos)
      << server.pactl_output("list short sinks");
  const auto names = seam_names_of("ours");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->friendly_name, "Our quiet sink");
  EXPECT_EQ(server.default_sink(), "speakers") << "making a sink moves nothing";

  // A second one under the taken name is refused, not made under another.
  EXPECT_FALSE(p.create_virtual_sink("ours", "Our quiet sink", seam_float_format(2, 0x3)));
  // PulseAudio can settle a name clash by adding a dot and a number to the name, so "ours." would
  // show that a second sink was made after all.
  EXPECT_EQ(server.pactl_output("list short sinks").find("ours."), std::string::npos);
  // A description that would break out of its quotes is refused.
  EXPECT_FALSE(p.create_virtual_sink("other", "a\" b", seam_float_format(2, 0x3)));

  // The result has two levels: whether the call worked, and whether there was a sink to remove.
  // The second removal below therefore succeeds with false.
  auto removed = p.remove_virtual_sink("ours");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed.value());
  EXPECT_FALSE(seam_names_of("ours"));
  removed = p.remove_virtual_sink("ours");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed.value()) << "none was there";

  // A sink that is not a virtual one stays.
  ASSERT_EQ(server.pactl("load-module module-remap-sink sink_name=remapped master=speakers"), 0);
  // Here the call itself fails, unlike for a name that is absent: a sink of that name exists but
  // is of another module.
  EXPECT_FALSE(p.remove_virtual_sink("remapped"));
  EXPECT_TRUE(seam_names_of("remapped"));
}

// Widening reloads a sink with its own arguments, whichever quotes they use.
TEST(PulseSeam, AVirtualSinkKeepsItsQuotedDescriptionThroughAWidening) {
  // The same description, with the outer and inner quotes swapped between the two cases.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"doubles", "sink_properties=\"device.description='Two Words'\""},
      {"singles", "sink_properties='device.description=\"Two Words\"'"},
  };
  std::vector<kestrune::testing::NullSink> sinks = {{"speakers", "rate=48000 format=float32le channels=2", "Speakers"}};
  for (const auto& [name, props] : cases) sinks.push_back({name, "rate=48000 format=float32le channels=2 " + props, ""});
  kestrune::testing::PulseServer server(kestrune::testing::scratch_dir("pa-seam-quoted"), sinks);
  if (!server.running()) GTEST_SKIP() << "no sound server here: " << server.error();
  auto policy = os_audio().policy_config();
  ASSERT_TRUE(policy) << policy.error().text;
  for (const auto& [name, props] : cases) {
    SCOPED_TRACE(name);
    // Goes from 2 channels to 8. The mask 0x63F is the six bits of 0x3F plus 0x200 and 0x400, so
    // eight bits for eight channels.
    auto r = policy.value()->set_device_format(name, seam_float_format(8, 0x63F), {});
    ASSERT_TRUE(r) << r.error().text;
    // Proves that the sink was really changed; without it, an untouched sink would pass the name
    // check below.
    EXPECT_NE(server.pactl_output("list short sinks").find(name + "\tmodule-null-sink.c\tfloat32le 8ch 48000Hz"),
              std::string::npos);
    const auto names = seam_names_of(name);
    ASSERT_TRUE(names);
    // The name must come back whole and without quotes. Arguments split at the space would leave
    // only part of it.
    EXPECT_EQ(names->friendly_name, "Two Words");
  }
}

}  // namespace
}  // namespace kestrune::platform::audio
