// The audio children: header and packet arithmetic, the encoder's command
// line against a simulated start, the real ffmpeg sending Opus RTP to a
// loopback port, and the player search over a PATH the test makes.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/process/audio_children.hpp"
#include "common/byte_order.hpp"
#include "common/testing/proc.hpp"
#include "common/testing/process.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/environment.hpp"
#include "platform/signals.hpp"
#include "platform/sim/process.hpp"
#include "platform/udp.hpp"
#include "support/env.hpp"

namespace kestrune::app::process {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Checks the PCM arithmetic first, then the encoder start that uses it, and last the search for a
// player. The encoder start ties the pieces together: it passes the packet size as an ffmpeg
// argument, appends the output arguments and writes the WAV header into the child's input before
// it returns. Simulated processes show the exact command line and the failure paths, while a real
// ffmpeg shows that RTP arrives. The player tests replace the PATH of the whole process, so their
// fixture puts it back.
TEST(AudioChildrenTest, TheWavHeaderAndThePacketSizeFollowTheFormat) {
  struct Case {
    std::string_view format;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t packet;
    std::uint16_t tag;
    std::uint32_t byte_rate;
    std::uint16_t block;
    std::uint16_t bits;
  };
  // A packet is 10 ms of whole frames: 48000 / 100 = 480 frames of 4 bytes give 1920. At 150 Hz
  // that would be 1.5 frames, which is rounded down to one, so the packet is 4 bytes and not 6. A
  // format name that is not known is treated as 32-bit float, with tag 3.
  for (const auto& c : {Case{kPcmS16, 48000, 2, 1920, 1, 192000, 4, 16},
                        Case{kPcmF32, 44100, 6, 10584, 3, 1058400, 24, 32},
                        Case{"other", 48000, 1, 1920, 3, 192000, 4, 32},
                        Case{kPcmS16, 150, 2, 4, 1, 600, 4, 16},
                        Case{kPcmF32, 150, 6, 24, 3, 3600, 24, 32}}) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.rate) + " x " + std::to_string(c.channels));
    EXPECT_EQ(pcm_packet_bytes(c.format, c.rate, c.channels), c.packet);
    const auto h = wav_header(c.format, c.rate, c.channels);
    const std::string text(h.begin(), h.end());
    EXPECT_EQ(text.substr(0, 4), "RIFF");
    EXPECT_EQ(text.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(text.substr(36, 4), "data");
    // The length of a live stream is not known when the header is written, so both size fields
    // hold the largest value. The encoder's -ignore_length argument goes with this.
    EXPECT_EQ(load_le<std::uint32_t>(h, 4), 0xFFFFFFFFu);
    EXPECT_EQ(load_le<std::uint32_t>(h, 16), 16u);
    EXPECT_EQ(load_le<std::uint16_t>(h, 20), c.tag);
    EXPECT_EQ(load_le<std::uint16_t>(h, 22), c.channels);
    EXPECT_EQ(load_le<std::uint32_t>(h, 24), c.rate);
    EXPECT_EQ(load_le<std::uint32_t>(h, 28), c.byte_rate);
    EXPECT_EQ(load_le<std::uint16_t>(h, 32), c.block);
    EXPECT_EQ(load_le<std::uint16_t>(h, 34), c.bits);
    EXPECT_EQ(load_le<std::uint32_t>(h, 40), 0xFFFFFFFFu);
  }
  // 44100 Hz divides evenly into 441 frames per packet, so a hundred packets make exactly one
  // second: 10584 x 100 = 1058400, the byte rate above.
  EXPECT_EQ(pcm_packet_bytes(kPcmF32, 44100, 6) * 100, 1058400u);
}

TEST(AudioChildrenTest, TheSourceDecidesHowManyChannelsAreSent) {
  struct Case {
    std::uint16_t source;
    std::uint8_t wanted;
    std::uint8_t sent;
  };
  // The answer is 2, 6 or 8, and 6 or 8 need a source with at least that many channels. A source
  // of 6 with 8 wanted gives 6; a source of 4 falls to 2, and a mono source is raised to 2.
  for (const auto& c : {Case{6, 8, 6}, Case{6, 2, 2}, Case{8, 6, 6}, Case{8, 8, 8}, Case{8, 2, 2}, Case{4, 8, 2},
                        Case{1, 6, 2}, Case{2, 8, 2}}) {
    SCOPED_TRACE(std::to_string(c.source) + " with " + std::to_string(c.wanted));
    EXPECT_EQ(pcm_output_channels(c.source, c.wanted), c.sent);
  }
}

