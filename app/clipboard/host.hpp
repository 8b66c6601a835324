#pragma once
// The host's side of a session's clipboard: one handler per accepted session
// that takes the viewer's clipboard and drag messages, the one "clip-watch"
// thread that offers the host clipboard's changes to every watching session,
// and the paste of a viewer's item into the host clipboard. A process-wide
// record of what the peers already know keeps the watch from offering back
// what a viewer has just put here.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/clipboard/model.hpp"
#include "app/clipboard/offers.hpp"
#include "app/file_send/routes.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::core::runtime {
class Runtime;
}
namespace kestrune::app::host {
class HostInputPort;
}

namespace kestrune::app::clipboard {

inline constexpr std::string_view kHostLogTarget = "kestrune_app::clipboard::host";

inline constexpr std::string_view kWatchThreadName = "clip-watch";
inline constexpr std::string_view kWatchStarts = "clipboard: the watch of the host clipboard starts";
inline constexpr std::string_view kWatchStops = "clipboard: the watch of the host clipboard stops";
inline constexpr std::string_view kChangeDoesNotGo = "clipboard: a change of the host clipboard does not go";
inline constexpr std::string_view kChangeOffered = "clipboard: the host clipboard changed, offer it";
// Formats of fmt.
inline constexpr std::string_view kTextDescription = "clipboard text ({} characters)";
inline constexpr std::string_view kImageDescription = "clipboard image {}×{}";
inline constexpr std::string_view kAccessKindGet = "get";

inline constexpr auto kWatchTick = std::chrono::milliseconds(300);
inline constexpr auto kSettleAfterChange = std::chrono::milliseconds(100);
// Without a change count the content is read on every fourth tick: the
// poll counter grows by a tick's length while it is below this.
inline constexpr std::uint32_t kPollSkipBelowMs = 700;
inline constexpr std::uint32_t kPollStepMs = 300;

// Why the session may not use the clipboard; none while it may.
using Refusal = std::function<std::optional<std::string>()>;
using SharedRefusal = std::shared_ptr<const Refusal>;
// Whether the session may use files.
using FilesRight = std::function<bool()>;
using SharedFilesRight = std::shared_ptr<const FilesRight>;

struct WatchEntry {
  std::string peer;
  file_send::SessionSender queue;
  SharedRefusal refusal;
  SharedFilesRight files;
  std::shared_ptr<OfferStore> store;
  bool watching = false;
};

struct WatchTable {
  std::mutex mu;  // guards entries; taken before the session registry's lock, never after it
  std::unordered_map<std::uint64_t, WatchEntry> entries;  // by session id, which the host draws
};
WatchTable& watch_table();

// What the peers already know of the host clipboard.
struct LastHostClip {
  std::mutex mu;  // guards both fields; never held across a read of the clipboard
  std::optional<std::uint64_t> fingerprint;
  std::optional<std::uint32_t> sequence;  // the change count right after our own last write
};
LastHostClip& last_host_clip();

// True from the start of a watch thread until it ends.
std::atomic<bool>& watch_running();

// One session's paste (or drop) bookkeeping.
struct PasteState {
  std::mutex mu;  // guards both fields; never held across a wait
  std::optional<std::uint32_t> current;
  std::set<std::uint32_t> seen;
};

// At most two host-side pulls of viewer items run at a time, over all
// sessions; taken without waiting.
inline constexpr std::ptrdiff_t kHostPullPermits = 2;
class PullPermit {
 public:
  explicit PullPermit(std::counting_semaphore<kHostPullPermits>& pool) : pool_(&pool) {}
  PullPermit(PullPermit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  PullPermit& operator=(PullPermit&&) = delete;
  PullPermit(const PullPermit&) = delete;
  ~PullPermit() {
    if (pool_) pool_->release();
  }

 private:
  std::counting_semaphore<kHostPullPermits>* pool_;
};
std::counting_semaphore<kHostPullPermits>& host_pull_permits();
std::optional<PullPermit> try_host_pull_permit();

// What the host side of a drag is handed, unchanged.
struct DragHostContext {
  shell::AppHandle app;
  std::string peer;
  file_send::SessionSender queue;
  SharedRefusal refusal;
  std::shared_ptr<OfferStore> store;
  std::shared_ptr<PasteState> paste;
  std::shared_ptr<host::HostInputPort> input;
  std::uint64_t sid = 0;
  // Asked again after a drop's pull: the right may go while it runs.
  SharedFilesRight files;
};

// One accepted session's clipboard handler; its end removes the session
// from the watch. A paste still running keeps its own shares.
class HostClipHandler {
 public:
  HostClipHandler() = default;
  HostClipHandler(const HostClipHandler&) = delete;
  HostClipHandler& operator=(const HostClipHandler&) = delete;
  ~HostClipHandler();

