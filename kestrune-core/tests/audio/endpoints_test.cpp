// Endpoint look-ups, the default and device-format policy, the redirect
// guard, mute and both crash restores, on the simulated sound system.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/support.hpp"
#include "common/testing/process.hpp"
#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/markers.hpp"
#include "kestrune-core/audio/mute.hpp"
#include "kestrune-core/audio/sink.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/files.hpp"

namespace kestrune::core::audio {
namespace {

namespace pa = platform::audio;
namespace stdfs = std::filesystem;
using platform::sim::SimAudio;
using platform::sim::SimEndpoint;
using testing::SimMachine;
using Op = SimAudio::Op;

// A generic failure used wherever only the label in front of the error text matters.
const pa::Error kBroken = testing::sim_error(0x80004005, "Unspecified error");

// Each name is optional because the look-up tries them in turn. The ids are plain words, so a test
// can tell by the id which endpoint was picked.
SimEndpoint named(std::string id, std::optional<std::string> friendly, std::optional<std::string> interface_name = {},
                  std::optional<std::string> description = {}) {
  SimEndpoint e;
  e.id = std::move(id);
  e.names = {std::move(friendly), std::move(interface_name), std::move(description)};
  e.mix_format = platform::sim::float32_format(48000, 2);
  return e;
}

// Two ordinary endpoints, "speakers" the default.
struct Rig {
  // The name is handed on to the simulated machine. Tests with several cases build a new rig for
  // each one, so that injected failures and recorded calls do not carry over.
  explicit Rig(const std::string& name) : m(name) {
    m.audio.add_endpoint(named("speakers", "Speakers (High Definition Audio)"));
    m.audio.add_endpoint(named("virtual", "Virtual Audio Sink"));
    m.audio.set_default("speakers");
  }
  // The optional is dereferenced unchecked, so the machine's environment must name a data folder.
  stdfs::path sink_marker() const { return *sink::redirect_marker_path(m.host.env); }
  stdfs::path mute_marker() const { return *mute::fallback_marker_path(m.host.env); }
  // Leaves a marker as an interrupted run would. The folder has to be created first, since no
  // redirect or mute has made it yet.
  void plant(const stdfs::path& p, const std::string& content) const {
    stdfs::create_directories(p.parent_path());
    kestrune::testing::write_file(p.string(), content);
  }

  // Members are built in this order and destroyed in reverse, so the log capture is already in
  // place when the constructor body runs and the machine outlives it. A guard declared after the
  // rig ends before both.
  SimMachine m;
  log::CaptureSink logs;
};

TEST(AudioEndpoints, FindByFragmentIgnoringCase) {
  SimMachine m("find");
  auto broken = named("broken", "CABLE Input (first)");
  // The broken endpoint is listed before the real cable and has a matching name, so the search
  // would return it if unreadable names were not skipped.
  broken.properties_fail = true;
  m.audio.add_endpoint(named("nameless", std::nullopt));
  m.audio.add_endpoint(named("realtek", "Speakers (Realtek Audio)"));
  m.audio.add_endpoint(named("steam", std::nullopt, "Steam Streaming Speakers", "Speakers"));
  m.audio.add_endpoint(broken);
  m.audio.add_endpoint(named("cable", "CABLE Input (VB-Audio Virtual Cable)"));
  m.audio.add_endpoint(named("mtt", "Virtual Out", std::nullopt, "Virtual Audio Driver by MTT"));
  struct Case {
    std::string fragment;
    std::optional<EndpointMatch> match;
  };
  // The first match in list order wins. "speakers" therefore finds realtek and not steam, and the
  // empty fragment, which fits any name, takes the first endpoint that has one and so passes over
  // nameless.
  const std::vector<Case> cases = {
      {"STEAM STREAMING", EndpointMatch{"steam", "Steam Streaming Speakers"}},
      {"realtek", EndpointMatch{"realtek", "Speakers (Realtek Audio)"}},
      {"speakers", EndpointMatch{"realtek", "Speakers (Realtek Audio)"}},
      // An endpoint whose names cannot be read is passed over.
      {"cable input", EndpointMatch{"cable", "CABLE Input (VB-Audio Virtual Cable)"}},
      // A match on the description still shows the first name the endpoint has.
      {"by mtt", EndpointMatch{"mtt", "Virtual Out"}},
      {"", EndpointMatch{"realtek", "Speakers (Realtek Audio)"}},
      {"no such device", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_render_endpoint(c.fragment, m.host);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found.value(), c.match) << "fragment " << c.fragment;
  }
  // Each look-up must undo its set-up of the calling thread, also when it finds nothing. Counting
  // both over all the cases shows any imbalance.
  EXPECT_EQ(m.audio.thread_inits(), m.audio.thread_uninits());
}

TEST(AudioEndpoints, FailuresCarryTheStepLabel) {
  struct Case {
    Op op;
    std::string text;
  };
  // The labels name the step that failed, in the order of the search: get the enumerator, list the
  // endpoints, count them, read an id. Any of these ends the search with an error.
  const std::vector<Case> cases = {
      {Op::Enumerator, "MMDeviceEnumerator: " + kBroken.text},
      {Op::RenderEndpoints, "EnumAudioEndpoints: " + kBroken.text},
      {Op::Count, "GetCount: " + kBroken.text},
      {Op::GetId, "GetId: " + kBroken.text},
  };
  for (const auto& c : cases) {
    SimMachine m("find-errors");
    m.audio.add_endpoint(named("speakers", "Speakers"));
    m.audio.fail(c.op, kBroken);
    auto found = find_render_endpoint("speak", m.host);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.text);
  }
  // An item that cannot be fetched is passed over.
  SimMachine m("find-item");
  m.audio.add_endpoint(named("first", "Speakers one"));
  m.audio.add_endpoint(named("second", "Speakers two"));
  // Only one fetch fails here. The search goes on to the second endpoint instead of reporting the
  // failure.
  m.audio.fail(Op::Item, kBroken, 1);
  auto found = find_render_endpoint("speakers", m.host);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), (EndpointMatch{"second", "Speakers two"}));
}

