/*
 * Exercises endpoint capture into a pipe against a simulated audio machine. Most tests build a
 * Rig, script packets and failures into its simulated audio, call run() and compare the returned
 * Outcome, the bytes written, the log records and the call counts. The simulated sleeper drives a
 * successful capture to its end: its pause hook drains the reader and closes it after a chosen
 * number of polls, which capture reports as Stopped. Scripts and hooks therefore have to be in
 * place before run(). Two tests call open_endpoint, drain_packets or mix_format directly where the
 * outcome of a whole capture would hide the detail.
 */
#include "kestrune-core/audio/loopback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/support.hpp"
#include "kestrune-core/audio/sink.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/signals.hpp"

namespace kestrune::core::audio::loopback {
namespace {

namespace pa = platform::audio;
using platform::sim::SimAudio;
using platform::sim::SimEndpoint;
using platform::sim::SimPacket;
using testing::PipeReader;
using testing::SimMachine;
using Op = SimAudio::Op;
using namespace std::chrono_literals;

// The code and the text are both matched later: step failures end in this text, and the pin test
// expects the hex digits 80004005 after the all-roles-failed message. Changing either means
// changing those expectations.
const pa::Error kBroken = testing::sim_error(0x80004005, "Unspecified error");
// Has to equal what the simulation itself answers for a missing endpoint, because
// FirstOpenOfAMissingEndpointFails scripts no failure and still compares against this text.
const pa::Error kGone = testing::sim_error(0x80070490, "Element not found.");

// The friendly name is copied from e.id, not from the parameter, which has been moved from by
// then.
SimEndpoint endpoint(std::string id, pa::WaveFormat mix) {
  SimEndpoint e;
  e.id = std::move(id);
  e.names.friendly_name = e.id;
  e.mix_format = mix;
  return e;
}

// A machine with a 48 kHz float stereo default "speakers" and a 44.1 kHz
// 16-bit "virtual" sink.
struct Rig {
  // Both endpoints are present in each Rig, so a test reaches "virtual" only by pinning it and
  // "speakers" by leaving the pin out.
  explicit Rig(const std::string& name) : m(name) {
    m.audio.add_endpoint(endpoint("speakers", platform::sim::float32_format(48000, 2)));
    m.audio.add_endpoint(endpoint("virtual", platform::sim::pcm16_format(44100, 2)));
    m.audio.set_default("speakers");
  }
  // Closes the reader at the `n`-th poll pause; records what each round wrote.
  void stop_after_polls(std::size_t n) {
    // The hook keeps a pointer to this Rig, so the Rig must stay in place until the run is over.
    // Pauses of other lengths, such as kReopenPause, are ignored and do not count as rounds. Since
    // the bytes are taken at the pause, rounds[i] holds what was written between poll pause i and
    // the next. With n = 2 the second pause stores rounds[1] and then closes the reader, and the
    // capture ends there.
    m.sleeper.on_pause = [this, n](std::chrono::milliseconds d) {
      if (d != kPollPeriod) return;
      rounds.push_back(reader.take());
      if (rounds.size() >= n) reader.close();
    };
  }
  // Hands the reader's writing end to the capture, so each test calls this once per Rig and builds
  // a second Rig for a second capture.
  Outcome run(std::optional<std::string> pinned = std::nullopt, std::optional<MixFormat> expected = std::nullopt) {
    return capture(reader.take_writer(), std::move(pinned), expected, m.host);
  }