TEST(AudioChildrenTest, TheEncoderCommandLineInOrderWithTheHeaderWrittenFirst) {
  platform::sim::SimChildProcesses sim;
  // The job starts its children through the simulation, so no program has to exist at /opt/ffmpeg.
  // The simulation is declared first because it has to outlive the job that refers to it.
  MediaJob job(sim);
  auto child = ffmpeg_pcm_encoder("/opt/ffmpeg", kPcmF32, 44100, 6, 8, "rtp://127.0.0.1:5006", true, job);
  ASSERT_TRUE(child);
  ASSERT_EQ(sim.started().size(), 1u);
  const auto spec = sim.started()[0];
  EXPECT_EQ(spec.program, "/opt/ffmpeg");
  // The 10584 after -max_size is the packet size for this format: 441 frames of 6 channels at 4
  // bytes.
  std::vector<std::string> expected = {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-probesize", "32",
                                       "-analyzeduration", "0", "-f", "wav", "-ignore_length", "1", "-max_size",
                                       "10584", "-i", "pipe:0"};
  // Eight channels were wanted but the source has six, so the output arguments are expected for 6.
  for (auto& a : audio_output_args("rtp://127.0.0.1:5006", 6)) expected.push_back(a);
  EXPECT_EQ(spec.args, expected);
  EXPECT_EQ(spec.args.back(), "rtp://127.0.0.1:5006");
  EXPECT_EQ(spec.input, platform::Stdio::Pipe);
  EXPECT_EQ(spec.output, platform::Stdio::Null);
  EXPECT_EQ(spec.error, platform::Stdio::Null);
  EXPECT_TRUE(sim.in_job(child->child.id()));

  // Takes the child's side of the pipes, to read what a real ffmpeg would find on its standard
  // input. The header is there already, before the caller has written a sample.
  auto ends = sim.take_ends(child->child.id());
  std::uint8_t header[kWavHeaderBytes];
  auto n = platform::read_some(ends.input, header);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kWavHeaderBytes);
  const auto want = wav_header(kPcmF32, 44100, 6);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), header));

  // Not quiet: ffmpeg's errors stay this process's; its output (the stream
  // description) never is.
  auto loud = ffmpeg_pcm_encoder("ffmpeg", kPcmS16, 48000, 2, 2, "rtp://127.0.0.1:5006", false, job);
  ASSERT_TRUE(loud);
  EXPECT_EQ(sim.started()[1].output, platform::Stdio::Null);
  EXPECT_EQ(sim.started()[1].error, platform::Stdio::Inherit);
  EXPECT_LE(audio_output_args("rtp://x", 8).size(), kAudioOutputArgsCapacity);
}

TEST(AudioChildrenTest, AnEncoderThatCannotTakeItsHeaderIsEndedAtOnce) {
  // Writing to a pipe whose reader is gone raises SIGPIPE, which by default would end the test
  // process. With the signal ignored, the write returns an error that the encoder start can act
  // on.
  platform::ignore_sigpipe();
  platform::sim::SimChildProcesses sim;
  MediaJob job(sim);
  sim.close_input_at_start(true);
  EXPECT_FALSE(ffmpeg_pcm_encoder("ffmpeg", kPcmS16, 48000, 2, 2, "rtp://127.0.0.1:9", true, job));
  ASSERT_EQ(sim.started().size(), 1u);
  // The spawn itself succeeded and only the header write failed, so the child has to be killed:
  // one started, one kill, none left running.
  EXPECT_EQ(sim.kills(), 1u);
  EXPECT_EQ(sim.running_count(), 0u);

  // Input is left open again, so that the second failure comes from the spawn and not from the
  // header.
  sim.close_input_at_start(false);
  sim.fail_spawn(platform::OsError::from_code(platform::os_code::kNotFound));
  EXPECT_FALSE(ffmpeg_pcm_encoder("ffmpeg", kPcmS16, 48000, 2, 2, "rtp://127.0.0.1:9", true, job));
  EXPECT_EQ(sim.running_count(), 0u);
}