TEST(AudioEndpoints, DefaultEndpointId) {
  SimMachine m("default-id");
  m.audio.add_endpoint(named("speakers", "Speakers"));
  // The byte 0xFF cannot occur in UTF-8, so this id is accepted by the simulation but cannot be
  // handed out as text.
  m.audio.add_endpoint(named("bad\xff", "Broken id"));
  auto id = default_render_endpoint_id(m.host);
  ASSERT_TRUE(id);
  EXPECT_EQ(id.value(), std::nullopt);  // no default: none, not an error
  m.audio.set_default("speakers");
  id = default_render_endpoint_id(m.host);
  ASSERT_TRUE(id);
  EXPECT_EQ(id.value(), "speakers");
  m.audio.set_default("bad\xff");
  id = default_render_endpoint_id(m.host);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), std::string(kGetIdUtf16Label) + ": " + std::string(kIdNotUtf8));
  // The unreadable id is still the default at this point. The enumerator is needed first, so its
  // failure is the one reported.
  m.audio.fail(Op::Enumerator, kBroken);
  id = default_render_endpoint_id(m.host);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "MMDeviceEnumerator: " + kBroken.text);
}

TEST(SinkDefault, EveryRoleIsTriedAndOneIsEnough) {
  struct Case {
    const char* name;
    std::vector<std::pair<pa::Role, std::uint32_t>> failing;
    std::optional<std::string> error;
  };
  using R = pa::Role;
  // Success needs only one of the three roles to take the new default. When all fail, the distinct
  // codes show which one is kept: the last, written as eight hexadecimal digits without a prefix.
  const std::vector<Case> cases = {
      {"all succeed", {}, std::nullopt},
      {"console fails", {{R::Console, 0x80070005}}, std::nullopt},
      {"communications fails", {{R::Communications, 0x80070005}}, std::nullopt},
      {"two fail", {{R::Console, 0x80070005}, {R::Multimedia, 0x80070005}}, std::nullopt},
      {"all fail: the communications code",
       {{R::Console, 0x11111111}, {R::Multimedia, 0x22222222}, {R::Communications, 0x8889000a}},
       std::string(sink::kAllRolesFailed) + "8889000a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("roles");
    for (const auto& [role, code] : c.failing) rig.m.audio.fail_set_default(role, testing::sim_error(code, "no"));
    auto r = sink::set_default_endpoint("virtual", rig.m.host);
    EXPECT_EQ(r.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    const auto calls = rig.m.audio.set_default_calls();
    // All three calls are expected even after an early failure or success, because each role has
    // its own default and stopping early would leave the others on the old device.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].role, R::Console);
    EXPECT_EQ(calls[1].role, R::Multimedia);
    EXPECT_EQ(calls[2].role, R::Communications);
    for (const auto& call : calls) EXPECT_EQ(call.id, "virtual");
  }
  Rig rig("roles-policy");
  // Without the policy object no role can be tried, so the error carries that step's label and not
  // the text for failed roles.
  rig.m.audio.fail(Op::Policy, kBroken);
  auto r = sink::set_default_endpoint("virtual", rig.m.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kPolicyLabel) + ": " + kBroken.text);
}

TEST(SinkDeviceFormat, WidensAfterTheDefaultDevicesDepth) {
  // This rate of 44100 must not reach the result: only the sample depth is taken over from the
  // default device, and the new format is at 48000 in every case.
  pa::WaveFormat plain16 = platform::sim::pcm16_format(44100, 2);
  pa::WaveFormat plain24 = platform::sim::pcm16_format(48000, 2);
  plain24.bits_per_sample = 24;
  const Bytes ext24 = pa::wave_format_bytes(platform::sim::pcm24_format(48000, 2));
  Bytes short_ext24 = ext24;
  short_ext24.resize(39);  // too short to count as extensible: its bits field (24) counts
  // Byte 14 is the low byte of the container size in the wave format record, while the valid bits
  // have a field of their own further on. Changing this byte alone separates the two sizes.
  Bytes ext24_in_32 = ext24;
  ext24_in_32[14] = 32;  // 24 valid bits in 32-bit containers
  struct Case {
    const char* name;
    std::optional<Bytes> device_format;
    std::uint8_t channels;
    std::uint16_t container;
    std::uint16_t valid;
    bool is_float;
    std::uint32_t mask;
  };
  // Depths of 24 bits go into 32-bit containers with 24 valid bits, and 16 bits stay 16. Where the
  // depth cannot be read the result is 32-bit float. The 17-byte record is one byte short of the
  // 18-byte basic header. The masks set one bit per channel, so 0x63F has eight, except for mono,
  // which gets two.
  const std::vector<Case> cases = {
      {"24-bit extensible to 7.1", ext24_in_32, 8, 32, 24, false, 0x63F},
      {"24-bit plain to 5.1", pa::wave_format_bytes(plain24), 6, 32, 24, false, 0x3F},
      {"short extensible record", short_ext24, 2, 32, 24, false, 0x3},
      {"16-bit to 5.1", pa::wave_format_bytes(plain16), 6, 16, 16, false, 0x3F},
      {"float", pa::wave_format_bytes(platform::sim::float32_format(48000, 2)), 8, 32, 32, true, 0x63F},
      {"unknown depth", std::nullopt, 2, 32, 32, true, 0x3},
      {"record too short", Bytes(17, 0), 2, 32, 32, true, 0x3},
      {"mono gets the stereo mask", std::nullopt, 1, 32, 32, true, 0x3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("widen");
    auto speakers = named("speakers", "Speakers");
    speakers.device_format = c.device_format;
    // The speakers endpoint is replaced, not changed in place. The default is still looked up
    // under the same id, so the depth is read from the replacement while the format is set on
    // virtual.
    rig.m.audio.remove_endpoint("speakers");
    rig.m.audio.add_endpoint(speakers);
    ASSERT_TRUE(sink::set_device_format("virtual", c.channels, rig.m.host));
    const auto calls = rig.m.audio.set_format_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "virtual");
    const auto& f = calls[0].format;
    EXPECT_EQ(f.format_tag, pa::kFormatExtensible);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.samples_per_sec, 48000u);
    EXPECT_EQ(f.bits_per_sample, c.container);
    EXPECT_EQ(f.valid_bits_per_sample, c.valid);
    // These fields follow from the others and have to agree with them. Six channels in 32-bit
    // containers make 4 x 6 = 24 bytes a frame, or 1,152,000 bytes a second at 48000.
    EXPECT_EQ(f.block_align, c.container / 8 * c.channels);
    EXPECT_EQ(f.avg_bytes_per_sec, 48000u * (c.container / 8) * c.channels);
    // The extensible record adds 22 bytes to the 18 of the basic header, 40 in all, the same size
    // as the zeroed mix format checked below.
    EXPECT_EQ(f.extra_size, 22);
    EXPECT_EQ(f.channel_mask, c.mask);
    EXPECT_EQ(f.sub_format, c.is_float ? pa::kSubFormatIeeeFloat : pa::kSubFormatPcm);
    EXPECT_EQ(calls[0].mix_format, Bytes(40, 0));
  }
  Rig rig("widen-fails");
  rig.m.audio.fail(Op::SetDeviceFormat, testing::sim_error(0x88890008, "Unsupported format."));
  auto r = sink::set_device_format("virtual", 6, rig.m.host);
  ASSERT_FALSE(r);
  // The message gives the channel count, the container size and the code. The system's own text
  // for the error does not appear in it.
  EXPECT_EQ(r.error(), "SetDeviceFormat(6 ch, 32 bit) failed: 0x88890008");
}