  SimMachine m;
  PipeReader reader;
  // Filled only when stop_after_polls was called; an empty entry would mean that a round wrote
  // nothing.
  std::vector<Bytes> rounds;
  log::CaptureSink logs;
};

// These mirror the two endpoints the Rig creates. The format test also spells the fields of
// kSpeakers out as "48000", "2" and "f32le" in the warning it expects, so the three places change
// together.
const MixFormat kSpeakers{48000, 2, SampleFormat::F32le};
const MixFormat kVirtual{44100, 2, SampleFormat::S16le};

// Whatever the path, the attempt's initialisations are all released and no
// client outlives the capture.
void expect_released(const Rig& rig) {
  // Comparing the two counts, rather than fixing a number, lets the check serve captures that end
  // after one open as well as those that open the endpoint many times.
  EXPECT_EQ(rig.m.audio.thread_inits(), rig.m.audio.thread_uninits());
  EXPECT_EQ(rig.m.audio.live_clients(), 0u);
  EXPECT_EQ(rig.m.audio.started_clients(), 0u);
}

// The reader is closed before the capture starts, so no poll hook is needed to end it. A consumer
// that has gone is a normal end, hence Stopped and no log record.
TEST(LoopbackCapture, ClosedPipeEndsStoppedWithoutARecord) {
  Rig rig("closed-pipe");
  rig.reader.close();
  EXPECT_EQ(rig.run(), Outcome{Stopped{}});
  EXPECT_TRUE(rig.logs.of_target(kLogTarget).empty()) << rig.logs.dump();
  expect_released(rig);
}

// An unsupported depth or zero channels is a failure, a usable format that differs from the
// expectation is FormatChanged with a warning, and without an expectation a usable format is
// accepted. The rate, the channel count and the sample format are each varied alone, so a
// comparison that skipped one of them would fail a case.
TEST(LoopbackCapture, MixFormatAgainstTheExpectation) {
  struct Case {
    const char* name;
    pa::WaveFormat mix;
    std::optional<MixFormat> expected;
    Outcome outcome;
    bool warned;
  };
  auto zero_channels = platform::sim::pcm16_format(48000, 0);
  auto eight_bit = platform::sim::pcm16_format(48000, 2);
  eight_bit.bits_per_sample = 8;
  auto float_tagged_pcm = platform::sim::float32_format(48000, 2);
  float_tagged_pcm.sub_format = pa::kSubFormatPcm;  // 32 bits are float whatever the sub-format says
  const std::vector<Case> cases = {
      {"24 bits", platform::sim::pcm24_format(48000, 2), std::nullopt, Failed{"unsupported loopback bit depth 24"},
       false},
      {"8 bits", eight_bit, std::nullopt, Failed{"unsupported loopback bit depth 8"}, false},
      {"no channels", zero_channels, std::nullopt, Failed{std::string(kZeroChannels)}, false},
      {"44.1 kHz against 48", platform::sim::float32_format(44100, 2), kSpeakers,
       FormatChanged{{44100, 2, SampleFormat::F32le}}, true},
      {"16 bits against float", platform::sim::pcm16_format(48000, 2), kSpeakers,
       FormatChanged{{48000, 2, SampleFormat::S16le}}, true},
      {"six channels against two", platform::sim::float32_format(48000, 6), kSpeakers,
       FormatChanged{{48000, 6, SampleFormat::F32le}}, true},
      {"44.1 kHz, any expected", platform::sim::float32_format(44100, 2), std::nullopt, Stopped{}, false},
      {"as expected", float_tagged_pcm, kSpeakers, Stopped{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is the distance of c from the start of the vector, which holds only because c is a
    // reference into it; iterating by value would break the subtraction.
    Rig rig(std::string("format-") + std::to_string(&c - cases.data()));
    // The replacement reuses the id "speakers" and the default is not set again, so the run relies
    // on the default following the id.
    rig.m.audio.remove_endpoint("speakers");
    rig.m.audio.add_endpoint(endpoint("speakers", c.mix));
    // Matters only for the cases that end Stopped; the others return before the first poll.
    rig.stop_after_polls(2);
    EXPECT_EQ(rig.run(std::nullopt, c.expected), c.outcome);
    // Null unless the case expects FormatChanged. The message then names the format found first
    // and the expected one after it, for example 44100, 2, f32le and then 48000, 2, f32le.
    const auto changed = std::get_if<FormatChanged>(&c.outcome);
    EXPECT_EQ(rig.logs.count(log::Level::Warn, kLogTarget,
                             changed ? text::fill_fields(kFormatDiffers,
                                                         {std::to_string(changed->format.rate),
                                                          std::to_string(changed->format.channels),
                                                          sample_format_name(changed->format.format), "48000", "2",
                                                          "f32le"})
                                     : std::string("-")),
              c.warned ? 1u : 0u)
        << rig.logs.dump();
    // Only a capture that goes on initialises a stream.
    EXPECT_EQ(rig.m.audio.initialize_calls().size(), std::holds_alternative<Stopped>(c.outcome) ? 1u : 0u);
    expect_released(rig);
  }
}

TEST(LoopbackCapture, InitializesSharedLoopbackWithTheMixFormat) {
  Rig rig("initialize");
  rig.stop_after_polls(1);
  EXPECT_EQ(rig.run(std::nullopt, kSpeakers), Outcome{Stopped{}});
  const auto calls = rig.m.audio.initialize_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint_id, "speakers");
  EXPECT_EQ(calls[0].mode, pa::ShareMode::Shared);
  // The literal pins the numeric value and the next check pins which flags make it up, so a
  // changed constant and a dropped flag are both noticed.
  EXPECT_EQ(calls[0].flags, 0x88020000u);
  EXPECT_EQ(calls[0].flags, pa::kStreamFlagLoopback | pa::kStreamFlagAutoConvertPcm | pa::kStreamFlagSrcDefaultQuality);
  // In units of 100 ns, so 1,000,000 is 100 ms.
  EXPECT_EQ(calls[0].buffer_duration, 1'000'000);
  // Shared mode requires a periodicity of zero.
  EXPECT_EQ(calls[0].periodicity, 0);
  EXPECT_EQ(calls[0].format, platform::sim::float32_format(48000, 2));
  expect_released(rig);
}

// A wrong-endpoint-type answer to the first Initialize leads to one more attempt with the plain
// loopback flags, and whatever that attempt answers is final. The failure text then carries the
// label of the plain attempt, not that of the first.
TEST(LoopbackCapture, WrongEndpointTypeGetsExactlyOnePlainLoopbackInitialize) {
  const auto wrong = pa::Error::wrong_endpoint_type("The endpoint does not support loopback this way.");
  struct Case {
    const char* name;
    std::size_t wrong_times;           // Initialize calls answering wrong-endpoint-type
    std::optional<pa::Error> then;     // the next Initialize answer
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"plain loopback works", 1, std::nullopt, Stopped{}},
      {"plain loopback refused too", 2, std::nullopt,
       Failed{std::string(kInitializePlainLabel) + ": " + wrong.text}},
      {"plain loopback fails otherwise", 1, kBroken, Failed{std::string(kInitializePlainLabel) + ": " + kBroken.text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("wrong-type-") + std::to_string(&c - cases.data()));
    // The scripted answers are used up in order. With wrong_times = 1 and kBroken queued next, the
    // first Initialize gets the wrong type and the second gets kBroken; with wrong_times = 2 both
    // get the wrong type.
    rig.m.audio.fail(Op::Initialize, wrong, c.wrong_times);
    if (c.then) rig.m.audio.fail(Op::Initialize, *c.then, 1);
    rig.stop_after_polls(1);
    EXPECT_EQ(rig.run(), c.outcome);
    const auto calls = rig.m.audio.initialize_calls();
    // An assertion rather than an expectation, because the next lines index both calls.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].flags, kStreamFlagsFirst);
    EXPECT_EQ(calls[1].flags, kStreamFlagsPlain);
    // The second Initialize is on a fresh client of a second open.
    EXPECT_EQ(rig.m.audio.calls(Op::Activate), 2u);
    expect_released(rig);
  }
}

TEST(LoopbackCapture, StepFailuresCarryTheirLabel) {
  struct Case {
    const char* name;
    Op op;
    // GetDevice is reached only with a pinned id, so that case alone sets one.
    std::optional<std::string> pinned;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no enumerator", Op::Enumerator, std::nullopt, "MMDeviceEnumerator: " + kBroken.text},
      {"no default", Op::DefaultEndpoint, std::nullopt, "GetDefaultAudioEndpoint: " + kBroken.text},
      {"no such pinned endpoint", Op::GetDevice, "virtual", "GetDevice(virtual): " + kBroken.text},
      {"activation", Op::Activate, std::nullopt, "Activate IAudioClient: " + kBroken.text},
      {"mix format", Op::MixFormat, std::nullopt, "GetMixFormat: " + kBroken.text},
      {"initialize", Op::Initialize, std::nullopt, "IAudioClient::Initialize: " + kBroken.text},
      {"capture service", Op::CaptureService, std::nullopt, "GetService IAudioCaptureClient: " + kBroken.text},
      {"start", Op::Start, std::nullopt, "IAudioClient::Start: " + kBroken.text},
      {"packet size", Op::NextPacketSize, std::nullopt, "GetNextPacketSize: " + kBroken.text},
      {"buffer", Op::GetBuffer, std::nullopt, "GetBuffer: " + kBroken.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("step-") + std::to_string(&c - cases.data()));
    // Four frames of 8 bytes (two channels of 4 bytes). Without a waiting packet the capture would
    // have nothing to fetch and the GetBuffer case would not reach its failure.
    rig.m.audio.script({SimPacket::of_data(testing::pattern(8 * 4, 1), 4)});
    // Without a count the failure persists. No poll hook is set either, so the capture has to end
    // by itself: none of these errors may be retried.
    rig.m.audio.fail(c.op, kBroken);
    EXPECT_EQ(rig.run(c.pinned), Outcome{Failed{c.text}});
    expect_released(rig);
  }
}

// Nothing is scripted to fail here; the missing default and the unknown id are enough. A first
// open that fails ends the capture at once, unlike a failed re-open after an invalidation, which
// RetryBudget covers.
TEST(LoopbackCapture, FirstOpenOfAMissingEndpointFails) {
  Rig rig("missing");
  rig.m.audio.set_default(std::nullopt);
  EXPECT_EQ(rig.run(), Outcome{Failed{"GetDefaultAudioEndpoint: " + kGone.text}});
  Rig pinned("missing-pinned");
  EXPECT_EQ(pinned.run("ghost"), Outcome{Failed{"GetDevice(ghost): " + kGone.text}});
}

// Silence has to reach the consumer as zero bytes of the right length, whether a packet is flagged
// silent, comes without a buffer or does not come at all.
TEST(LoopbackCapture, WritesPacketsSilenceAndIdleChunks) {
  struct Case {
    const char* name;
    pa::WaveFormat mix;
    // A hundredth of a second in whole frames, but at least one: 44100 / 100 = 441 frames of 4
    // bytes, while 50 / 100 rounds down to 0 and is raised to 1 frame of 2 bytes.
    std::size_t idle_chunk;  // bytes of one round's silence
  };
  const std::vector<Case> cases = {
      {"48 kHz float stereo", platform::sim::float32_format(48000, 2), 480 * 8},
      {"44.1 kHz 16-bit stereo", platform::sim::pcm16_format(44100, 2), 441 * 4},
      {"48 kHz float 7.1", platform::sim::float32_format(48000, 8), 480 * 32},
      {"a rate below 100 Hz still writes a frame", platform::sim::pcm16_format(50, 1), 1 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("rounds-") + std::to_string(&c - cases.data()));
    rig.m.audio.remove_endpoint("speakers");
    rig.m.audio.add_endpoint(endpoint("speakers", c.mix));
    // Bytes per frame over all channels, such as 8 for float stereo and 32 for eight float
    // channels. Packet lengths are given in frames and the expected output in bytes.
    const std::size_t frame = c.mix.block_align;
    const Bytes first = testing::pattern(100 * frame, 3);
    const Bytes second = testing::pattern(7 * frame, 9);
    // A gap ends the run of available packets, so the capture goes to its poll pause and the hook
    // closes off one round.
    rig.m.audio.script({
        SimPacket::of_data(first, 100), SimPacket::gap(),        // round 1: one packet
        SimPacket::silent(1000), SimPacket::gap(),               // round 2: flagged silent, more than 4096 bytes
        SimPacket::null(30), SimPacket::of_data(second, 7),      // round 3: no buffer, then data
        SimPacket::gap(),
    });
    rig.stop_after_polls(6);  // rounds 4 to 6 are idle
    EXPECT_EQ(rig.run(), Outcome{Stopped{}});
    ASSERT_EQ(rig.rounds.size(), 6u);
    EXPECT_EQ(rig.rounds[0], first);
    EXPECT_EQ(rig.rounds[1], Bytes(1000 * frame, 0));
    // Both packets of round 3 arrive without a gap between them, so their output lands in one
    // round and in order: 30 frames of zeros, then the 7 data frames.
    Bytes third(30 * frame, 0);
    third.insert(third.end(), second.begin(), second.end());
    EXPECT_EQ(rig.rounds[2], third);
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(rig.rounds[i], Bytes(c.idle_chunk, 0)) << "round " << i + 1;
    // The pause that closes the reader is the last one; a seventh would mean that the capture
    // polled on after its consumer had gone.
    EXPECT_EQ(rig.m.sleeper.count(kPollPeriod), 6u);
    // The first, the silent, the bufferless and the second data packet; gaps do not count.
    EXPECT_EQ(rig.m.audio.packets_delivered(), 4u);
    expect_released(rig);
  }
}

// Calls drain_packets directly, because capture() would turn the closed writer into Stopped and
// hide the separate writer_closed and wrote results.
TEST(LoopbackCapture, DrainReportsAClosedWriterAndReleasesThePacket) {
  SimMachine m("drain");
  m.audio.add_endpoint(endpoint("speakers", platform::sim::pcm16_format(48000, 2)));
  m.audio.set_default("speakers");
  m.audio.script({SimPacket::of_data(testing::pattern(40, 1), 10), SimPacket::of_data(testing::pattern(40, 2), 10)});
  auto opened = open_endpoint(std::nullopt, m.host);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->client->initialize(pa::ShareMode::Shared, kStreamFlagsFirst, kBufferDuration100ns, 0,
                                         opened->mix));
  auto cc = opened->client->capture_client();
  ASSERT_TRUE(cc);
  PipeReader reader;
  auto writer = reader.take_writer();
  // The writer is taken out first, so it is a valid pipe end whose reader has gone and the first
  // write fails.
  reader.close();
  // On POSIX a write to a pipe without a reader raises SIGPIPE, which by default ends the process.
  // With the signal ignored, the write returns an error that drain_packets can report.
  platform::ignore_sigpipe();
  // The last argument is the frame size: two 16-bit channels make 4 bytes, so each scripted packet
  // of 40 bytes is 10 frames.
  auto drained = drain_packets(*cc.value(), writer, 4);
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->writer_closed);
  EXPECT_FALSE(drained->wrote);
  // The packet whose write failed was still handed back.
  EXPECT_EQ(m.audio.packets_delivered(), 1u);
}

// The retry budget: 50 re-opens without progress are allowed after an
// invalidation, the 51st failure ends the capture; progress (an invalidation
// during capture) refills it.
TEST(LoopbackCapture, RetryBudget) {
  struct Case {
    const char* name;
    // One entry per invalidation, giving the number of re-opens that fail before one succeeds.
    // {30, 50} makes 80 failures in all and still recovers, because the capture resumed in between
    // and the count began again.
    std::vector<std::size_t> failed_reopens;  // after each invalidation in turn
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"recovers after 50", {50}, Stopped{}},
      {"gives up at the 51st", {51}, Failed{std::string(kDidNotRecover)}},
      {"progress refills the budget", {30, 50}, Stopped{}},
      {"but not beyond 50", {30, 51}, Failed{std::string(kDidNotRecover)}},
      {"quick recoveries go on", {0, 0, 0}, Stopped{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("budget-") + std::to_string(&c - cases.data()));
    std::vector<SimPacket> script;
    // Enough packets for one before each invalidation, of which the longest case has three, with
    // some left over after the last recovery.
    for (int i = 0; i < 8; ++i) script.push_back(SimPacket::of_data(testing::pattern(16, 5), 2));
    rig.m.audio.script(std::move(script));
    // Lets the first open through. The loop then queues, for each invalidation, n failed
    // activations and one that works, so the order of these calls is the order in which the
    // capture meets them. An entry of 0 queues no failure, and the first re-open succeeds.
    rig.m.audio.pass(Op::Activate, 1);
    for (auto n : c.failed_reopens) {
      rig.m.audio.invalidate_after_packets(1);
      rig.m.audio.fail(Op::Activate, kGone, n);
      rig.m.audio.pass(Op::Activate, 1);
    }
    // Ends the cases that recover; those that run out of budget return on their own.
    rig.stop_after_polls(3);
    EXPECT_EQ(rig.run(), c.outcome);

    std::size_t failures = 0;
    for (auto n : c.failed_reopens) failures += n;
    const std::size_t invalidations = c.failed_reopens.size();
    const bool gave_up = std::holds_alternative<Failed>(c.outcome);
    // Each failed re-open is logged, including the one that gives up.
    EXPECT_EQ(rig.logs.count(log::Level::Warn, kLogTarget,
                             text::fill_fields(kReopenFailed, {"Activate IAudioClient: " + kGone.text})),
              failures);
    // Every retry is announced and paused for, except the one that gives up.
    const std::size_t retries = invalidations + failures - (gave_up ? 1 : 0);
    EXPECT_EQ(rig.logs.count(log::Level::Warn, kLogTarget, kReinitializing), retries);
    EXPECT_EQ(rig.m.sleeper.count(kReopenPause), retries);
    expect_released(rig);
  }
}

TEST(LoopbackCapture, InvalidationBeforeCaptureIsARetryWithoutProgress) {
  // An endpoint that is invalidated at every Initialize uses up the budget.
  Rig rig("invalid-init");
  rig.m.audio.fail(Op::Initialize, pa::Error::device_invalidated("gone"));
  EXPECT_EQ(rig.run(), Outcome{Failed{std::string(kDidNotRecover)}});
  // The first open already counts as a failure here, since no capture came before it. That makes
  // 51 attempts with 50 pauses between them, one pause fewer than after an invalidation during
  // capture.
  EXPECT_EQ(rig.m.audio.initialize_calls().size(), 51u);
  EXPECT_EQ(rig.m.sleeper.count(kReopenPause), 50u);
  expect_released(rig);
}

TEST(LoopbackCapture, AConsumerThatGoesWhileTheEndpointIsAwayEndsTheRetries) {
  // Nothing is written while the endpoint cannot be opened, so only the
  // closed reader itself can tell that the encoder has gone.
  Rig rig("gone-while-away");
  rig.m.audio.fail(Op::Initialize, pa::Error::device_invalidated("gone"));
  std::size_t pauses = 0;
  rig.m.sleeper.on_pause = [&](std::chrono::milliseconds d) {
    // The counter rises only for re-open pauses, because the length is tested first. Closing at
    // the third, far below the budget of 50, separates noticing the closed reader from running out
    // of retries.
    if (d == kReopenPause && ++pauses == 3) rig.reader.close();
  };
  EXPECT_EQ(rig.run(), Outcome{Stopped{}});
  EXPECT_EQ(rig.m.sleeper.count(kReopenPause), 3u) << "the budget is not spent on a consumer that went";
  expect_released(rig);
}

TEST(LoopbackCapture, ReopenFailureOfTheWrongTypeRetryEndsTheCapture) {
  // Even when re-opening, a failed open for the plain-loopback retry ends it.
  Rig rig("wrong-type-reopen");
  // The first open activates and is told the wrong type, and the second open, made for the plain
  // attempt, fails to activate. The result carries the plain Activate label, and no poll hook is
  // set, so a retry loop here would not end in this outcome.
  rig.m.audio.fail(Op::Initialize, pa::Error::wrong_endpoint_type("wrong"), 1);
  rig.m.audio.pass(Op::Activate, 1);
  rig.m.audio.fail(Op::Activate, kBroken, 1);
  EXPECT_EQ(rig.run(), Outcome{Failed{"Activate IAudioClient: " + kBroken.text}});
  expect_released(rig);
}

// Before capturing a pinned endpoint the capture checks that it is still the default and sets it
// again if not. Failing to do so is only a warning: the outcome is Stopped in each case.
TEST(LoopbackCapture, PinnedEndpointIsKeptTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> default_id;
    bool query_fails;
    bool roles_fail;
    std::optional<std::string> info;
    std::optional<std::string> warn;
    std::string default_after;
  };
  // The message ends in the hex code of kBroken, which each role is made to answer below.
  const std::string all_failed = std::string(sink::kAllRolesFailed) + "80004005";
  const std::vector<Case> cases = {
      {"already the default", "virtual", false, false, std::nullopt, std::nullopt, "virtual"},
      {"drifted", "speakers", false, false, std::string(kPinReasserted), std::nullopt, "virtual"},
      {"no default", std::nullopt, false, false, std::string(kPinReasserted), std::nullopt, "virtual"},
      {"query fails", "speakers", true, false, std::nullopt,
       text::fill_fields(kPinQueryFailed, {"MMDeviceEnumerator: " + kBroken.text}), "speakers"},
      {"re-assert fails", "speakers", false, true, std::nullopt, text::fill_fields(kPinReassertFailed, {all_failed}),
       "speakers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(std::string("pin-") + std::to_string(&c - cases.data()));
    rig.m.audio.set_default(c.default_id);
    // A count of 1 spoils only the query about the default; the enumerator needed afterwards to
    // open the endpoint must work, or the run would end Failed.
    if (c.query_fails) rig.m.audio.fail(Op::Enumerator, kBroken, 1);
    if (c.roles_fail) {
      // All three roles have to fail to get the all-roles-failed text and leave "speakers" as the
      // default.
      for (auto role : {pa::Role::Console, pa::Role::Multimedia, pa::Role::Communications}) {
        rig.m.audio.fail_set_default(role, kBroken);
      }
    }
    rig.stop_after_polls(1);
    // The expectation matches the virtual endpoint, so no format change ends the run before its
    // stream is initialised.
    EXPECT_EQ(rig.run("virtual", kVirtual), Outcome{Stopped{}});
    const auto records = rig.logs.of_target(kLogTarget);
    // Checking the total as well as the texts catches extra records, above all in the case that
    // should log nothing.
    ASSERT_EQ(records.size(), (c.info ? 1u : 0u) + (c.warn ? 1u : 0u)) << rig.logs.dump();
    if (c.info) {
      EXPECT_TRUE(rig.logs.contains(log::Level::Info, kLogTarget, *c.info));
    }
    if (c.warn) {
      EXPECT_TRUE(rig.logs.contains(log::Level::Warn, kLogTarget, *c.warn)) << rig.logs.dump();
    }
    EXPECT_EQ(rig.m.audio.default_id().value_or(""), c.default_after);
    // The pinned endpoint is opened whatever became of the default.
    const auto calls = rig.m.audio.initialize_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].endpoint_id, "virtual");
    expect_released(rig);
  }
}

