// The host's sound against a real PulseAudio server that each test starts
// for itself: two null sinks, "speakers" (48 kHz float stereo, the default)
// and "virtual" (44.1 kHz 16-bit stereo).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/pulse_server.hpp"
#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/loopback.hpp"
#include "kestrune-core/audio/markers.hpp"
#include "kestrune-core/audio/mute.hpp"
#include "kestrune-core/audio/sink.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::core::audio {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using loopback::MixFormat;
using loopback::Outcome;
using loopback::SampleFormat;

constexpr auto kWaitLimit = 15s;
const MixFormat kSpeakers{48000, 2, SampleFormat::F32le};
const MixFormat kVirtual{44100, 2, SampleFormat::S16le};
const std::string kVirtualArgs = "rate=44100 format=s16le channels=2";

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = kestrune::testing::scratch_dir(std::string("pa-") + info->name());
    server_.emplace(folder_, std::vector<kestrune::testing::NullSink>{
                                 {"speakers", "rate=48000 format=float32le channels=2", "Speakers"},
                                 {"virtual", kVirtualArgs, "Virtual"},
                             });
    if (!server_->running()) GTEST_SKIP() << "no sound server here: " << server_->error();
    host_ = os_audio_host();
    const std::string home = folder_ + "/kestrune";
    host_.env = [home](std::string_view var) -> std::optional<std::string> {
      if (var == fs::kHomeRootEnv) return home;
      return std::nullopt;
    };
  }

  // The first line of pactl's short listing that contains `needle`.
  std::string listed(const std::string& what, const std::string& needle) const {
    const auto all = server_->pactl_output("list short " + what);
    std::size_t at = 0;
    while (at < all.size()) {
      auto end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      auto line = all.substr(at, end - at);
      if (line.find(needle) != std::string::npos) return line;
      at = end + 1;
    }
    return {};
  }
  std::string sink_line(const std::string& name) const { return listed("sinks", "\t" + name + "\t"); }
  std::string module_of(const std::string& sink) const {
    const auto line = listed("modules", "sink_name=" + sink);
    return line.substr(0, line.find('\t'));
  }

  std::string folder_;
  std::optional<kestrune::testing::PulseServer> server_;
  AudioHost host_;
  log::CaptureSink logs_;
};

// loopback::capture on a thread of its own into a pipe whose other end a
// reader thread empties; the test waits on what arrives and stops the
// capture by closing its end.
class LiveCapture {
 public:
  LiveCapture(std::optional<std::string> pinned, std::optional<MixFormat> expected, const AudioHost& host) {
    auto ends = platform::make_pipe();
    if (!ends) return;
    read_ = std::move(ends->read);
    reader_ = std::thread([this] { read_loop(); });
    capture_ = std::thread([this, w = std::move(ends->write), pinned, expected, host]() mutable {
      auto outcome = loopback::capture(std::move(w), pinned, expected, host);
      std::scoped_lock lock(mu_);
      outcome_ = std::move(outcome);
      cv_.notify_all();
    });
  }
  ~LiveCapture() { stop(); }

  // Waits until `done` holds for what has arrived (the bytes so far), or the limit.
  bool wait_for(const std::function<bool(const Bytes&)>& done, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(bytes_) || outcome_.has_value(); }) && done(bytes_);
  }
  std::size_t size() {
    std::scoped_lock lock(mu_);
    return bytes_.size();
  }
  Bytes bytes() {
    std::scoped_lock lock(mu_);
    return bytes_;
  }
  // The outcome once the capture has ended by itself.
  std::optional<Outcome> wait_outcome(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
    return outcome_;
  }
  // Closes our end; the capture then ends with its outcome.
  std::optional<Outcome> stop() {
    {
      std::scoped_lock lock(mu_);
      stopping_ = true;
    }
    if (reader_.joinable()) reader_.join();
    if (capture_.joinable()) capture_.join();
    std::scoped_lock lock(mu_);
    return outcome_;
  }
  std::chrono::milliseconds longest_gap() {
    std::scoped_lock lock(mu_);
    return longest_gap_;
  }

 private:
  void read_loop() {
    std::vector<std::uint8_t> buf(65536);
    auto last = std::chrono::steady_clock::now();
    while (true) {
      {
        std::scoped_lock lock(mu_);
        if (stopping_) break;
      }
      pollfd p{read_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        // Nothing came: let waiters look again at what else they wait for (log records).
        cv_.notify_all();
        continue;
      }
      const ssize_t n = ::read(read_.get(), buf.data(), buf.size());
      if (n <= 0) break;  // the capture closed its end
      const auto now = std::chrono::steady_clock::now();
      std::scoped_lock lock(mu_);
      if (!bytes_.empty()) {
        longest_gap_ = std::max(longest_gap_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
      }
      last = now;
      bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + n);
      cv_.notify_all();
    }
    read_.reset();
  }

  platform::OwnedFd read_;
  std::thread reader_;
  std::thread capture_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  Bytes bytes_;
  std::optional<Outcome> outcome_;
  bool stopping_ = false;
  std::chrono::milliseconds longest_gap_{0};
};