TEST(SinkRedirectGuard, SwitchesAndSwitchesBack) {
  Rig rig("redirect");
  {
    auto guard = sink::redirect("virtual", rig.m.host);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(guard->armed());
    EXPECT_EQ(guard->previous(), "speakers");
    EXPECT_EQ(rig.m.audio.default_id(), "virtual");
    // The marker holds the id to go back to, so that a later start can restore it if this process
    // ends before the guard does.
    EXPECT_EQ(kestrune::testing::read_file(rig.sink_marker().string()), "speakers");
    EXPECT_EQ(platform::mode_of(rig.sink_marker()).value_or(0), 0600u);
    // Moving the guard moves the duty to restore.
    auto moved = std::move(guard).value();
    EXPECT_TRUE(stdfs::exists(rig.sink_marker()));
  }
  // Leaving the scope puts the old default back and removes the marker. An ordinary round like
  // this one logs nothing.
  EXPECT_EQ(rig.m.audio.default_id(), "speakers");
  EXPECT_FALSE(stdfs::exists(rig.sink_marker()));
  EXPECT_TRUE(rig.logs.records().empty()) << rig.logs.dump();
}

TEST(SinkRedirectGuard, WithoutADefaultTheMarkerIsEmptyAndNothingIsRestored) {
  Rig rig("redirect-none");
  rig.m.audio.set_default(std::nullopt);
  {
    auto guard = sink::redirect("virtual", rig.m.host);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(guard->previous(), std::nullopt);
    // An empty marker differs from a missing one: the file is there, but it names no device to
    // return to.
    EXPECT_EQ(kestrune::testing::read_file(rig.sink_marker().string()), "");
    EXPECT_TRUE(stdfs::exists(rig.sink_marker()));
  }
  // The switch makes one call for each of the three roles. A restore would add further calls, so a
  // count of 3 shows that the guard's end made none.
  EXPECT_EQ(rig.m.audio.set_default_calls().size(), 3u);  // the switch itself only
  EXPECT_EQ(rig.m.audio.default_id(), "virtual");
  EXPECT_FALSE(stdfs::exists(rig.sink_marker()));
}