// The capture goes on without its own thread initialisation, but must not undo one that did not
// succeed, which would upset the balance of the pair.
TEST(LoopbackCapture, ThreadInitialisationThatFailsIsNotReleased) {
  Rig rig("thread-init");
  rig.m.audio.fail(Op::ThreadInit, kBroken);
  rig.stop_after_polls(1);
  EXPECT_EQ(rig.run(), Outcome{Stopped{}});
  EXPECT_EQ(rig.m.audio.thread_uninits(), 0u);
}

TEST(LoopbackMixFormat, ReportsTheEndpointsFormatOrWhyNot) {
  SimMachine m("mix-format");
  m.audio.add_endpoint(endpoint("speakers", platform::sim::float32_format(48000, 2)));
  m.audio.add_endpoint(endpoint("virtual", platform::sim::pcm16_format(44100, 6)));
  m.audio.add_endpoint(endpoint("studio", platform::sim::pcm24_format(96000, 2)));
  m.audio.set_default("speakers");
  auto f = mix_format(std::nullopt, m.host);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f.value(), kSpeakers);
  // Not the default, so this shows that the pinned id is followed. Six channels are fine here,
  // since mix_format takes no expectation to compare with.
  f = mix_format("virtual", m.host);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f.value(), (MixFormat{44100, 6, SampleFormat::S16le}));
  f = mix_format("studio", m.host);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "unsupported loopback bit depth 24");
  EXPECT_EQ(m.audio.live_clients(), 0u);
  EXPECT_EQ(m.audio.thread_inits(), m.audio.thread_uninits());
}

