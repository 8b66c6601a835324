#pragma once
// Pulling what the peer offers: one part at a time, each asked for with a
// ClipGet under a fresh transfer id and waited for until the session's file
// receiving code has stored it, with attempts, time limits, progress and
// cancel; and a whole set of files and folders from its list of files,
// created inside a destination folder and removed again when the pull fails.
// Nothing the peer's list names is ever reached through a link.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clipboard/list_check.hpp"
#include "app/file_send/routes.hpp"
#include "common/result.hpp"
#include "kestrune-core/config/manifest.hpp"

namespace kestrune::app::clipboard {

inline constexpr std::string_view kPullLogTarget = "kestrune_app::clipboard::pull";

inline constexpr int kFetchAttempts = 3;
inline constexpr auto kFetchTick = std::chrono::milliseconds(250);
inline constexpr std::uint64_t kFirstSignMs = 4000;
inline constexpr std::uint64_t kStallMs = 30000;
inline constexpr std::uint64_t kListLimit = 1024 * 1024;
inline constexpr int kFreeNameTries = 1000;

inline constexpr std::string_view kNoAnswer = "no answer from the other computer";
inline constexpr std::string_view kPullCancelled = "cancelled";
inline constexpr std::string_view kSessionEnded = "the session ended";
inline constexpr std::string_view kTransferStopped = "the transfer stopped";
inline constexpr std::string_view kFileBeforeFolder = "a file comes before its folder";
inline constexpr std::string_view kNoFreeFileName = "no free file name";
inline constexpr std::string_view kPartStays = "clipboard: a part of a failed pull stays";

// Where the session's message handling leaves a failure the peer reported.
struct PullErrorSlot {
  std::mutex mu;
  std::optional<std::string> text;
};
using PullProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a pull of the peer's offer is given.
struct PullContext {
  file_send::SessionSender queue;  // requests go out here; it also names the session
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const PullProgress> progress;  // may be empty
  std::shared_ptr<PullErrorSlot> error = std::make_shared<PullErrorSlot>();
  std::uint64_t total = 0;  // the offer's announced size
  std::uint32_t clip = 0;   // the offer's id on the peer
};

struct PartRequest {
  std::optional<std::uint64_t> expected_size;
  std::filesystem::path folder;
  std::string name;
  std::uint64_t limit = 0;
  std::uint64_t progress_base = 0;
  std::uint32_t index = 0;
};

using FetchResult = Result<std::filesystem::path, std::string>;
using PullResult = Result<std::vector<std::filesystem::path>, std::string>;

// The text in the error slot, if any; the slot is left empty.
std::optional<std::string> take_pull_error(const PullContext& ctx);

// One part into `request.folder`: the stored file's path or why not.
boost::asio::awaitable<FetchResult> fetch_part(const PullContext& ctx, PartRequest request);

// The whole set into `dest` (its list of files goes through `work`, which may
// be `dest`): the top-level paths made, in list order. The caller keeps
// both folders alive during the call.
boost::asio::awaitable<PullResult> pull_to_folder(std::filesystem::path dest, std::filesystem::path work,
                                                  const PullContext& ctx);

namespace pull {

// A new empty file `name` in `folder`, or "name (n).ext" when taken, zone-marked.
Result<std::filesystem::path, std::string> create_empty_file(const std::filesystem::path& folder,
                                                             std::string_view name);

}  // namespace pull
}  // namespace kestrune::app::clipboard
