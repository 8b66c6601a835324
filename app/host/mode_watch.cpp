/*
 * Watches the size of the display being streamed and asks for a new stream when it changes. The
 * loop samples once per period, compares with a baseline, and looks again after a short delay
 * before it acts. The last request, sent again through the channel, is what triggers the restart.
 * The baseline moves to the new size only once that request is accepted, so an unsent change is
 * found again at the next sample.
 */
#include "app/host/mode_watch.hpp"

#include <exception>
#include <utility>

#include "app/caps/host_displays.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::host::mode_watch {

DisplaySizeLookup from_display_list(std::function<std::vector<wire::DisplayInfo>()> list) {
  // The list is fetched anew on each lookup, so a changed size shows up; an index not in it gives
  // none.
  return [list = std::move(list)](std::uint32_t display_idx) -> std::optional<DisplaySize> {
    for (const auto& d : list()) {
      if (d.idx == display_idx) return DisplaySize{d.width, d.height};
    }
    return std::nullopt;
  };
}

DisplaySizeLookup host_display_sizes() {
  return from_display_list([] { return caps::host_displays(); });
}

Step request_restream(std::optional<Mode>& baseline, const Mode& candidate, wire::StreamReq request,
                      RestreamSender& restream) {
  // The viewer may have switched displays while the change was being confirmed. The measured size
  // then says nothing about this request, so the baseline is dropped and the next sample sets a
  // new one.
  if (candidate.display_idx != request.display_idx) {
    baseline.reset();
    return Step::GoOn;
  }
  core::log::info(kModeWatchLogTarget, kModeChangedLog,
                  {{"display_idx", candidate.display_idx}, {"w", candidate.w}, {"h", candidate.h}});
  switch (restream.try_send(std::move(request))) {
    case core::runtime::TrySend::Sent:
      baseline = candidate;
      return Step::GoOn;
    case core::runtime::TrySend::Full:
      // The baseline keeps the old size, so the next cycle sees the same difference and tries
      // again.
      return Step::GoOn;
    case core::runtime::TrySend::Closed:
      return Step::Stop;
  }
  return Step::GoOn;
}

boost::asio::awaitable<std::optional<DisplaySize>> current_mode(const DisplaySizeLookup& lookup,
                                                                std::uint32_t display_idx,
                                                                core::runtime::Runtime& rt) {
  if (!lookup) co_return std::nullopt;
  // A failed query is a skipped cycle, like a missing display.
  auto job = [lookup, display_idx]() -> std::optional<DisplaySize> {
    try {
      return lookup(display_idx);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<DisplaySize> size = co_await core::runtime::run_blocking(std::move(job), rt);
  co_return size;
}

namespace {
std::optional<std::uint32_t> streamed_display(LastRequestCell& cell) {
  // Reads just the index inside the cell, without copying the whole request each period.
  return cell.with([](const std::optional<wire::StreamReq>& r) -> std::optional<std::uint32_t> {
    if (!r) return std::nullopt;
    return r->display_idx;
  });
}
}  // namespace

// The clock and the runtime are held by reference across every suspension, so both must outlive
// this coroutine.
boost::asio::awaitable<void> watch_display_mode(RestreamSender restream, std::shared_ptr<LastRequestCell> last_request,
                                                DisplaySizeLookup lookup, core::runtime::Clock& clock,
                                                core::runtime::Runtime& rt) {
  std::optional<Mode> baseline;
  for (;;) {
    co_await clock.sleep_for(kSamplePeriod);
    if (restream.is_closed()) co_return;
    const auto idx = streamed_display(*last_request);
    if (!idx) continue;
    const auto seen = co_await current_mode(lookup, *idx, rt);
    if (!seen) continue;
    const Mode candidate{*idx, seen->w, seen->h};
    // The first look, or a new display, only sets the baseline.
    if (!baseline || baseline->display_idx != *idx) {
      baseline = candidate;
      continue;
    }
    if (baseline->w == seen->w && baseline->h == seen->h) continue;
    co_await clock.sleep_for(kConfirmDelay);
    const auto again = co_await current_mode(lookup, *idx, rt);
    // Two equal looks are required. From 1920x1080, seeing 1024x768 and then 2560x1440 sends
    // nothing; the baseline stays and the next period starts over.
    if (!again || *again != *seen) continue;
    // Fetched only now, after the waits, so that the newest request is the one repeated.
    auto copy = last_request->get();
    if (!copy) continue;
    if (request_restream(baseline, candidate, std::move(*copy), restream) == Step::Stop) co_return;
  }
}

}  // namespace kestrune::app::host::mode_watch