// What only the simulation can answer: no channels, a failed or empty
// GetMixFormat; the client is released on every path.
TEST(LoopbackMixFormat, ZeroChannelsAndTheFailedOrEmptyCall) {
  // Takes the format by value and changes only these two fields, leaving the others, such as
  // block_align, as the base format had them.
  auto with_channels = [](pa::WaveFormat f, std::uint16_t channels, std::uint16_t bits) {
    f.channels = channels;
    f.bits_per_sample = bits;
    return f;
  };
  struct Case {
    const char* what;
    pa::WaveFormat mix;
    // Tells a call that succeeds without delivering a format from one that fails; each has its own
    // error text.
    bool null_answer;
    bool call_fails;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"16 bits, no channels", with_channels(platform::sim::pcm16_format(44100, 2), 0, 16), false, false,
       "loopback mix format reports zero channels"},
      {"32 bits, no channels", with_channels(platform::sim::float32_format(48000, 2), 0, 32), false, false,
       "loopback mix format reports zero channels"},
      {"8 bits, no channels: the depth is named first", with_channels(platform::sim::pcm16_format(8000, 1), 0, 8),
       false, false, "unsupported loopback bit depth 8"},
      {"the call fails", platform::sim::float32_format(48000, 2), false, true, "GetMixFormat: " + kBroken.text},
      {"the call answers no record", platform::sim::float32_format(48000, 2), true, false,
       "GetMixFormat returned null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine m("mix-format-sim");
    auto e = endpoint("speakers", c.mix);
    e.mix_format_null = c.null_answer;
    m.audio.add_endpoint(e);
    m.audio.set_default("speakers");
    if (c.call_fails) m.audio.fail(Op::MixFormat, kBroken);
    const auto f = mix_format(std::nullopt, m.host);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.error);
    EXPECT_EQ(m.audio.live_clients(), 0u);
    EXPECT_EQ(m.audio.thread_inits(), m.audio.thread_uninits());
  }
}

}  // namespace
}  // namespace kestrune::core::audio::loopback
