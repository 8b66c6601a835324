#pragma once
// The host's side of a viewer's drag and drop: a viewer's drop pulls the
// files into a folder of our own and drops them under the host's pointer; a
// viewer's drag-out is answered with the files the host's user is dragging
// right now, as an offer the viewer pulls; the end of the viewer's drag lets
// go of the host's own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/clipboard/host.hpp"
#include "app/clipboard/offers.hpp"
#include "app/clipboard/pull_set.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "platform/dragdrop.hpp"

namespace kestrune::app::dragdrop_host {

inline constexpr std::string_view kLogTarget = "kestrune_app::dragdrop::host";

inline constexpr std::string_view kClientDragEnded = "drag: the drag of the client ended";
inline constexpr std::string_view kClientAsksForDrag = "drag: the client asks for the files of a drag";
inline constexpr std::string_view kNoOrTooManyEntries = "drag: no files, or too many top-level entries";
inline constexpr std::string_view kClientTakesDrag = "drag: the client takes the files of a drag";
inline constexpr std::string_view kDragFilesDoNotGo = "drag: the files of the drag of this computer do not go";
inline constexpr std::string_view kDropFailed = "drag: a drop from the client failed";

inline constexpr std::string_view kBadDropPoint = "a bad drop point";
inline constexpr std::string_view kNothingTookFiles = "nothing at that place took the files";
inline constexpr std::string_view kDropFolderName = "drops";
inline constexpr std::string_view kDropNoticeKind = "drop";

inline constexpr std::uint32_t kEscapeKey = 1;
inline constexpr std::uint8_t kLeftButton = 0;
inline constexpr auto kReleasePause = std::chrono::milliseconds(100);
inline constexpr auto kSettleBeforeDrop = std::chrono::milliseconds(60);

// What the tasks run on and the desktop calls' options; tests change them.
struct DragHostOptions {
  core::runtime::Runtime* runtime = nullptr;  // the process's when null
  platform::dragdrop::ProbeOptions probe;
  platform::dragdrop::DropOptions drop;
};

// DropFiles, DragOut and DragEnd of a session allowed files; anything else
// is left alone. Never waits.
void handle_message(const std::shared_ptr<clipboard::DragHostContext>& ctx,
                    const core::service::wire::DataMsg& message, const DragHostOptions& options = {});
// The same on the handler's runtime.
void handle_message(const std::shared_ptr<clipboard::DragHostContext>& ctx,
                    const core::service::wire::DataMsg& message, core::runtime::Runtime* runtime);

// Blocking: the files being dragged on this desktop as an offer (sensitive
// paths left out), none while nothing is dragged, or an error text.
Result<std::optional<clipboard::Offer>, std::string> probe_offer(const platform::dragdrop::ProbeOptions& options = {});
// Registers the offer with the session; none without top-level entries or
// with more than 32.
std::optional<core::service::wire::DragOffer> offer_drag(const clipboard::DragHostContext& ctx, std::uint32_t seq,
                                                         clipboard::Offer offer);
// Blocking: with release, Escape and the left button's release through the
// session's input (so only while it may control), then the probe closes.
void end_client_drag(const std::shared_ptr<host::HostInputPort>& input, bool release);

std::shared_ptr<std::atomic<bool>> fresh_cancel_flag();
std::shared_ptr<clipboard::PullErrorSlot> fresh_error_slot();

// One answer per DragOut: the offer, or the empty one.
core::runtime::Task<> serve_drag_out(std::shared_ptr<clipboard::DragHostContext> ctx, std::uint32_t seq,
                                     core::service::wire::DragOffer empty, DragHostOptions options);
// One accepted DropFiles, answered with ClipDone; its clip leaves the
// session's seen set 10 s after the answer.
core::runtime::Task<> serve_drop(std::shared_ptr<clipboard::DragHostContext> ctx, std::uint32_t clip, double x,
                                 double y, std::uint32_t count, std::uint64_t total, DragHostOptions options);

}  // namespace kestrune::app::dragdrop_host