std::vector<float> left_channel_f32(const Bytes& b, std::size_t from_frame, std::size_t frames) {
  std::vector<float> out;
  for (std::size_t i = from_frame; i < from_frame + frames && (i + 1) * 8 <= b.size(); ++i) {
    float v;
    std::memcpy(&v, b.data() + i * 8, sizeof v);
    out.push_back(v);
  }
  return out;
}

TEST_F(PulseTest, ATonePlayedComesOutOfTheCaptureInTheSinksFormat) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  LiveCapture capture(std::nullopt, kSpeakers, host_);
  // Started after the capture, so the first samples are silence and the tone follows.
  auto tone = kestrune::testing::Child::spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "sine=frequency=1000:sample_rate=48000", "-t", "60", "-ac", "2", "-f", "pulse", "-device", "speakers", "tone"},
      {}, folder_ + "/ffmpeg.log");
  ASSERT_TRUE(tone.running());

  // One second of tone after its first loud sample.
  std::size_t onset = 0;
  const bool heard = capture.wait_for([&](const Bytes& b) {
    if (onset == 0) {
      for (std::size_t i = 0; (i + 1) * 8 <= b.size(); ++i) {
        float v;
        std::memcpy(&v, b.data() + i * 8, sizeof v);
        if (std::fabs(v) > 0.05f) {
          onset = i + 1;
          break;
        }
      }
      if (onset == 0) return false;
    }
    return b.size() >= (onset + 4800 + 48000) * 8;
  });
  ASSERT_TRUE(heard) << kestrune::testing::read_file(folder_ + "/ffmpeg.log") << logs_.dump();
  const auto outcome = capture.stop();
  EXPECT_EQ(outcome, Outcome{loopback::Stopped{}});

  const auto samples = left_channel_f32(capture.bytes(), onset + 4800, 48000);
  ASSERT_EQ(samples.size(), 48000u);
  // The tone's frequency from its zero crossings, counted over the samples
  // that carry sound: stretches of silence (a late packet made up for, a
  // player that fell behind on a busy machine) hold no crossings.
  std::size_t crossings = 0;
  std::size_t sounding = 0;
  double energy = 0;
  float last = 0;
  std::size_t zeros = 0;  // the run of zero samples just seen
  for (float v : samples) {
    if (v == 0.0f) {
      ++zeros;
      continue;
    }
    // The sine itself passes through zero now and then; a run this long is silence.
    if (zeros < 16) sounding += zeros;
    zeros = 0;
    ++sounding;
    energy += double{v} * v;
    if (last != 0.0f && (last < 0) != (v < 0)) ++crossings;
    last = v;
  }
  ASSERT_GT(sounding, 24000u);
  const double per_second = static_cast<double>(crossings) * 48000.0 / static_cast<double>(sounding);
  const double rms = std::sqrt(energy / static_cast<double>(sounding));
  // A 1 kHz sine crosses zero 2000 times a second; lavfi plays it at 1/8 of full scale.
  EXPECT_NEAR(per_second, 2000.0, 40.0);
  EXPECT_GT(rms, 0.05);
}

TEST_F(PulseTest, NothingPlayingGivesSteadyZeros) {
  LiveCapture capture(std::nullopt, kSpeakers, host_);
  const std::size_t second = 48000 * 8;
  ASSERT_TRUE(capture.wait_for([&](const Bytes& b) { return b.size() >= second; })) << logs_.dump();
  const auto outcome = capture.stop();
  EXPECT_EQ(outcome, Outcome{loopback::Stopped{}});
  const Bytes b = capture.bytes();
  EXPECT_EQ(b.size() % 8, 0u);  // whole frames only
  EXPECT_EQ(std::count(b.begin(), b.end(), 0), static_cast<std::ptrdiff_t>(b.size()));
  ::testing::Test::RecordProperty("longest_gap_ms", static_cast<int>(capture.longest_gap().count()));
  EXPECT_TRUE(logs_.of_target(loopback::kLogTarget).empty()) << logs_.dump();
}

