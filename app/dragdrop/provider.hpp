#pragma once
// The files behind a local drag of host files: the first request of a drop
// target pulls the whole host offer once into a staging folder, and every
// request then moves one pulled entry to the path the target reads. Blocking:
// called on the drag's fetch thread, never on a thread of the runtime.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/clipboard/client.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::dragdrop {

inline constexpr std::string_view kDragPhase = "drag";
inline constexpr std::string_view kFewerItems = "the other computer sent fewer items";
inline constexpr std::string_view kItemsFolder = "items";
inline constexpr std::string_view kCannotWrite = "cannot write ";
inline constexpr std::string_view kFolderJobFailed = "the staging folder could not be made";
inline constexpr std::string_view kOnRuntimeThread = "the drag's files were asked for on a thread of the runtime";

struct DragFiles {
  struct FetchResult {
    // Success: the staging folder and the pulled top-level entries in offer order.
    std::filesystem::path staging;
    std::vector<std::filesystem::path> items;
    std::optional<std::string> error;  // set: the fetch failed
  };

  core::runtime::Runtime* runtime = nullptr;  // the process's when null
  clipboard::ClipApp app;
  std::uint64_t session_id = 0;
  std::uint32_t clip = 0;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> outstanding{0};

  // Filled once by the first caller; later callers get the same result.
  std::mutex fetch_mu;
  std::optional<FetchResult> fetched;
};

// One drop target request: item `index` put at `planned`.
Result<void, std::string> provide_item(DragFiles& state, std::uint64_t index, const std::filesystem::path& planned);
// The fetch's result, running it when no call has yet.
DragFiles::FetchResult fetch_drag_files(DragFiles& state);
Result<void, std::string> place_item(const std::filesystem::path& source, const std::filesystem::path& target);
// Links are skipped (success); folders recursively; files replace the target.
std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kestrune::app::dragdrop
