/*
 * Runs one drag of files that are fetched late, from the posted request to the clean-up of its
 * folder. start() checks that the drag is still wanted, then run() builds the shared LazyFiles and
 * hands the window three callbacks that keep it alive. The released callback opens the gate that
 * request_data() checks, the data callback answers through that function, and the ended callback
 * reports the result and lets go of the folder.
 */
#include "app/dragdrop/win/local.hpp"

#include <algorithm>
#include <system_error>

#include "app/clipboard/pull.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::dragdrop::win::local_drag {
namespace {

namespace fs = std::filesystem;

// Errors are swallowed: a folder that is missing or cannot be removed must not stop the drag's
// clean-up.
void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void not_started(const LocalDragInputs& in, const std::string& why) {
  core::log::info(kLogTarget, kDragDidNotStart, {{"e", why}});
  remove_folder(in.folder);
  clipboard::pull::release_folder(in.folder);
  if (in.ended) in.ended(false, std::nullopt);
}

void run(LocalDragInputs in, const platform::dragdrop::Desktop& desktop) {
  auto files = std::make_shared<LazyFiles>();
  for (const auto& name : in.names) files->planned.push_back(in.folder / name);
  files->provider = in.provider;
  core::log::info(kLogTarget, kDragStarted,
                  {{"key", in.key},
                   {"items", static_cast<std::uint64_t>(in.names.size())},
                   {"folders", static_cast<std::uint64_t>(std::count(in.folders.begin(), in.folders.end(), true))}});
  if (in.started) in.started();

  platform::webview::FileDrag drag;
  drag.data = [files, desktop](const std::function<void()>& pump) -> std::optional<std::vector<fs::path>> {
    // When the platform cannot tell where the pointer is, it counts as outside our windows, here
    // and in the released callback.
    const bool over_own = platform::dragdrop::pointer_over_own_window(desktop).value_or(false);
    auto answer = request_data(files, over_own, pump);
    if (auto* paths = std::get_if<std::vector<fs::path>>(&answer)) return *paths;
    return std::nullopt;
  };
  drag.released = [files, desktop] {
    // A drop on one of our own windows is told by the end point instead.
    if (!platform::dragdrop::pointer_over_own_window(desktop).value_or(false)) files->released.store(true);
  };
  // Copied out because the ended callback runs on its own copies and must not refer to the local
  // inputs.
  const std::uint64_t key = in.key;
  const fs::path folder = in.folder;
  auto ended = in.ended;
  drag.ended = [key, folder, ended, files](const platform::webview::FileDragEnd& end) {
    core::log::info(kLogTarget, kDragEnded,
                    {{"key", key}, {"hr", end.outcome}, {"effect", end.effect}, {"over_webview", end.point.has_value()}});
    if (ended) ended(end.dropped, end.point);
    // A dropped drag keeps its folder: the target may still be fetching into it.
    if (!end.dropped) remove_folder(folder);
    clipboard::pull::release_folder(folder);
  };
  auto begun = in.window->start_file_drag(std::move(drag));
  // The started callable has already run by now, so a caller can see started followed directly by
  // ended with false.
  if (!begun) {
    core::log::info(kLogTarget, kDragDidNotStart, {{"e", begun.error()}});
    remove_folder(in.folder);
    clipboard::pull::release_folder(in.folder);
    if (in.ended) in.ended(false, std::nullopt);
  }
}

}  // namespace

std::atomic<std::uint64_t>& drag_key() {
  static std::atomic<std::uint64_t> key{0};
  return key;
}

// A drag whose key was replaced, or whose button is already up, is dropped quietly: its folder
// goes, but neither callable runs. A missing window, by contrast, is logged and reported through
// ended.
void start(LocalDragInputs in, const platform::dragdrop::Desktop& desktop) {
  if (in.key != drag_key().load() || !platform::dragdrop::primary_button_down(desktop)) {
    remove_folder(in.folder);
    clipboard::pull::release_folder(in.folder);
    return;
  }
  if (!in.window || !in.window->native_handle()) {
    not_started(in, std::string(kNoWindow));
    return;
  }
  run(std::move(in), desktop);
}

}  // namespace kestrune::app::dragdrop::win::local_drag