TEST_F(PulseTest, AnotherMixFormatIsHandedBack) {
  // The virtual sink pinned, and the virtual sink as the default followed.
  auto f = loopback::mix_format("virtual", host_);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f.value(), kVirtual);
  {
    LiveCapture capture("virtual", kSpeakers, host_);
    EXPECT_EQ(capture.wait_outcome(), Outcome{loopback::FormatChanged{kVirtual}});
  }
  ASSERT_EQ(server_->pactl("set-default-sink virtual"), 0);
  LiveCapture capture(std::nullopt, kSpeakers, host_);
  EXPECT_EQ(capture.wait_outcome(), Outcome{loopback::FormatChanged{kVirtual}});
  EXPECT_TRUE(logs_.contains(log::Level::Warn, loopback::kLogTarget,
                             text::fill_fields(loopback::kFormatDiffers,
                                               {"44100", "2", "s16le", "48000", "2", "f32le"})));
}

// Each kind of sink's mix format over one server of its own, and an id that
// names no sink.
TEST(PulseMixFormat, EachSinksFormatOrWhyNot) {
  const auto folder = kestrune::testing::scratch_dir("pa-mix-table");
  kestrune::testing::PulseServer server(folder, {
                                                    {"float_stereo", "rate=48000 format=float32le channels=2", "Float"},
                                                    {"s16_mono", "rate=44100 format=s16le channels=1", "Mono"},
                                                    {"s24_stereo", "rate=48000 format=s24le channels=2", "Deep"},
                                                });
  if (!server.running()) GTEST_SKIP() << "no PulseAudio";
  AudioHost host = os_audio_host();
  const std::string home = folder + "/kestrune";
  host.env = [home](std::string_view var) -> std::optional<std::string> {
    if (var == fs::kHomeRootEnv) return home;
    return std::nullopt;
  };
  struct Case {
    std::string sink;
    std::optional<MixFormat> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"float_stereo", MixFormat{48000, 2, SampleFormat::F32le}, ""},
      {"s16_mono", MixFormat{44100, 1, SampleFormat::S16le}, ""},
      {"s24_stereo", std::nullopt, "unsupported loopback bit depth 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    const auto f = loopback::mix_format(c.sink, host);
    if (c.want) {
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(f.value(), *c.want);
      // What the ffmpeg child is told to read.
      EXPECT_EQ(loopback::sample_format_name(f.value().format), c.want->format == SampleFormat::F32le ? "f32le" : "s16le");
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), c.error);
    }
  }
  const auto opened = loopback::open_endpoint(std::string("no_such_sink"), host);
  ASSERT_FALSE(opened);
  const auto f = loopback::mix_format(std::string("no_such_sink"), host);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), opened.error());
}

TEST_F(PulseTest, AMovedDefaultIsFollowed) {
  // Unpinned: the default moving to the virtual sink invalidates the capture,
  // which re-opens there and reports the virtual sink's format.
  LiveCapture capture(std::nullopt, kSpeakers, host_);
  ASSERT_TRUE(capture.wait_for([](const Bytes& b) { return b.size() >= 4800 * 8; }));
  ASSERT_EQ(server_->pactl("set-default-sink virtual"), 0);
  EXPECT_EQ(capture.wait_outcome(), Outcome{loopback::FormatChanged{kVirtual}});
  EXPECT_EQ(logs_.count(log::Level::Warn, loopback::kLogTarget, loopback::kReinitializing), 1u) << logs_.dump();
}

TEST_F(PulseTest, APinnedCaptureKeepsItsSinkTheDefaultAndSurvivesItsReload) {
  // The default is elsewhere when the capture starts: the pin is re-asserted.
  ASSERT_EQ(server_->default_sink(), "speakers");
  LiveCapture capture("virtual", kVirtual, host_);
  ASSERT_TRUE(capture.wait_for([](const Bytes& b) { return b.size() >= 4410 * 4; })) << logs_.dump();
  EXPECT_EQ(logs_.count(log::Level::Info, loopback::kLogTarget, loopback::kPinReasserted), 1u) << logs_.dump();
  EXPECT_EQ(server_->default_sink(), "virtual");

  // Someone moves the default away; a pinned capture goes on where it is.
  ASSERT_EQ(server_->pactl("set-default-sink speakers"), 0);
  std::size_t had = capture.size();
  ASSERT_TRUE(capture.wait_for([&](const Bytes& b) { return b.size() >= had + 4410 * 4; }));

  // The sink goes away: the capture retries until it is back, then re-asserts
  // the pin and captures again.
  const auto module = module_of("virtual");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(server_->pactl("unload-module " + module), 0);
  const auto reopen_failed =
      text::fill_fields(loopback::kReopenFailed, {"GetDevice(virtual): " + std::string("No such entity")});
  ASSERT_TRUE(capture.wait_for([&](const Bytes&) {
    return logs_.count(log::Level::Warn, loopback::kLogTarget, reopen_failed) >= 2;
  })) << logs_.dump();
  ASSERT_EQ(server_->pactl("load-module module-null-sink sink_name=virtual " + kVirtualArgs), 0);
  had = capture.size();
  ASSERT_TRUE(capture.wait_for([&](const Bytes& b) { return b.size() >= had + 4410 * 4; })) << logs_.dump();
  EXPECT_EQ(logs_.count(log::Level::Info, loopback::kLogTarget, loopback::kPinReasserted), 2u) << logs_.dump();
  EXPECT_EQ(server_->default_sink(), "virtual");
  EXPECT_EQ(capture.stop(), Outcome{loopback::Stopped{}});
}

