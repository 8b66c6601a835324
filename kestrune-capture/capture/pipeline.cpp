// The supervisor's build and its build loop.

#include "kestrune-capture/capture/pipeline.hpp"

#include <algorithm>

#include "kestrune-capture/dxgi/cursor_state.hpp"
#include "kestrune-capture/encode/encoder_params.hpp"
#include "platform/thread.hpp"

namespace kestrune::capture {
namespace {

// Keeps a later even() from giving 0: 0 and 1 become 2, while 3 passes and is then rounded down to
// 2.
std::uint32_t at_least_two(std::uint32_t v) { return v < 3 ? 2 : v; }
std::uint32_t even(std::uint32_t v) { return v & ~1u; }

}  // namespace

// The requested size counts only when both sides are non-zero, and it can shrink the picture but
// not enlarge it. A 1281 × 721 window asked for 1920 × 1080 gives 1280 × 720. The source size is
// made even too, unlike in display_sizes.
BuildSizes window_sizes(std::uint32_t w, std::uint32_t h, std::uint32_t want_w, std::uint32_t want_h) {
  const std::uint32_t ww = at_least_two(w);
  const std::uint32_t hh = at_least_two(h);
  BuildSizes s;
  if (want_w != 0 && want_h != 0) {
    s.width = at_least_two(std::min(ww, want_w));
    s.height = at_least_two(std::min(hh, want_h));
  } else {
    s.width = ww;
    s.height = hh;
  }
  s.width = even(s.width);
  s.height = even(s.height);
  s.source_width = even(ww);
  s.source_height = even(hh);
  return s;
}

// An explicit size wins over the cap. With the cap and no request, the width follows the height in
// proportion: 3440 × 1440 becomes 3440 * 1080 / 1440 = 2580 by 1080. The product is taken in 64
// bits so that a large width cannot wrap.
BuildSizes display_sizes(std::uint32_t w, std::uint32_t h, std::uint32_t want_w, std::uint32_t want_h, bool cap_1080) {
  const std::uint32_t ww = at_least_two(w);
  const std::uint32_t hh = at_least_two(h);
  BuildSizes s;
  if (want_w != 0 && want_h != 0) {
    s.width = std::min(ww, want_w);
    s.height = std::min(hh, want_h);
  } else if (cap_1080 && h > kCapHeight) {
    s.width = static_cast<std::uint32_t>(std::uint64_t{ww} * kCapHeight / hh);
    s.height = kCapHeight;
  } else {
    s.width = ww;
    s.height = hh;
  }
  s.width = even(at_least_two(s.width));
  s.height = even(at_least_two(s.height));
  // The mode's size is passed on as it is, without rounding.
  s.source_width = w;
  s.source_height = h;
  return s;
}

std::optional<std::uint64_t> set_mmcss_capture(platform::capture::CaptureThreadSystem& thread,
                                               const core::fs::EnvLookup& env) {
  // An unset variable is an empty optional, which differs from "0", so the task is joined by
  // default.
  if (env(kMmcssEnv) == std::optional<std::string>("0")) return std::nullopt;
  return thread.join_scheduler_task(kSchedulerTask);
}

// Creates the source first, because the encoder's parameters need its size and rotation. A failure
// on either step returns an error tagged Capture or Encoder, and no half-built pipeline leaves
// this method.
Result<Pipeline, BuildError> CapturePipeline::build(const CaptureConfig& config, std::uint32_t output,
                                                    SharedCell<bool> stop, bool rebuild, CaptureControl& control,
                                                    const PipelineDeps& deps) {
  Pipeline p;
  BuildSizes sizes;
  std::uint32_t rotation = 0;
  if (config.window) {
    auto source = window::WindowCapture::create(*config.window, output, stop, deps.windows);
    if (!source) return err(BuildError{BuildError::Capture{std::move(source).error()}});
    p.window = std::move(source).value();
    // Clamping comes before the cast: a negative size would otherwise turn into a huge unsigned
    // one.
    sizes = window_sizes(static_cast<std::uint32_t>(std::max(1, p.window->width)),
                         static_cast<std::uint32_t>(std::max(1, p.window->height)), config.width, config.height);
  } else {
    auto source = dxgi::DxgiCapture::create(output, stop, rebuild, deps.capture);
    if (!source) return err(BuildError{BuildError::Capture{std::move(source).error()}});
    p.display = std::move(source).value();
    const bool cap = deps.env(kCap1080Env) == std::optional<std::string>("1");
    sizes = display_sizes(p.display->mode.width, p.display->mode.height, config.width, config.height, cap);
    rotation = static_cast<std::uint32_t>(dxgi::rotation_degrees(p.display->mode.rotation));
  }
  const std::uint32_t bitrate = std::max<std::uint32_t>(1, control.bitrate_kbps.load());
  const encode::EncoderParams params = encode::encoder_params(config, sizes.width, sizes.height, sizes.source_width,
                                                              sizes.source_height, rotation, bitrate);
  auto encoder = encode::NvencEncoder::create(params, deps.capture_device(), deps.encoder);
  if (!encoder) {
    // The source goes with the failed build.
    p.display.reset();
    p.window.reset();
    return err(BuildError{BuildError::Encoder{std::move(encoder).error()}});
  }
  p.encoder = std::move(encoder).value();
  p.width = sizes.width;
  p.height = sizes.height;
  // Records the rate the encoder was created with, not a fresh load of the cell, which may have
  // changed meanwhile.
  p.bitrate_kbps = bitrate;
  return p;
}

void CapturePipeline::run(CaptureConfig config, CaptureCells cells, InitReportSender report, PipelineDeps deps) {
  platform::capture::CaptureThreadSystem& thread = *deps.thread;
  // The thread's settings are saved here and put back in reverse order after the loop, so every
  // way out of the loop must be a break, not a return.
  const std::optional<int> saved_priority = thread.thread_priority();
  (void)thread.set_thread_priority(platform::capture::kTimeCriticalPriority);
  const std::uint32_t display_state = thread.keep_display_awake();
  const std::optional<std::uint64_t> task = set_mmcss_capture(thread, deps.env);

  const std::uint32_t fps = std::max<std::uint32_t>(1, config.fps);
  std::uint32_t output = config.output_idx;
  std::uint32_t last_good = config.output_idx;
  bool first = true;
  // Lives outside the loop, so numbering carries on across rebuilds.
  std::uint64_t frame_index = 0;

  for (;;) {
    // True only when moving to an output other than the last good one; building again on the same
    // output passes false.
    const bool rebuild = !first && output != last_good;
    auto built = build(config, output, cells.stop, rebuild, *cells.control, deps);
    if (!built) {
      if (first) {
        (void)report.send(InitFailed{built.error().init_text()});
        break;
      }
      // With output 0 running and a switch to 2 failing, output goes back to 0 and the loop tries
      // once more. If 0 fails as well, output equals last_good and the run ends.
      if (output != last_good) {
        // The requested output is given up.
        output = last_good;
        continue;
      }
      break;
    }
    // Local to one pass, so the old source and encoder are destroyed before the next build begins.
    Pipeline pipeline = std::move(built).value();
    // A source asked for a missing output captures the first one: the cell
    // tells what is captured, which pointer input is mapped onto.
    if (pipeline.display) output = pipeline.display->output_index;
    last_good = output;
    cells.output->store(output);
    // A load and a store suffice because the run is the only writer. Both cells are set before
    // InitOk goes out, so a starter that has the report sees them filled in.
    cells.build_gen->store(cells.build_gen->load() + 1);
    if (first) (void)report.send(InitOk{});
    first = false;
    if (deps.after_build) deps.after_build();

    // Honours a switch requested while the build was under way. The swap consumes the request even
    // when it names the current output, which is then simply ignored.
    if (const std::int32_t wanted = cells.control->switch_to.swap(kNoSwitch);
        wanted != kNoSwitch && static_cast<std::uint32_t>(wanted) != output) {
      pipeline.encoder->close();
      output = static_cast<std::uint32_t>(wanted);
      continue;
    }

    RunContext context{*cells.control, *pipeline.encoder, pipeline.bitrate_kbps, frame_index, *cells.encode_us};
    const dxgi::LoopEnd end =
        pipeline.window ? pipeline.window->run(fps, *cells.stop, context)
                        : pipeline.display->run(fps, config.draw_mouse, cells.control->switch_to, *cells.stop, context);
    pipeline.encoder->close();
    if (!end.rebuild) break;
    output = end.output;
  }

  if (task) thread.leave_scheduler_task(*task);
  if (display_state != 0) thread.let_display_sleep();
  if (saved_priority) (void)thread.set_thread_priority(*saved_priority);
  // Comes last, so whoever reads false knows the thread's settings have already been restored.
  cells.alive->store(false);
}

}  // namespace kestrune::capture