  shell::AppHandle app;
  std::string peer;
  SharedRefusal refusal;
  std::shared_ptr<OfferStore> store;
  SharedFilesRight files;
  file_send::SessionSender queue;
  std::shared_ptr<PasteState> paste;
  std::shared_ptr<DragHostContext> drag;
  std::uint64_t sid = 0;
  // Where paste tasks run; the process's when null.
  core::runtime::Runtime* runtime = nullptr;
};

std::unique_ptr<HostClipHandler> host_setup(shell::AppHandle app, std::string peer, std::uint64_t sid,
                                            const file_send::SessionSender& queue, Refusal refusal,
                                            FilesRight files, std::shared_ptr<host::HostInputPort> input);
// One data message of the viewer; never waits.
void host_handle(HostClipHandler& handler, core::service::wire::DataMsg message);
void host_forget(std::uint64_t sid);

void set_watch(std::uint64_t sid, bool on);
void start_watch();
bool anyone_watching();
// The thread's body.
void watch_loop();

// The viewer's text, about to land in the host clipboard, is known to it.
void note_own_text(std::string_view text);
// Blocking: writes the item and records it as our own.
Result<Unit, std::string> write_host_clipboard(const ClipItem& item);
void emit_fs_access(std::string_view peer, std::uint64_t sid, std::string_view path);

// The description of a content for the host's user; none for files.
std::optional<std::string> describe_for_access(const ClipItem& item);
// What the watch may offer of copied files: nothing under the host user's
// secret folders.
PathFilter host_path_filter();

// --- the paste of a viewer's item ---

inline constexpr std::string_view kNoFilesRight = "Your access to this computer does not include files.";
inline constexpr std::string_view kPasteInProgress = "a paste of this session is in progress";
inline constexpr std::string_view kNoPermitFree = "the host gets other pastes now, try again";
inline constexpr std::string_view kImageTooLarge = "the image is too large";
inline constexpr std::string_view kTooManyFiles = "too many files, or too large";
inline constexpr std::string_view kPasteTextTooLong = "the text is too long";
inline constexpr std::string_view kTextNotUtf8 = "the text is not UTF-8";
inline constexpr std::string_view kPasteFailed = "clipboard: a paste from the client failed";
inline constexpr std::string_view kNoLocalDataFolder = "the application's local data folder is unknown";
inline constexpr std::string_view kPasteFolderName = "clipboard";
inline constexpr std::string_view kClipboardNoticeKind = "clipboard";
inline constexpr std::string_view kTextDetail = "text";
// Formats of fmt.
inline constexpr std::string_view kImageDetail = "image {}×{}";
inline constexpr std::string_view kFilesDetail = "{} files";

inline constexpr std::uint64_t kPasteImageLimit = 16'777'216;
inline constexpr std::uint64_t kPasteTextLimit = 1'048'576;
inline constexpr std::uint32_t kPasteMaxFiles = 1000;
inline constexpr std::uint64_t kPasteFilesLimit = 2'147'483'648ULL;
inline constexpr std::size_t kPasteKeepFolders = 3;
inline constexpr auto kSeenHold = std::chrono::seconds(10);

struct PullContext;

// The admission of a ClipOffer with paste set.
void admit_paste(HostClipHandler& handler, const core::service::wire::ClipOffer& offer);

// One part of the viewer's offer into memory, through a private folder that
// is always removed.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, std::string>> fetch_single_part(
    const PullContext& ctx, std::string name, std::uint64_t expected_size, std::uint64_t limit);

// The application's local data folder joined with `name`.
Result<std::filesystem::path, std::string> paste_dir(const shell::AppHandle& app, std::string_view name);

}  // namespace kestrune::app::clipboard
