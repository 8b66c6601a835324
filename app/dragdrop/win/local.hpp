#pragma once
// The viewer's local drag: host files dragged out of the video onto this
// desktop, from the shell window the pages live in. The files are fetched
// only when a drop target takes them.
//
// A known limit: a drop target waits for the data on a clock of its own
// (GTK's targets about 30 s), so a fetch that takes longer fails at the
// target while the files still arrive in the drag folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dragdrop/win/data.hpp"
#include "platform/dragdrop.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::dragdrop::win::local_drag {

inline constexpr std::string_view kLogTarget = "kestrune_app::dragdrop::win::local";
inline constexpr std::string_view kDragStarted = "drag: a local drag of files from the host started";
inline constexpr std::string_view kDragEnded = "drag: the local drag ended";
inline constexpr std::string_view kDragDidNotStart = "drag: the local drag did not start";
inline constexpr std::string_view kNoWindow = "no application window";

// The process-wide drag key: a posted drag starts only while its key is
// still the current value.
std::atomic<std::uint64_t>& drag_key();

using EndPoint = std::optional<std::pair<double, double>>;

struct LocalDragInputs {
  std::uint64_t key = 0;
  // The window of ours that was active when the drag was posted; none: no
  // window of ours was.
  std::shared_ptr<platform::webview::Window> window;
  std::vector<std::string> names;
  std::vector<bool> folders;
  FileProvider provider;
  std::function<void()> started;
  std::function<void(bool dropped, EndPoint point)> ended;
  // Where the files land; let go of with the pull folders' release.
  std::filesystem::path folder;
};

// On the main thread. The outcome comes only through the two callables.
void start(LocalDragInputs inputs, const platform::dragdrop::Desktop& desktop = {});

}  // namespace kestrune::app::dragdrop::win::local_drag
