#pragma once
// The display-mode watch of a host session: while the session streams on
// the ffmpeg road it samples the streamed display's size every 1.5 s and,
// when a change lasts 0.7 s, hands the unchanged request to the serve loop's
// restream queue.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/host/serve.hpp"
#include "app/state/locked.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::host::mode_watch {

inline constexpr std::string_view kModeWatchLogTarget = "kestrune_app::host::mode_watch";
inline constexpr std::string_view kModeChangedLog = "host display mode changed -> restarting capture";
inline constexpr std::chrono::milliseconds kSamplePeriod{1500};
inline constexpr std::chrono::milliseconds kConfirmDelay{700};

struct DisplaySize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const DisplaySize&) const = default;
};
// The current size of the display with this index, or none; it may block
// (it reads the host's display list) and runs on the blocking pool.
using DisplaySizeLookup = std::function<std::optional<DisplaySize>(std::uint32_t display_idx)>;

// The size of the entry with the asked index in a display list.
DisplaySizeLookup from_display_list(std::function<std::vector<wire::DisplayInfo>()> list);
// Over the host's own display list.
DisplaySizeLookup host_display_sizes();

struct Mode {
  std::uint32_t display_idx = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Mode&) const = default;
};

// The request of the running ffmpeg stream; empty on the other roads.
using LastRequestCell = state::Locked<std::optional<wire::StreamReq>>;

enum class Step { GoOn, Stop };

// A confirmed change: logged and offered to the restream queue when it
// concerns the streamed display. Queued: the baseline becomes the candidate.
// Full: nothing changes. Closed: the watch stops. Another display: the
// baseline is cleared.
Step request_restream(std::optional<Mode>& baseline, const Mode& candidate, wire::StreamReq request,
                      RestreamSender& restream);

boost::asio::awaitable<std::optional<DisplaySize>> current_mode(const DisplaySizeLookup& lookup,
                                                                std::uint32_t display_idx,
                                                                core::runtime::Runtime& rt);

boost::asio::awaitable<void> watch_display_mode(RestreamSender restream, std::shared_ptr<LastRequestCell> last_request,
                                                DisplaySizeLookup lookup, core::runtime::Clock& clock,
                                                core::runtime::Runtime& rt);

}  // namespace kestrune::app::host::mode_watch