TEST(SinkRedirectGuard, FailuresOfTheSwitchAndOfTheMarker) {
  {
    // The switch fails: the error comes back and the marker goes.
    Rig rig("redirect-fails");
    // No endpoint has this id, so every role fails with the simulation's code for an unknown
    // device. The default has to stay on speakers.
    auto r = sink::redirect("ghost", rig.m.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(sink::kAllRolesFailed) + "80070490");
    EXPECT_FALSE(stdfs::exists(rig.sink_marker()));
    EXPECT_EQ(rig.m.audio.default_id(), "speakers");
  }
  {
    // Reading the default fails: returned as is, nothing written or switched.
    Rig rig("redirect-no-enum");
    rig.m.audio.fail(Op::Enumerator, kBroken);
    auto r = sink::redirect("virtual", rig.m.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MMDeviceEnumerator: " + kBroken.text);
    EXPECT_FALSE(stdfs::exists(rig.sink_marker()));
    // The old default must be known before anything is switched, or there would be nothing to go
    // back to. That is why this failure stops the redirect, while a failed marker does not.
    EXPECT_TRUE(rig.m.audio.set_default_calls().empty());
  }
  {
    // No marker can be written: a warning, and the redirect goes on unprotected.
    Rig rig("redirect-no-marker");
    // A plain file takes the place of the data folder, so the folder cannot be created. Unlike
    // permission bits, this also fails for root.
    const auto data = rig.sink_marker().parent_path();
    stdfs::create_directories(data.parent_path());
    kestrune::testing::write_file(data.string(), "a file where the folder should be");
    auto r = sink::redirect("virtual", rig.m.host);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(rig.m.audio.default_id(), "virtual");
    const auto records = rig.logs.of_target(sink::kLogTarget);
    ASSERT_EQ(records.size(), 1u) << rig.logs.dump();
    EXPECT_EQ(records[0].level, log::Level::Warn);
    // The expected text is built from the error code, so the comparison does not depend on how the
    // platform words it.
    EXPECT_EQ(records[0].message,
              text::fill_fields(sink::kCannotPersistMarker, {std::make_error_code(std::errc::not_a_directory).message()}));
  }
}

TEST(SinkRedirectGuard, RepairsWhatACrashLeftFirst) {
  Rig rig("redirect-repairs");
  rig.m.audio.add_endpoint(named("headphones", "Headphones"));
  // This is the state after a crash: the sink is still the default and the marker names the user's
  // real device.
  rig.m.audio.set_default("virtual");
  rig.plant(rig.sink_marker(), "headphones");  // a crash left the virtual sink as default
  auto guard = sink::redirect("virtual", rig.m.host);
  ASSERT_TRUE(guard) << guard.error();
  // The repair has to come before the default is read. Otherwise previous would be virtual, the
  // marker would be overwritten with it, and the way back to headphones would be lost.
  EXPECT_EQ(guard->previous(), "headphones");
  EXPECT_TRUE(rig.logs.contains(log::Level::Info, sink::kLogTarget, sink::kRestored));
  EXPECT_EQ(kestrune::testing::read_file(rig.sink_marker().string()), "headphones");
}

TEST(SinkRestoreAfterCrash, ActsOnlyOnAUsableMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no marker
    std::optional<std::string> restored_to;
    std::optional<log::Record> record;
    bool marker_left = false;
  };
  // Blanks around an id are trimmed, which leaves nothing of a blank marker. Empty, blank and
  // non-UTF-8 markers are removed silently. A marker whose device is gone is removed after one
  // failed try, so the warning does not return at each start. Only the one above the size limit
  // stays.
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, std::nullopt, std::nullopt},
      {"an id with blanks around it", "  virtual \r\n", "virtual",
       log::Record{log::Level::Info, std::string(sink::kLogTarget), std::string(sink::kRestored), {}}},
      {"white space only", " \t\r\n ", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"not UTF-8", "virt\xff\xfe", std::nullopt, std::nullopt},
      {"a sink that is gone", "ghost", std::nullopt,
       log::Record{log::Level::Warn, std::string(sink::kLogTarget),
                   text::fill_fields(sink::kRestoreFailed, {std::string(sink::kAllRolesFailed) + "80070490"}),
                   {}}},
      {"too large to be ours", std::string(kMaxMarkerBytes + 1, 'v'), std::nullopt,
       log::Record{log::Level::Warn, std::string(sink::kImpLogTarget), std::string(sink::kMarkerLeftAlone), {}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("restore");
    if (c.content) rig.plant(rig.sink_marker(), *c.content);
    sink::restore_after_crash(rig.m.host);
    EXPECT_EQ(stdfs::exists(rig.sink_marker()), c.marker_left);
    const auto calls = rig.m.audio.set_default_calls();
    // The ghost case fits neither branch: it has a record and its marker is removed, so calls were
    // made but none succeeded.
    if (c.restored_to) {
      EXPECT_EQ(rig.m.audio.default_id(), *c.restored_to);
    } else if (!c.record || c.marker_left) {
      EXPECT_TRUE(calls.empty());
    }
    const auto records = rig.logs.records();
    // This is an ASSERT because the lines below index the first record.
    ASSERT_EQ(records.size(), c.record ? 1u : 0u) << rig.logs.dump();
    if (c.record) {
      EXPECT_EQ(records[0].level, c.record->level);
      EXPECT_EQ(records[0].target, c.record->target);
      EXPECT_EQ(records[0].message, c.record->message);
    }
  }
}