TEST(AudioChildrenTest, AMissingFfmpegAnswersNothingAndLogsNothing) {
  // The children are compared with this snapshot and not with an empty list, as the test process
  // may have others. The two calls below cover a full path and a bare name that is looked up on
  // the PATH.
  const auto before = kestrune::testing::children_of();
  core::log::CaptureSink cap;
  EXPECT_FALSE(ffmpeg_pcm_encoder("/nonexistent/ffmpeg", kPcmS16, 48000, 2, 2, "rtp://127.0.0.1:9", false));
  EXPECT_FALSE(ffmpeg_pcm_encoder("kestrune-no-such-ffmpeg", kPcmS16, 48000, 2, 2, "rtp://127.0.0.1:9", false));
  EXPECT_TRUE(cap.records().empty()) << cap.dump();
  EXPECT_EQ(kestrune::testing::children_of(), before);
}

TEST(AudioChildrenTest, TheRealEncoderSendsOpusRtpOfPayloadType97) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  auto socket = platform::open_udp(platform::IpFamily::V4);
  ASSERT_TRUE(socket.ok());
  // Port 0 lets the system choose a free port. The socket is bound before ffmpeg starts, so the
  // first packets wait in its buffer until they are read.
  ASSERT_TRUE((*socket)->bind({platform::IpAddress::loopback_v4(), 0}).ok());
  // Without a limit, an encoder that sends nothing would hang the test at recv_from.
  ASSERT_TRUE((*socket)->set_recv_timeout(10s).ok());
  const auto port = (*socket)->local_endpoint()->port;
  const std::string dest = "rtp://127.0.0.1:" + std::to_string(port);

  auto child = ffmpeg_pcm_encoder("ffmpeg", kPcmS16, 48000, 2, 2, dest, true);
  ASSERT_TRUE(child);
  // One second of a 440 Hz sine, in 10 ms packets.
  std::vector<std::uint8_t> packet(pcm_packet_bytes(kPcmS16, 48000, 2));
  for (int p = 0; p < 100; ++p) {
    for (int i = 0; i < 480; ++i) {
      // The frame number runs on across packets, so the sine has no jump at a packet's edge.
      const double t = (p * 480 + i) / 48000.0;
      const auto v = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * t)));
      // Left and right get the same sample. The last frame writes at 479 x 4 + 2 = 1918, and its
      // two bytes end exactly at the packet's 1920.
      store_le(packet, i * 4, v);
      store_le(packet, i * 4 + 2, v);
    }
    ASSERT_TRUE(platform::write_all(child->input, packet).ok());
  }
  std::uint8_t buf[2048];
  auto got = (*socket)->recv_from(buf);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The fixed RTP header is 12 bytes; the two bytes read below lie within it.
  ASSERT_GE(got->size, 12u);
  EXPECT_EQ(buf[0] >> 6, 2);      // RTP version 2
  EXPECT_EQ(buf[1] & 0x7F, 97);  // the Opus payload type
  child->input.reset();
}

class PlayerPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may no longer hold once the variable
    // is changed.
    if (const char* p = std::getenv("PATH")) saved_ = p;
  }
  void TearDown() override { (void)platform::set_env("PATH", saved_); }
  std::string saved_;
};

TEST_F(PlayerPathTest, TheFirstPlayerOnThePathIsStartedWithItsArguments) {
  const auto dir = testing::test_dir();
  const auto marker = dir / "started";
  {
    // The stream is closed at the end of this block, before the script is started; Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream script(dir / "pw-cat");
    // The script records its own path and arguments, then drains its input until the end. It names
    // /bin/cat in full because the PATH will hold only the test's directory.
    script << "#!/bin/sh\necho \"$0 $*\" > '" << marker.string() << "'\nexec /bin/cat > /dev/null\n";
  }
  stdfs::permissions(dir / "pw-cat", stdfs::perms::owner_all);
  ASSERT_TRUE(platform::set_env("PATH", dir.string()).ok());
  auto player = pcm_player_command();
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->input.valid());
  std::vector<std::uint8_t> silence(960);
  ASSERT_TRUE(platform::write_all(player->input, silence).ok());
  // Closing the input is what ends the script's cat; the wait below would not return without it.
  player->input.reset();
  auto status = player->child.get().process->wait();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(testing::slurp(marker),
            (dir / "pw-cat").string() + " --playback --rate 48000 --channels 1 --format s16 -\n");
}

TEST_F(PlayerPathTest, WithNoneOfTheThreeNothingIsAnsweredAndNoProcessIsLeft) {
  const auto dir = testing::test_dir();
  ASSERT_TRUE(platform::set_env("PATH", dir.string()).ok());
  const auto before = kestrune::testing::children_of();
  EXPECT_FALSE(pcm_player_command());
  EXPECT_EQ(kestrune::testing::children_of(), before);
}

}  // namespace
}  // namespace kestrune::app::process
