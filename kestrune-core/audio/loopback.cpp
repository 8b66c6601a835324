// The capture: attempts that open, initialise and run the capture loop, and
// the retries between them.

#include "kestrune-core/audio/loopback.hpp"

#include <algorithm>

#include "kestrune-core/audio/endpoints.hpp"
#include "kestrune-core/audio/sink.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/signals.hpp"

namespace kestrune::core::audio::loopback {

namespace pa = platform::audio;

namespace {

// How an attempt ended: an outcome of the whole capture, or a retry.
struct Retry {
  bool progress = false;
};
using AttemptEnd = std::variant<Outcome, Retry>;

// An error of the initialise, start or capture steps: an invalidated device
// is a retry (with progress only when it came from the capture loop), any
// other error ends the capture.
AttemptEnd step_failed(std::string_view label, const pa::Error& error, bool from_loop) {
  if (error.kind == pa::ErrorKind::DeviceInvalidated) return Retry{from_loop};
  return Outcome{Failed{step_error(label, error)}};
}

// Makes sure the pinned endpoint is still the default before it is opened.
void reassert_pin(const std::string& pinned, const AudioHost& host) {
  auto current = default_render_endpoint_id(host);
  if (!current) {
    log::warn(kLogTarget, text::fill_fields(kPinQueryFailed, {current.error()}));
    return;
  }
  if (current.value() == pinned) return;
  if (auto r = sink::set_default_endpoint(pinned, host); r) {
    log::info(kLogTarget, kPinReasserted);
  } else {
    log::warn(kLogTarget, text::fill_fields(kPinReassertFailed, {r.error()}));
  }
}

// The format check and the comparison with what the encoder was started with.
std::optional<Outcome> judge_format(const pa::WaveFormat& mix, const std::optional<MixFormat>& expected) {
  auto format = check_mix_format(mix);
  if (!format) return Outcome{Failed{std::move(format).error()}};
  if (!expected || *expected == format.value()) return std::nullopt;
  const auto& now = format.value();
  log::warn(kLogTarget,
            text::fill_fields(kFormatDiffers, {std::to_string(now.rate), std::to_string(now.channels),
                                               sample_format_name(now.format), std::to_string(expected->rate),
                                               std::to_string(expected->channels),
                                               sample_format_name(expected->format)}));
  return Outcome{FormatChanged{now}};
}

class Attempt {
 public:
  Attempt(const platform::OwnedFd& pipe, const std::optional<std::string>& pinned,
          const std::optional<MixFormat>& expected, const AudioHost& host)
      : pipe_(pipe), pinned_(pinned), expected_(expected), host_(host) {}

  AttemptEnd run(bool reopening) {
    if (pinned_) reassert_pin(*pinned_, host_);
    ThreadScope thread(*host_.system);

    auto opened = open_endpoint(pinned_, host_);
    if (!opened) {
      if (!reopening) return Outcome{Failed{std::move(opened).error()}};
      log::warn(kLogTarget, text::fill_fields(kReopenFailed, {opened.error()}));
      return Retry{false};
    }
    if (auto end = judge_format(opened->mix, expected_)) return *end;
    auto client = std::move(opened->client);
    pa::WaveFormat mix = opened->mix;

    auto init = client->initialize(pa::ShareMode::Shared, kStreamFlagsFirst, kBufferDuration100ns, 0, mix);
    if (!init) {
      if (init.error().kind != pa::ErrorKind::WrongEndpointType) {
        return step_failed(kInitializeLabel, init.error(), false);
      }
      // This endpoint takes only a plain loopback stream: once more, on a fresh client.
      client.reset();
      auto again = open_endpoint(pinned_, host_);
      if (!again) return Outcome{Failed{std::move(again).error()}};
      if (auto end = judge_format(again->mix, expected_)) return *end;
      client = std::move(again->client);
      mix = again->mix;
      auto plain = client->initialize(pa::ShareMode::Shared, kStreamFlagsPlain, kBufferDuration100ns, 0, mix);
      if (!plain) return step_failed(kInitializePlainLabel, plain.error(), false);
    }

    auto capture = client->capture_client();
    if (!capture) return step_failed(kGetServiceLabel, capture.error(), false);
    if (auto started = client->start(); !started) return step_failed(kStartLabel, started.error(), false);

    auto end = loop(*capture.value(), mix);
    (void)client->stop();
    return end;
  }

 private:
  AttemptEnd loop(pa::CaptureClient& capture, const pa::WaveFormat& mix) {
    const std::uint32_t frames = std::max<std::uint32_t>(mix.samples_per_sec / kSilenceChunksPerSecond, 1);
    const Bytes silence(std::size_t{frames} * mix.block_align, 0);
    while (true) {
      auto drained = drain_packets(capture, pipe_, mix.block_align);
      if (!drained) return step_failed(drained.error().step, drained.error().error, true);
      if (drained->writer_closed) return Outcome{Stopped{}};
      if (!drained->wrote && !platform::write_all(pipe_, silence)) return Outcome{Stopped{}};
      host_.sleep_for(kPollPeriod);
    }
  }

  const platform::OwnedFd& pipe_;
  const std::optional<std::string>& pinned_;
  const std::optional<MixFormat>& expected_;
  const AudioHost& host_;
};

Outcome run(const platform::OwnedFd& pipe, const std::optional<std::string>& pinned,
            const std::optional<MixFormat>& expected, const AudioHost& host) {
  int budget = kRetryBudget;
  bool reopening = false;
  Attempt attempt(pipe, pinned, expected, host);
  while (true) {
    auto end = attempt.run(reopening);
    if (auto* outcome = std::get_if<Outcome>(&end)) return std::move(*outcome);
    if (std::get<Retry>(end).progress) {
      budget = kRetryBudget;
    } else {
      if (budget == 0) return Failed{std::string(kDidNotRecover)};
      --budget;
    }
    // Nothing is written while the endpoint is away: a consumer that went
    // meanwhile ends the capture here, not after the whole budget.
    if (platform::pipe_reader_gone(pipe)) return Stopped{};
    log::warn(kLogTarget, kReinitializing);
    host.sleep_for(kReopenPause);
    reopening = true;
  }
}

}  // namespace

Outcome capture(platform::OwnedFd pipe, std::optional<std::string> pinned, std::optional<MixFormat> expected,
                const AudioHost& host) {
  // A consumer that has gone must be an ordinary write error here, not a signal.
  platform::ignore_sigpipe();
  auto outcome = run(pipe, pinned, expected, host);
  pipe.reset();
  return outcome;
}

}  // namespace kestrune::core::audio::loopback