// Something else under a marker's name is not acted on: it stays where it
// is (a link's target unread), with one warning, and nothing is switched.
using Plant = std::function<void(const stdfs::path& marker, const stdfs::path& decoy)>;

// Runs the same planted object through both restores, since the sink marker and the mute marker
// must follow the same rules. The plant callback gets the marker's path and a second path outside
// the marker's folder that a link can point to.
void expect_left_alone(const std::string& name, const Plant& plant) {
  for (bool mute_marker : {false, true}) {
    SCOPED_TRACE(mute_marker ? "mute marker" : "sink marker");
    Rig rig(name + (mute_marker ? "-mute" : "-sink"));
    rig.m.audio.set_default("virtual");
    const auto marker = mute_marker ? rig.mute_marker() : rig.sink_marker();
    const auto decoy = stdfs::path(rig.m.home) / "decoy";
    stdfs::create_directories(marker.parent_path());
    // An ASSERT inside the callback leaves only the callback. If planting fails, the check below
    // that the marker exists fails as well.
    plant(marker, decoy);
    if (mute_marker) {
      mute::restore_after_crash(rig.m.host);
    } else {
      sink::restore_after_crash(rig.m.host);
    }
    // symlink_status looks at the name itself and does not follow it, so a link counts as present
    // whatever it points to.
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(marker)));
    if (stdfs::exists(decoy)) {
      // Only the link case creates the decoy. Its content is a valid endpoint id, so following the
      // link would show up as a switch in the next check.
      EXPECT_EQ(kestrune::testing::read_file(decoy.string()), "virtual");
    }
    EXPECT_TRUE(rig.m.audio.set_default_calls().empty());
    // Muting has to activate the volume control first, so a count of 0 shows that the restore
    // never got as far as the device.
    EXPECT_EQ(rig.m.audio.calls(Op::ActivateVolume), 0u);
    const auto target = mute_marker ? mute::kLogTarget : sink::kImpLogTarget;
    const auto text = mute_marker ? mute::kMarkerLeftAlone : sink::kMarkerLeftAlone;
    // The first count asks for the right warning once, the second that nothing else was logged
    // beside it.
    EXPECT_EQ(rig.logs.count(log::Level::Warn, target, text), 1u) << rig.logs.dump();
    EXPECT_EQ(rig.logs.records().size(), 1u) << rig.logs.dump();
  }
}