TEST_F(PulseTest, AReloadedSinkResumesTheCaptureWithAFreshBudget) {
  // Two outages in a row, each well within the budget: after the first the
  // budget starts again, so the second is survived as well.
  LiveCapture capture("virtual", kVirtual, host_);
  ASSERT_TRUE(capture.wait_for([](const Bytes& b) { return b.size() >= 4410 * 4; })) << logs_.dump();
  const auto reopen_failed = text::fill_fields(loopback::kReopenFailed, {"GetDevice(virtual): No such entity"});
  for (std::size_t outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    ASSERT_EQ(server_->pactl("unload-module " + module_of("virtual")), 0);
    const std::size_t seen = logs_.count(log::Level::Warn, loopback::kLogTarget, reopen_failed);
    ASSERT_TRUE(capture.wait_for([&](const Bytes&) {
      return logs_.count(log::Level::Warn, loopback::kLogTarget, reopen_failed) >= seen + 3;
    })) << logs_.dump();
    ASSERT_EQ(server_->pactl("load-module module-null-sink sink_name=virtual " + kVirtualArgs), 0);
    const std::size_t had = capture.size();
    ASSERT_TRUE(capture.wait_for([&](const Bytes& b) { return b.size() >= had + 4410 * 4; })) << logs_.dump();
  }
  EXPECT_EQ(capture.stop(), Outcome{loopback::Stopped{}});
}

TEST_F(PulseTest, RedirectSwitchesTheDefaultAndTheGuardSwitchesBack) {
  const auto marker = *sink::redirect_marker_path(host_.env);
  {
    auto guard = sink::redirect("virtual", host_);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(server_->default_sink(), "virtual");
    EXPECT_EQ(kestrune::testing::read_file(marker.string()), "speakers");
  }
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_FALSE(stdfs::exists(marker));

  // A crash left the redirect in force: the marker repairs it.
  ASSERT_EQ(server_->pactl("set-default-sink virtual"), 0);
  stdfs::create_directories(marker.parent_path());
  kestrune::testing::write_file(marker.string(), "speakers\n");
  sink::restore_after_crash(host_);
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_TRUE(logs_.contains(log::Level::Info, sink::kLogTarget, sink::kRestored));

  // A marker naming a sink that is gone: removed, a warning, nothing switched.
  kestrune::testing::write_file(marker.string(), "unplugged");
  sink::restore_after_crash(host_);
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_TRUE(logs_.contains(
      log::Level::Warn, sink::kLogTarget,
      text::fill_fields(sink::kRestoreFailed, {std::string(sink::kAllRolesFailed) + hex8(5)})))
      << logs_.dump();
}

TEST_F(PulseTest, MarkersThatAreNotOursAreNotActedOn) {
  const auto marker = *sink::redirect_marker_path(host_.env);
  stdfs::create_directories(marker.parent_path());
  const auto decoy = stdfs::path(folder_) / "decoy";
  kestrune::testing::write_file(decoy.string(), "virtual");
  ASSERT_EQ(::symlink(decoy.c_str(), marker.c_str()), 0);
  sink::restore_after_crash(host_);
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_TRUE(stdfs::is_symlink(marker));
  stdfs::remove(marker);
  if (::geteuid() == 0) {
    kestrune::testing::write_file(marker.string(), "virtual");
    ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
    sink::restore_after_crash(host_);
    EXPECT_EQ(server_->default_sink(), "speakers");
    EXPECT_TRUE(stdfs::exists(marker));
  }
  EXPECT_GE(logs_.count(log::Level::Warn, sink::kImpLogTarget, sink::kMarkerLeftAlone), 1u);
}

