// The silent host: on a simulated sound system for the failures a server
// cannot be made to give on demand, and on a private PulseAudio server that
// each test starts (null sinks named like the virtual sinks it looks for).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/host/audio_redirect.hpp"
#include "app/host/online_hooks.hpp"
#include "app/host/serve_connection.hpp"
#include "app/host/session_cleanup.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "common/testing/build_paths.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/pulse_server.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/audio/markers.hpp"
#include "kestrune-core/audio/mute.hpp"
#include "kestrune-core/audio/sink.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/audio.hpp"

namespace kestrune::app::host::audio_redirect {
namespace {

namespace stdfs = std::filesystem;
namespace audio = core::audio;
namespace log = core::log;
using platform::sim::SimAudio;
using platform::sim::SimEndpoint;

// Layouts are plain channel counts, so 5.1 is 6 and 7.1 is 8. channels_of reads the same numbers
// back from the server.
constexpr std::uint32_t kRedirStereo = 2;
constexpr std::uint32_t kRedir51 = 6;
constexpr std::uint32_t kRedir71 = 8;

// Answers only the variable for the Kestrune home and reports every other one as unset, so the
// marker files land in the test's own folder. The home is captured by value because the function
// outlives the caller's string.
audio::AudioHost redir_host(platform::audio::AudioSystem* system, const std::string& home) {
  audio::AudioHost host{system, {}, &platform::system_clock(), &platform::system_sleeper()};
  host.env = [home](std::string_view var) -> std::optional<std::string> {
    if (var == core::fs::kHomeRootEnv) return home;
    return std::nullopt;
  };
  return host;
}

SimEndpoint redir_sim_endpoint(const std::string& id, const std::string& name) {
  SimEndpoint e;
  e.id = id;
  e.names.friendly_name = name;
  e.mix_format = platform::sim::float32_format(48000, 2);
  // Derived from the mix format so that the endpoint starts with two descriptions that agree.
  e.device_format = platform::audio::wave_format_bytes(e.mix_format);
  return e;
}

// --- On the simulation -------------------------------------------------------

class RedirectSimTest : public ::testing::Test {
 protected:
  // The folder carries the test's name, so markers left by one test are not found by another.
  // "speakers" is the only endpoint and matches no candidate; tests that want a ready-made sink
  // add it themselves.
  void SetUp() override {
    home_ = kestrune::testing::scratch_dir(std::string("redir-sim-") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    sim_.add_endpoint(redir_sim_endpoint("speakers", "Speakers"));
    sim_.set_default("speakers");
    host_ = redir_host(&sim_, home_);
  }
  // The optional can be dereferenced because host_.env supplies a home to derive the path from.
  stdfs::path mute_marker() const { return *audio::mute::fallback_marker_path(host_.env); }

  std::string home_;
  SimAudio sim_;
  // Holds a plain pointer to sim_, so it must not be used beyond the fixture.
  audio::AudioHost host_;
  log::CaptureSink logs_;
};

TEST_F(RedirectSimTest, AWishFalseFromASessionThatNeverAskedTouchesNothing) {
  HostSilentState state(host_);
  // The result says whether the caller still has to have the output muted: true when the first
  // wish for silence found no usable sink, false when a redirect took hold or nothing is left to
  // do.
  EXPECT_FALSE(state.set_host_silent(7, false, kRedirStereo));
  // Zero calls on both interfaces: the sound system was not even opened for this request.
  EXPECT_EQ(sim_.calls(SimAudio::Op::Enumerator), 0u);
  EXPECT_EQ(sim_.calls(SimAudio::Op::Policy), 0u);
  EXPECT_TRUE(logs_.of_target(kLogTarget).empty());
  // Nor does it disturb a redirect that another session holds.
  sim_.add_endpoint(redir_sim_endpoint("cable", "CABLE Input (VB-Audio Virtual Cable)"));
  EXPECT_FALSE(state.set_host_silent(1, true, kRedirStereo));
  // Session 7 is not among the owners, so its release must not count as the last one leaving.
  EXPECT_FALSE(state.set_host_silent(7, false, kRedirStereo));
  EXPECT_EQ(state.current_sink_id(), "cable");
  EXPECT_EQ(sim_.default_id(), "cable");
}

// Each way of not getting a sink ends in the mute fallback, which mutes only
// when the capture has started, names the muted sink in its marker, and is
// undone with the marker when the last session goes.
TEST_F(RedirectSimTest, WithoutASinkTheOutputIsMutedAfterTheCaptureAndUnmutedAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void(SimAudio&)> arrange;
    std::string_view warning;
  };
  const platform::audio::Error refused = platform::audio::Error::other(0x80004005, "Unspecified error");
  // The three steps that can fail: finding a sink, making one, and switching the default to it.
  // Each logs its own warning but ends in the same fallback. Where a count of 1 is given, only the
  // next call fails, so restoring the default afterwards is not refused as well.
  const std::vector<Case> cases = {
      {"search fails", [&](SimAudio& s) { s.fail(SimAudio::Op::RenderEndpoints, refused, 1); }, kSearchFailed},
      {"own sink refused", [&](SimAudio& s) { s.fail(SimAudio::Op::CreateVirtualSink, refused); }, kNoVirtualSink},
      {"redirect refused",
       [&](SimAudio& s) {
         // The default is set separately for each role, so all three have to be refused for the
         // redirect as a whole to fail.
         for (auto role : {platform::audio::Role::Console, platform::audio::Role::Multimedia,
                           platform::audio::Role::Communications}) {
           s.fail_set_default(role, refused, 1);
         }
       },
       kRedirectFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sound system for each case, so that neither a fault still armed nor a mute carries
    // over.
    SimAudio sim;
    sim.add_endpoint(redir_sim_endpoint("speakers", "Speakers"));
    sim.set_default("speakers");
    // c is a reference into the vector, so the address difference is the case's index: 0, 1 or 2.
    // Each case gets a home of its own and cannot see the marker of the one before.
    const auto host = redir_host(&sim, home_ + "/" + std::to_string(&c - cases.data()));
    const auto marker = *audio::mute::fallback_marker_path(host.env);
    c.arrange(sim);
    // The capture is shared by all cases; without clearing, a warning from an earlier case could
    // satisfy the search.
    logs_.clear();
    HostSilentState state(host);
    EXPECT_TRUE(state.set_host_silent(1, true, kRedirStereo));
    EXPECT_TRUE(logs_.find(log::Level::Warn, kLogTarget, c.warning)) << logs_.dump();
    EXPECT_EQ(state.current_sink_id(), std::nullopt);
    EXPECT_TRUE(sim.virtual_sinks().empty()) << "a sink of ours that is not used is not left behind";
    EXPECT_EQ(sim.default_id(), "speakers");
    EXPECT_EQ(sim.muted("speakers"), std::nullopt) << "nothing is muted before the capture runs";

    // Muting is a second step after set_host_silent, which only notes that it is needed. Before
    // this call the endpoint has no mute setting at all.
    state.apply_deferred_mute();
    EXPECT_EQ(sim.muted("speakers"), true);
    // The marker holds the endpoint's id, so a later process can tell which output to unmute if
    // this one dies first.
    EXPECT_EQ(kestrune::testing::read_file(marker.string()), "speakers");
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    // Readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    state.apply_deferred_mute();  // a second stream start mutes nothing more

    // The last owner leaving undoes the mute and removes the marker; the false result says that no
    // fallback is pending any more.
    EXPECT_FALSE(state.set_host_silent(1, false, kRedirStereo));
    EXPECT_EQ(sim.muted("speakers"), false);
    EXPECT_FALSE(stdfs::exists(marker));
    EXPECT_FALSE(state.muted());
  }
}

TEST_F(RedirectSimTest, TheNoSinkWarningListsTheCandidatesInOrder) {
  // With no candidate present and creation refused, the search runs through its whole list, which
  // the warning then reports.
  sim_.fail(SimAudio::Op::CreateVirtualSink, platform::audio::Error::other(5, "refused"));
  HostSilentState state(host_);
  EXPECT_TRUE(state.set_host_silent(1, true, kRedirStereo));
  const auto record = logs_.find(log::Level::Warn, kLogTarget, kNoVirtualSink);
  ASSERT_TRUE(record);
  // The order is the order of preference, so a change here also changes which sink wins when
  // several are present.
  EXPECT_EQ(record->field("candidates"),
            "Steam Streaming Speakers, Virtual Audio Driver by MTT, VB-Audio, CABLE Input");
  const auto request = logs_.find(log::Level::Info, kLogTarget, kRequest);
  ASSERT_TRUE(request);
  // The asking session is already among the owners when the request is logged.
  EXPECT_EQ(request->field("owners"), "[1]");
  EXPECT_EQ(request->field("want"), "true");
}

TEST_F(RedirectSimTest, AFailedMuteStaysSetSoThatTheUnmuteIsStillTried) {
  sim_.fail(SimAudio::Op::CreateVirtualSink, platform::audio::Error::other(5, "refused"));
  // Only the first SetMute fails; the second, which is the unmute, goes through.
  sim_.fail(SimAudio::Op::SetMute, platform::audio::Error::other(0x80070005, "Access is denied."), 1);
  HostSilentState state(host_);
  ASSERT_TRUE(state.set_host_silent(1, true, kRedirStereo));
  state.apply_deferred_mute();
  EXPECT_TRUE(logs_.find(log::Level::Warn, kLogTarget, kMuteFailed)) << logs_.dump();
  // The state and the marker both record the mute although the call failed. If either were dropped
  // here, the release below would have no reason to try the unmute.
  EXPECT_TRUE(state.muted());
  EXPECT_TRUE(stdfs::exists(mute_marker()));
  state.set_host_silent(1, false, kRedirStereo);
  // One failed mute and one unmute.
  EXPECT_EQ(sim_.calls(SimAudio::Op::SetMute), 2u);
  EXPECT_EQ(sim_.muted("speakers"), false);
  EXPECT_FALSE(stdfs::exists(mute_marker()));
}

TEST_F(RedirectSimTest, FormatFailuresKeepTheRedirectAndTheLayoutItHad) {
  sim_.add_endpoint(redir_sim_endpoint("steam", "Steam Streaming Speakers"));
  const auto refused = platform::audio::Error::other(0x88890008, "unsupported format");
  // The two failures are used up in turn: the first by session 1's format, the second by session
  // 2's widening. Session 3 makes the third call, which succeeds.
  sim_.fail(SimAudio::Op::SetDeviceFormat, refused, 2);
  HostSilentState state(host_);
  // A sink whose format cannot be set still serves as the target, so the redirect stands and no
  // mute is asked for.
  EXPECT_FALSE(state.set_host_silent(1, true, kRedirStereo));
  EXPECT_TRUE(logs_.find(log::Level::Warn, kLogTarget, kFormatFailed)) << logs_.dump();
  EXPECT_EQ(state.current_sink_id(), "steam");
  EXPECT_EQ(state.applied_layout(), kRedirStereo);

  EXPECT_FALSE(state.set_host_silent(2, true, kRedir71));
  EXPECT_TRUE(logs_.find(log::Level::Warn, kLogTarget, kWidenFailed)) << logs_.dump();
  // The layout records what was really applied. Had it moved to 8 after the failed call, session
  // 3's wish for 8 channels would look already met and nothing would be tried again.
  EXPECT_EQ(state.applied_layout(), kRedirStereo);
  // The next wider session tries again, and it takes.
  EXPECT_FALSE(state.set_host_silent(3, true, kRedir71));
  EXPECT_EQ(state.applied_layout(), kRedir71);
  EXPECT_EQ(sim_.set_format_calls().back().format.channels, 8);
}

TEST_F(RedirectSimTest, GoingOnlineUndoesAMuteThatStaleSessionsLeft) {
  sim_.fail(SimAudio::Op::CreateVirtualSink, platform::audio::Error::other(5, "refused"));
  HostSilentState state(host_);
  ASSERT_TRUE(state.set_host_silent(1, true, kRedirStereo));
  // Session 2 joins a silence that session 1 already asked for, so it is not told to mute a second
  // time.
  ASSERT_FALSE(state.set_host_silent(2, true, kRedirStereo));
  state.apply_deferred_mute();
  ASSERT_EQ(sim_.muted("speakers"), true);
  // Drops all owners at once, whatever their number, and undoes the mute as the last release
  // would.
  state.recover();
  EXPECT_TRUE(state.owners().empty());
  EXPECT_EQ(sim_.muted("speakers"), false);
  EXPECT_FALSE(stdfs::exists(mute_marker()));
  // The sessions' later ends find nothing to undo.
  const auto mutes = sim_.calls(SimAudio::Op::SetMute);
  state.set_host_silent(1, false, kRedirStereo);
  state.set_host_silent(2, false, kRedirStereo);
  EXPECT_EQ(sim_.calls(SimAudio::Op::SetMute), mutes);
}

// --- On PulseAudio ---------------------------------------------------------------

const std::string kRedirFloat = "rate=48000 format=float32le channels=2";

// A null sink shown under a name with spaces.
kestrune::testing::NullSink redir_named_sink(const std::string& name, const std::string& shown) {
  // The description stands in single quotes inside the double-quoted property list, so that its
  // spaces do not split the module's arguments. The last field stays empty because the description
  // is already given here.
  return {name, kRedirFloat + " sink_properties=\"device.description='" + shown + "'\"", ""};
}

// Each test calls start or start_plain first and then REDIR_NEED_SERVER, before it builds a
// HostSilentState. The tests list "speakers" first and expect it back as the default once a
// redirect ends.
class RedirectPulseTest : public ::testing::Test {
 protected:
  // May be called again within one test: the old server is gone before the next one is started in
  // the same folder. When the server does not run, host_ stays unset, and the test must skip
  // before using it.
  void start(std::vector<kestrune::testing::NullSink> sinks, std::vector<std::string> server_args = {}) {
    folder_ = kestrune::testing::scratch_dir(std::string("redir-pa-") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    server_.reset();
    server_.emplace(folder_, std::move(sinks), std::move(server_args));
    if (!server_->running()) return;
    host_ = redir_host(&platform::audio::os_audio(), folder_ + "/kestrune");
  }
  void start_plain(std::vector<std::string> server_args = {}) {
    // Neither name matches a candidate, so a redirect here has to create the host's own sink.
    start({{"speakers", kRedirFloat, "Speakers"}, {"other", kRedirFloat, "Other"}}, std::move(server_args));
  }

  // The short listing's line of a sink; empty when it is not there.
  std::string sink_line(const std::string& name) const {
    const auto all = server_->pactl_output("list short sinks");
    std::size_t at = 0;
    while (at < all.size()) {
      auto end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      // The last line may come without a newline; it then ends with the text.
      auto line = all.substr(at, end - at);
      // The tabs on both sides make the whole column match, so "steam" does not find a sink whose
      // name merely contains it.
      if (line.find("\t" + name + "\t") != std::string::npos) return line;
      at = end + 1;
    }
    return {};
  }
  // Takes the number in front of "ch": in "float32le 8ch 48000Hz" the search finds "ch ", goes
  // back to the space before the 8 and returns "8". Empty when the sink is not listed.
  std::string channels_of(const std::string& sink) const {
    const auto line = sink_line(sink);
    const auto ch = line.find("ch ");
    if (ch == std::string::npos) return {};
    const auto from = line.rfind(' ', ch);
    return line.substr(from + 1, ch - from - 1);
  }

  std::string folder_;
  std::optional<kestrune::testing::PulseServer> server_;
  audio::AudioHost host_;
  log::CaptureSink logs_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself.
#define REDIR_NEED_SERVER()                                                                   \
  if (!server_->running()) GTEST_SKIP() << "no sound server here: " << server_->error()

TEST_F(RedirectPulseTest, TwoSessionsShareOneRedirectAndItsLayoutOnlyWidens) {
  start({{"speakers", kRedirFloat, "Speakers"}, redir_named_sink("steam", "Steam Streaming Speakers")});
  REDIR_NEED_SERVER();
  HostSilentState state(host_);
  EXPECT_FALSE(state.set_host_silent(1, true, kRedirStereo));
  EXPECT_EQ(server_->default_sink(), "steam");
  EXPECT_EQ(state.current_sink_id(), "steam");
  EXPECT_TRUE(logs_.contains(log::Level::Info, kLogTarget, kRedirected,
                             {{"sink", "Steam Streaming Speakers"}, {"layout", "2"}}))
      << logs_.dump();
  // Read from the server and not from the state, so it shows the sink's real channel count.
  EXPECT_EQ(channels_of("steam"), "2");

  // Later sessions join; more channels widen the sink, fewer leave it.
  EXPECT_FALSE(state.set_host_silent(2, true, kRedir71));
  EXPECT_EQ(channels_of("steam"), "8") << logs_.dump();
  EXPECT_EQ(state.applied_layout(), kRedir71);
  EXPECT_EQ(server_->default_sink(), "steam") << "the reloaded sink stays the default";
  // Six channels fit into the eight already there. Narrowing the sink would take channels away
  // from session 2.
  EXPECT_FALSE(state.set_host_silent(3, true, kRedir51));
  EXPECT_EQ(channels_of("steam"), "8");
  EXPECT_EQ(state.applied_layout(), kRedir71);
  // Only the first session makes a request; 2 and 3 join it without another log entry.
  EXPECT_EQ(logs_.count(log::Level::Info, kLogTarget, kRequest), 1u);

  // Only the last one leaving puts the speakers back.
  EXPECT_FALSE(state.set_host_silent(1, false, kRedirStereo));
  EXPECT_FALSE(state.set_host_silent(3, false, kRedirStereo));
  EXPECT_EQ(server_->default_sink(), "steam");
  EXPECT_FALSE(state.set_host_silent(2, false, kRedirStereo));
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_EQ(state.current_sink_id(), std::nullopt);
  // The marker goes with the redirect; if it stayed, the next start would take this for a crash
  // and restore again.
  EXPECT_FALSE(stdfs::exists(*audio::sink::redirect_marker_path(host_.env)));
  EXPECT_FALSE(sink_line("steam").empty()) << "a sink that is not ours stays";
}

TEST_F(RedirectPulseTest, TheFirstCandidatePresentIsTaken) {
  struct Case {
    const char* name;
    std::vector<kestrune::testing::NullSink> sinks;
    std::string expected;
  };
  // In the first case the cable sink is loaded first, but Steam stands earlier in the candidate
  // list, so the candidates' order decides and not the server's. In the second, "cable input 16ch"
  // matches "CABLE Input" as part of a longer name and regardless of case.
  const std::vector<Case> cases = {
      {"the earlier candidate wins over the earlier sink",
       {redir_named_sink("cable", "CABLE Input (VB-Audio Virtual Cable)"),
        redir_named_sink("steam", "Steam Streaming Speakers")},
       "steam"},
      {"a name containing it, in another case", {redir_named_sink("cable", "cable input 16ch")}, "cable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sinks = c.sinks;
    // Put in front so that each case has ordinary speakers to return to.
    sinks.insert(sinks.begin(), {"speakers", kRedirFloat, "Speakers"});
    start(sinks);
    REDIR_NEED_SERVER();
    {
      // Lives in a block of its own: no release is sent, so the check after the block shows that
      // the destructor alone restores the default.
      HostSilentState state(host_);
      EXPECT_FALSE(state.set_host_silent(1, true, kRedirStereo));
      EXPECT_EQ(state.current_sink_id(), c.expected);
      EXPECT_EQ(server_->default_sink(), c.expected);
      // With a candidate present, no sink of the host's own is created.
      EXPECT_TRUE(sink_line(std::string(kOwnSinkName)).empty());
    }
    EXPECT_EQ(server_->default_sink(), "speakers");
  }
}

// 48 kHz s16 stereo of a 440 Hz tone.
void redir_write_tone(const std::string& path, int seconds) {
  const std::uint32_t frames = 48000u * static_cast<std::uint32_t>(seconds);
  const std::uint32_t data = frames * 4;
  std::string out;
  // Appends the bytes as they lie in memory. WAV is little-endian, so this needs a machine of the
  // same byte order.
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header less 8, plus the
  // data.
  u32(36 + data);
  out += "WAVEfmt ";
  // The format block: 16 bytes long, type 1 for PCM, 2 channels, 48000 frames a second, 192000
  // bytes a second, 4 bytes a frame, 16 bits a sample.
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  out += "data";
  u32(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The peak of 12000 is well below the 16-bit limit of 32767 and is what the threshold on the
    // recording is measured against.
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    // The same sample goes to the left and the right channel.
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v));
  }
  kestrune::testing::write_file(path, out);
}

// The loudest sample in an s16 stereo recording, past its first 100 ms (and its header).
int redir_peak(const std::string& path) {
  const auto bytes = kestrune::testing::read_file(path);
  int peak = 0;
  // Starts at byte 19200, which is 4800 frames of 4 bytes. The offset and the 44-byte header are
  // both even, so steps of 2 stay on whole samples and cover both channels. A shorter file gives
  // 0, which looks like silence, so callers check the size as well.
  for (std::size_t i = 48000 / 10 * 4; i + 1 < bytes.size(); i += 2) {
    std::int16_t v = 0;
    std::memcpy(&v, bytes.data() + i, 2);
    // Widened to int before abs, because -32768 has no positive counterpart in 16 bits.
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  return peak;
}

TEST_F(RedirectPulseTest, WithoutACandidateOurOwnSinkTakesThePlayingSoundAwayFromTheSpeakers) {
  if (!kestrune::testing::have_program("paplay") || !kestrune::testing::have_program("parec")) {
    GTEST_SKIP() << "paplay and parec (pulseaudio-utils) are not installed";
  }
  start_plain();
  REDIR_NEED_SERVER();
  const std::string tone = folder_ + "/tone.wav";
  // Long, because the sound must still be playing while both monitors are recorded.
  redir_write_tone(tone, 20);
  // Started before the redirect on purpose: the test is about a stream that already plays on the
  // speakers, not one opened later on the new default.
  auto player = kestrune::testing::Child::spawn({"paplay", tone}, {}, folder_ + "/paplay.log");
  ASSERT_TRUE(player.running());
  // The player is playing on the speakers first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the server lists a stream, for at most 10 seconds; a running process alone does
  // not mean that it plays yet.
  while (server_->pactl_output("list short sink-inputs").empty() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20000);
  }
  ASSERT_FALSE(server_->pactl_output("list short sink-inputs").empty()) << "the player never started";

  HostSilentState state(host_);
  EXPECT_FALSE(state.set_host_silent(1, true, kRedirStereo)) << logs_.dump();
  const std::string own(kOwnSinkName);
  EXPECT_EQ(server_->default_sink(), own);
  EXPECT_EQ(state.current_sink_id(), own);
  EXPECT_EQ(channels_of(own), "2");
  // Looks for the name shown to users, which is separate from the sink name compared above.
  EXPECT_NE(server_->pactl_output("list sinks").find("Description: Kestrune host silent"), std::string::npos);

  // What plays is heard on our sink's monitor, and nothing on the speakers'.
  const std::string ours_rec = folder_ + "/ours.wav";
  const std::string speakers_rec = folder_ + "/speakers.wav";
  // Into a WAV file that parec writes itself (its raw output to a
  // standard output that is a file stays empty when it is not started from a shell).
  auto recorder = [&](const std::string& source, const std::string& file) {
    // Both sources are recorded as 16-bit stereo at 48 kHz, the format redir_peak expects,
    // whatever the sink itself uses.
    return kestrune::testing::Child::spawn({"parec", "-d", source, "--file-format=wav", "--format=s16le",
                                            "--rate=48000", "--channels=2", "--latency-msec=20", file},
                                           {}, folder_ + "/parec.log");
  };
  {
    auto ours = recorder(own + ".monitor", ours_rec);
    auto speakers = recorder("speakers.monitor", speakers_rec);
    ASSERT_TRUE(ours.running() && speakers.running());
    // Half a second of sound in each, waited for at most 15 s (a busy machine starts parec slowly).
    const auto enough = [&](const std::string& f) { return kestrune::testing::read_file(f).size() > 44 + 48000 * 2; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(enough(ours_rec) && enough(speakers_rec)) && std::chrono::steady_clock::now() < until) ::usleep(50000);
    // Both recorders are stopped before the files are measured, so sizes and peaks come from files
    // that no longer grow.
    ours.stop();
    speakers.stop();
  }
  EXPECT_GT(kestrune::testing::read_file(ours_rec).size(), 48000u * 4 / 2)
      << "too little was recorded";
  // Needed for the silence check below: an empty or very short recording would also have a peak of
  // 0.
  EXPECT_GT(kestrune::testing::read_file(speakers_rec).size(), 48000u * 4 / 2);
  // Half of the 12000 that the tone was written with, which leaves room for losses on the way.
  EXPECT_GT(redir_peak(ours_rec), 6000) << server_->pactl_output("list short sink-inputs");
  EXPECT_LT(redir_peak(speakers_rec), 100);

  EXPECT_FALSE(state.set_host_silent(1, false, kRedirStereo));
  EXPECT_EQ(server_->default_sink(), "speakers");
  // Unlike a candidate found on the system, the sink that the host made itself is removed at the
  // end.
  EXPECT_TRUE(sink_line(own).empty()) << "our sink is unloaded";
  player.stop();
}

TEST_F(RedirectPulseTest, AServerThatLoadsNoModulesGetsTheMuteFallback) {
  // The host's own sink is a loaded module, so this option makes its creation fail on a real
  // server.
  start_plain({"--disallow-module-loading"});
  REDIR_NEED_SERVER();
  HostSilentState state(host_);
  EXPECT_TRUE(state.set_host_silent(1, true, kRedirStereo));
  EXPECT_TRUE(logs_.find(log::Level::Warn, kLogTarget, kNoVirtualSink)) << logs_.dump();
  EXPECT_EQ(server_->default_sink(), "speakers");
  // Nothing is muted yet; set_host_silent has only reported that the fallback is needed.
  EXPECT_EQ(server_->pactl_output("get-sink-mute speakers"), "Mute: no");
  state.apply_deferred_mute();
  EXPECT_EQ(server_->pactl_output("get-sink-mute speakers"), "Mute: yes");
  const auto marker = *audio::mute::fallback_marker_path(host_.env);
  EXPECT_EQ(kestrune::testing::read_file(marker.string()), "speakers");
  // The marker lies directly in the local data folder, which follows from the home given in host_.
  EXPECT_EQ(marker.parent_path(), *core::fs::local_data_dir(host_.env));

  EXPECT_FALSE(state.set_host_silent(1, false, kRedirStereo));
  EXPECT_EQ(server_->pactl_output("get-sink-mute speakers"), "Mute: no");
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(RedirectPulseTest, GoingOnlineWithStaleSessionsRestoresEverything) {
  start_plain();
  REDIR_NEED_SERVER();
  HostSilentState state(host_);
  ASSERT_FALSE(state.set_host_silent(1, true, kRedirStereo));
  ASSERT_FALSE(state.set_host_silent(2, true, kRedir51));
  // Session 2 widened the host's own sink from 2 to 6 channels, so the recovery has to undo a
  // redirect that was changed after it began.
  ASSERT_EQ(channels_of(std::string(kOwnSinkName)), "6");
  state.recover();
  EXPECT_TRUE(state.owners().empty());
  EXPECT_EQ(state.current_sink_id(), std::nullopt);
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_TRUE(sink_line(std::string(kOwnSinkName)).empty());
  // A new session starts afresh.
  EXPECT_FALSE(state.set_host_silent(3, true, kRedirStereo));
  EXPECT_EQ(server_->default_sink(), std::string(kOwnSinkName));
  // Sessions 1 and 3 each began a redirect; session 2 only joined, so it adds no third entry.
  EXPECT_EQ(logs_.count(log::Level::Info, kLogTarget, kRequest), 2u);
}

TEST_F(RedirectPulseTest, AKilledHostsRedirectIsUndoneAtTheNextGoingOnline) {
  start_plain();
  REDIR_NEED_SERVER();
  // Makes the default differ from the usual "speakers", so the end of the test shows that the
  // recorded earlier default comes back and not simply the first sink.
  ASSERT_EQ(server_->pactl("set-default-sink other"), 0);
  // A host of its own process: libpulse serves no forked copy of a process
  // that has used it.
  auto child = kestrune::testing::Child::spawn_reading(
      {std::string(KESTRUNE_BINARY_DIR) + "/app/kestrune-silent-child"}, {"KESTRUNE_HOME=" + folder_ + "/kestrune"},
      folder_ + "/child.log");
  ASSERT_TRUE(child.running());
  // The child prints this line once its redirect stands, so it cannot be killed too early.
  const auto line = child.read_line(std::chrono::seconds(20));
  ASSERT_EQ(line, "redirected " + std::string(kOwnSinkName)) << kestrune::testing::read_file(folder_ + "/child.log");
  // SIGKILL cannot be caught, so no destructor or handler of the child gets to undo anything.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.wait_exit(std::chrono::seconds(10)));
  // The redirect outlives the process: the sink belongs to the server, and only the marker tells
  // who has to clear it up.
  ASSERT_EQ(server_->default_sink(), std::string(kOwnSinkName));

  // What going online runs, in its order.
  HostSilentState fresh(host_);
  // This state has no owners and knows nothing of the child. The redirect is undone by the restore
  // below, which finds the child's marker because both use the same home.
  fresh.recover();
  audio::sink::restore_after_crash(host_);
  audio::mute::restore_after_crash(host_);
  EXPECT_EQ(server_->default_sink(), "other");
  EXPECT_TRUE(sink_line(std::string(kOwnSinkName)).empty());
  EXPECT_FALSE(stdfs::exists(*audio::sink::redirect_marker_path(host_.env)));
}

// The process's own state, reached through the session clean-up's step and
// through the hook going online runs, on the server this process finds.
TEST_F(RedirectPulseTest, TheTeardownAndTheGoingOnlineHookReachTheProcesssState) {
  start_plain();
  REDIR_NEED_SERVER();
  const char* old_home = std::getenv("KESTRUNE_HOME");
  // Copied before the setenv below, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("KESTRUNE_HOME", (folder_ + "/process").c_str(), 1);
  // One object for the whole process, reading the real environment and not host_.env, which is why
  // KESTRUNE_HOME is set first.
  auto& state = process_state();
  ASSERT_TRUE(state.owners().empty());
  const std::string own(kOwnSinkName);

  // The free functions act on that same state, as the checks through state.owners() further down
  // confirm.
  EXPECT_FALSE(set_host_silent(41, true, kRedirStereo));
  EXPECT_EQ(current_sink_id(), own);
  EXPECT_EQ(server_->default_sink(), own);
  SessionTeardown teardown;
  // The clean-up step releases by session id and must reach the owner entered through the free
  // function.
  teardown.set_host_silent(41, false, kStereoLayout);
  EXPECT_TRUE(state.owners().empty());
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_TRUE(sink_line(own).empty());

  state::StateManager states;
  states.manage(state::AppState::create());
  shell::AppHandle app;
  app.states = &states;
  install_connection_hooks(app);
  // Fetched from the app state, where install_connection_hooks put them, so the test also covers
  // the wiring and not just the function behind it.
  const HostHooks hooks = states.get<state::AppState>().host_hooks->get();
  // Calling an empty std::function throws, so a missing hook is reported here instead.
  ASSERT_TRUE(static_cast<bool>(hooks.recover_audio_redirect));
  // Two owners, neither of which is released, so the hook has to clear more than a single stale
  // session.
  EXPECT_FALSE(set_host_silent(42, true, kRedirStereo));
  EXPECT_FALSE(set_host_silent(43, true, kRedirStereo));
  hooks.recover_audio_redirect();
  EXPECT_TRUE(state.owners().empty());
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_TRUE(sink_line(own).empty());

  // A variable that was not set before is removed again and not left as an empty text.
  if (saved) {
    ::setenv("KESTRUNE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("KESTRUNE_HOME");
  }
}

}  // namespace
}  // namespace kestrune::app::host::audio_redirect