TEST(CrashMarkers, LinksFifosAndFoldersAreLeftAlone) {
  expect_left_alone("left-alone-link", [](const stdfs::path& marker, const stdfs::path& decoy) {
    kestrune::testing::write_file(decoy.string(), "virtual");
    ASSERT_EQ(::symlink(decoy.c_str(), marker.c_str()), 0);
  });
  // Opening a FIFO for reading normally blocks until a writer appears. A restore that simply
  // opened the marker would hang here, not fail.
  expect_left_alone("left-alone-fifo",
                    [](const stdfs::path& marker, const stdfs::path&) { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); });
  expect_left_alone("left-alone-dir",
                    [](const stdfs::path& marker, const stdfs::path&) { ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0); });
}

TEST(CrashMarkers, AnotherUsersFileIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  expect_left_alone("left-alone-owner", [](const stdfs::path& marker, const stdfs::path&) {
    kestrune::testing::write_file(marker.string(), "virtual");
    // The content would be usable, so the owner alone is the reason to refuse. The number only has
    // to differ from the user running the test.
    ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
  });
}

TEST(Mute, SetsTheDefaultEndpointsMute) {
  Rig rig("mute");
  ASSERT_TRUE(mute::set_output_mute(true, rig.m.host));
  EXPECT_EQ(rig.m.audio.muted("speakers"), true);
  ASSERT_TRUE(mute::set_output_mute(false, rig.m.host));
  EXPECT_EQ(rig.m.audio.muted("speakers"), false);
  // No value at all, as opposed to false, shows that the mute of the other endpoint was never set.
  EXPECT_EQ(rig.m.audio.muted("virtual"), std::nullopt);
  struct Case {
    Op op;
    std::string text;
  };
  // The cases follow the order of the steps: enumerator, default endpoint, volume control, mute.
  // Each failure ends the call with that step's label.
  const std::vector<Case> cases = {
      {Op::Enumerator, "MMDeviceEnumerator: " + kBroken.text},
      {Op::DefaultEndpoint, "GetDefaultAudioEndpoint: " + kBroken.text},
      {Op::ActivateVolume, "IAudioEndpointVolume: " + kBroken.text},
      {Op::SetMute, "SetMute: " + kBroken.text},
  };
  for (const auto& c : cases) {
    Rig failing("mute-fails");
    failing.m.audio.fail(c.op, kBroken);
    auto r = mute::set_output_mute(true, failing.m.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // The thread set-up has to be undone on the error paths too, whichever step failed.
    EXPECT_EQ(failing.m.audio.thread_inits(), failing.m.audio.thread_uninits());
  }
}

TEST(MuteRestoreAfterCrash, UnmutesOnceWhenTheMarkerIsThere) {
  {
    Rig rig("unmute-none");
    mute::restore_after_crash(rig.m.host);
    EXPECT_TRUE(rig.logs.records().empty());
    // Without a marker the sound system is not even opened, so an ordinary start does no audio
    // work here.
    EXPECT_EQ(rig.m.audio.calls(Op::Enumerator), 0u);
  }
  {
    Rig rig("unmute");
    // The output is muted first and the marker planted afterwards, which is the state that a run
    // ending while muted leaves behind.
    ASSERT_TRUE(mute::set_output_mute(true, rig.m.host));
    rig.plant(rig.mute_marker(), std::string(mute::kMarkerContent));
    mute::restore_after_crash(rig.m.host);
    EXPECT_EQ(rig.m.audio.muted("speakers"), false);
    EXPECT_FALSE(stdfs::exists(rig.mute_marker()));
    // Exactly one record is expected, the note of the repair, so the successful mute call above
    // must not log anything.
    ASSERT_EQ(rig.logs.records().size(), 1u);
    EXPECT_TRUE(rig.logs.contains(log::Level::Info, mute::kLogTarget, mute::kRestored));
  }
  {
    // The repair fails: logged, and the marker is gone all the same, so it is tried once.
    Rig rig("unmute-fails");
    rig.m.audio.fail(Op::SetMute, kBroken);
    rig.plant(rig.mute_marker(), "1");
    mute::restore_after_crash(rig.m.host);
    EXPECT_FALSE(stdfs::exists(rig.mute_marker()));
    EXPECT_TRUE(rig.logs.contains(log::Level::Warn, mute::kLogTarget,
                                  text::fill_fields(mute::kRestoreFailed, {"SetMute: " + kBroken.text})))
        << rig.logs.dump();
  }
}

TEST(CrashMarkers, LiveInThePrivateLocalDataFolder) {
  // All three folders are offered and only the data folder may be chosen. The runtime folder lasts
  // no longer than the login session and the temporary folder is shared, while a marker has to
  // outlive the run that wrote it.
  const fs::EnvLookup env = [](std::string_view var) -> std::optional<std::string> {
    if (var == "XDG_DATA_HOME") return "/home/someone/.local/share";
    if (var == "XDG_RUNTIME_DIR") return "/run/user/1000";
    if (var == "TMPDIR") return "/tmp";
    return std::nullopt;
  };
  EXPECT_EQ(sink::redirect_marker_path(env),
            stdfs::path("/home/someone/.local/share/com.kestrune.app/kestrune-sink-redirect.dev"));
  EXPECT_EQ(mute::fallback_marker_path(env),
            stdfs::path("/home/someone/.local/share/com.kestrune.app/kestrune-mute-fallback.active"));
  // With no variable set there is no path at all. The look-up does not fall back to a shared
  // folder.
  const fs::EnvLookup nothing = [](std::string_view) { return std::optional<std::string>{}; };
  EXPECT_EQ(mute::fallback_marker_path(nothing), std::nullopt);

  Rig rig("marker-mode");
  // The folder is not prepared with plant here, so both modes come from write_marker itself: 0600
  // for the file and 0700 for the folder it creates.
  ASSERT_TRUE(write_marker(rig.mute_marker(), mute::kMarkerContent));
  EXPECT_EQ(platform::mode_of(rig.mute_marker()).value_or(0), 0600u);
  EXPECT_EQ(platform::mode_of(rig.mute_marker().parent_path()).value_or(0), 0700u);
}

}  // namespace
}  // namespace kestrune::core::audio