TEST_F(PulseTest, MuteShowsOnTheServerAndACrashedMuteIsRepaired) {
  ASSERT_TRUE(mute::set_output_mute(true, host_));
  EXPECT_EQ(server_->pactl_output("get-sink-mute speakers"), "Mute: yes");
  const auto marker = *mute::fallback_marker_path(host_.env);
  ASSERT_TRUE(write_marker(marker, mute::kMarkerContent));
  mute::restore_after_crash(host_);
  EXPECT_EQ(server_->pactl_output("get-sink-mute speakers"), "Mute: no");
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_TRUE(logs_.contains(log::Level::Info, mute::kLogTarget, mute::kRestored));
}

TEST_F(PulseTest, ACrashAfterAMuteAndARedirectUnmutesTheSinkThatWasMuted) {
  // The fallback mutes the default sink and names it in the marker.
  ASSERT_TRUE(mute::mute_default_marked(host_));
  const auto marker = *mute::fallback_marker_path(host_.env);
  EXPECT_EQ(kestrune::testing::read_file(marker.string()), "speakers");
  EXPECT_EQ(server_->pactl_output("get-sink-mute speakers"), "Mute: yes");
  // Then the default moves (a redirect the crash left in force), and the
  // user has muted the new default themselves.
  ASSERT_TRUE(sink::set_default_endpoint("virtual", host_));
  ASSERT_EQ(server_->pactl("set-sink-mute virtual 1"), 0);
  ASSERT_EQ(server_->default_sink(), "virtual");

  mute::restore_after_crash(host_);
  EXPECT_EQ(server_->pactl_output("get-sink-mute speakers"), "Mute: no");
  EXPECT_EQ(server_->pactl_output("get-sink-mute virtual"), "Mute: yes");
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_TRUE(logs_.contains(log::Level::Info, mute::kLogTarget, mute::kRestored));

  // A marker naming a sink that is gone: a warning, and no other sink is touched.
  ASSERT_TRUE(write_marker(marker, "unplugged"));
  mute::restore_after_crash(host_);
  EXPECT_EQ(server_->pactl_output("get-sink-mute virtual"), "Mute: yes");
  EXPECT_FALSE(stdfs::exists(marker));
  const auto records = logs_.of_target(mute::kLogTarget);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Warn) << logs_.dump();
  EXPECT_NE(records.back().message.find("GetDevice(unplugged)"), std::string::npos) << logs_.dump();
}

TEST_F(PulseTest, FindsSinksAndWidensOnlyAVirtualOne) {
  auto found = find_render_endpoint("VIRT", host_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found.value(), (EndpointMatch{"virtual", "Virtual"}));
  auto id = default_render_endpoint_id(host_);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id.value(), "speakers");

  // The default's device format is float, so the virtual sink becomes float 5.1 at 48 kHz.
  ASSERT_TRUE(sink::set_device_format("virtual", 6, host_));
  EXPECT_NE(sink_line("virtual").find("float32le 6ch 48000Hz"), std::string::npos) << sink_line("virtual");
  found = find_render_endpoint("virt", host_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), (EndpointMatch{"virtual", "Virtual"}));  // its description survives the reload

  // A sink that is not a null sink cannot be widened.
  ASSERT_EQ(server_->pactl("load-module module-remap-sink sink_name=remapped master=speakers"), 0);
  auto r = sink::set_device_format("remapped", 6, host_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SetDeviceFormat(6 ch, 32 bit) failed: 0x00000013");
}

TEST_F(PulseTest, AStalledServerGivesATimeoutNotAHang) {
  // The server stops answering (stopped, its socket still open): every wait
  // on it is bounded and ends in an error.
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  auto id = default_render_endpoint_id(host_);
  ::kill(server_->pid(), SIGCONT);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "MMDeviceEnumerator: Timeout");
}

TEST(PulseNoServer, EveryOperationFailsWithAnError) {
  const std::string folder = kestrune::testing::scratch_dir("pa-none");
  const char* old = std::getenv("PULSE_SERVER");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PULSE_SERVER", ("unix:" + folder + "/nothing-here").c_str(), 1);
  AudioHost host = os_audio_host();
  const std::string refused = "MMDeviceEnumerator: Connection refused";
  auto id = default_render_endpoint_id(host);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), refused);
  auto muted = mute::set_output_mute(true, host);
  ASSERT_FALSE(muted);
  EXPECT_EQ(muted.error(), refused);
  auto set = sink::set_default_endpoint("speakers", host);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), std::string(kPolicyLabel) + ": Connection refused");
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_EQ(loopback::capture(std::move(pipe->write), std::nullopt, std::nullopt, host),
            Outcome{loopback::Failed{refused}});
  if (saved) {
    ::setenv("PULSE_SERVER", saved->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace kestrune::core::audio
