#pragma once
// The viewer's drag and drop in a play session: local files dropped on the
// video go to the host as an offer it pulls; host files dragged out of the
// video become a local drag whose files are pulled only when a drop target
// takes them, and the drag's end is told to the host once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/clipboard/client.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/dragdrop/provider.hpp"
#include "app/dragdrop/win/local.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::dragdrop {

namespace wire = core::service::wire;

inline constexpr std::string_view kClientLogTarget = "kestrune_app::dragdrop::client";
inline constexpr std::string_view kFilesDropped = "drag: files dropped on the video";
inline constexpr std::string_view kNoDragAnswer = "drag: no answer of the host to a drag out";
inline constexpr std::string_view kHostDragsFiles = "drag: the host drags files, a local drag can start";
inline constexpr std::string_view kUiDidNotEnd = "drag: the UI did not end a drag out; the host cancels it";

inline constexpr std::string_view kNoDropFeature = "the other computer cannot take a drop of files";
inline constexpr std::string_view kDropViewOnly = "the host allows viewing only";
inline constexpr std::string_view kBadDropPoint = "a bad drop point";
inline constexpr std::string_view kNoMainThread = "the main thread cannot be reached";

inline constexpr std::string_view kDropPhase = "drop";
inline constexpr std::string_view kPreparePhase = "prepare";
inline constexpr std::string_view kDragOutStarted = "drag-out-started";
inline constexpr std::string_view kDragOutEnded = "drag-out-ended";
inline constexpr std::string_view kDragOutFolder = "drag-out";
inline constexpr std::size_t kDragFoldersKept = 3;

inline constexpr auto kOfferWait = std::chrono::seconds(2);
inline constexpr auto kEndWait = std::chrono::seconds(3);
inline constexpr std::size_t kMaxDragNames = 32;
inline constexpr std::uint64_t kMaxDragTotal = 2147483648ull;
inline constexpr std::uint32_t kMaxDragCount = 1000;

// clip-progress to every window, never held back.
void emit_clip_progress(const clipboard::ClipApp& app, std::uint64_t id, std::string_view phase, std::uint64_t done,
                        std::uint64_t total);

// null (success) or the failure text, also told by the run's one clip-done.
core::runtime::Task<Result<Unit, std::string>> drop_files(clipboard::ClipApp app, std::uint64_t id,
                                                          std::vector<std::string> paths, double x, double y);

// --- the exchange of a drag out
struct CheckedOffer {
  std::vector<std::string> names;  // safe display forms, unique
  std::vector<bool> folders;
};
std::optional<CheckedOffer> check_drag_offer(std::uint32_t clip, std::uint32_t count, std::uint64_t total,
                                             const std::vector<std::string>& names, const std::vector<bool>& folders);
// Unique in full Unicode lower case; a repeat becomes "stem (n).ext".
std::vector<std::string> unique_names(const std::vector<std::string>& names);

using DragOfferSender = core::runtime::OneshotSender<wire::DragOffer>;
// The sender that was replaced, if any.
std::optional<DragOfferSender> add_drag_waiter(std::uint64_t id, std::uint32_t seq, DragOfferSender sender);
std::optional<DragOfferSender> take_drag_waiter(std::uint64_t id, std::uint32_t seq);
// A host's DragOffer from the hold task; anything else is left alone.
void on_drag_offer(std::uint64_t id, const wire::DataMsg& message);
// Removes every pending end of (id, seq); true when there was one.
bool take_pending_end(std::uint64_t id, std::uint32_t seq);
void add_pending_end(std::uint64_t id, std::uint32_t seq);

std::uint32_t next_drag_seq();
std::atomic<std::uint32_t>& drag_generation();
std::optional<std::uint32_t> last_drag(std::uint64_t id);

// What a drag out reaches of the application; tests stand in for each.
struct DragApp {
  clipboard::ClipApp clip;
  core::runtime::Runtime* runtime = nullptr;  // the process's when null
  // Runs `closure` on the main thread later; the error text when it cannot.
  std::function<Result<void, std::string>(std::function<void()> closure)> run_on_main;
  // Our window that is active now; null when none of ours is.
  std::function<std::shared_ptr<platform::webview::Window>()> active_window;
  // The local drag, on the main thread (win::local_drag::start when empty).
  std::function<void(win::local_drag::LocalDragInputs)> local_drag;
};

struct LocalDragRequest {
  CheckedOffer offer;
  win::FileProvider provider;
  std::function<void()> started;
  std::function<void(bool dropped, win::local_drag::EndPoint point)> ended;
};
Result<void, std::string> start_local_drag(const DragApp& app, LocalDragRequest request);

// True: a local drag was posted; false: nothing to drag or no answer.
core::runtime::Task<Result<bool, std::string>> drag_out(DragApp app, std::uint64_t id);
core::runtime::Task<> drag_out_end(std::uint64_t id, std::uint32_t seq, bool dropped, bool release);
core::runtime::Task<> drag_out_cancel(std::uint64_t id, bool release);

DragApp drag_app(const shell::AppHandle& app);
void register_dragdrop_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::dragdrop

namespace kestrune::app::dragdrop_client {

struct StartedContext {
  clipboard::ClipApp app;
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
};
struct EndedContext {
  clipboard::ClipApp app;
  clipboard::DataQueue queue;
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
  core::runtime::Runtime* runtime = nullptr;  // where the end's time-out runs
};

void on_drag_started(const StartedContext& ctx);
void on_drag_ended(const EndedContext& ctx, bool dropped, dragdrop::win::local_drag::EndPoint point);
core::runtime::Task<> end_timeout(std::uint64_t id, clipboard::DataQueue queue, std::uint32_t seq, bool dropped);
Result<void, std::string> provide_file(const std::shared_ptr<dragdrop::DragFiles>& files, std::uint64_t index,
                                       const std::filesystem::path& planned);
// DragEnd {seq, false, false} without waiting; dropped when it cannot go.
void refuse_offer(std::uint32_t seq, clipboard::DataQueue queue);

// Callables that run their body once and then let their context go.
std::function<void()> started_callable(StartedContext ctx);
std::function<void(bool, dragdrop::win::local_drag::EndPoint)> ended_callable(EndedContext ctx);

}  // namespace kestrune::app::dragdrop_client
