#pragma once
// The machine's clipboard for both roles: one clipboard object for the whole
// process, made on first use, and one lock held for each single operation on
// it, so the clipboard commands and the clipboard exchange never interleave.
// Every routine here blocks: run it on the blocking pool or a thread of its
// own.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/clipboard/model.hpp"
#include "common/result.hpp"
#include "platform/clipboard.hpp"

namespace kestrune::app::clipboard {

inline constexpr std::string_view kOsTarget = "kestrune_app::clipboard::os";
inline constexpr std::string_view kImageTooManyPixels = "clipboard: the image has too many pixels, skipped";
inline constexpr std::string_view kNoFile = "no file";
// A bare web address: longer than this many bytes, starting with the prefix.
inline constexpr std::size_t kBareAddressMinBytes = 4;
inline constexpr std::string_view kBareAddressPrefix = "http";
inline constexpr std::uint64_t kMaxReadPixels = 40'000'000;

// The process-wide clipboard lock; with_access holds it.
std::mutex& clipboard_lock();
// The clipboard object; the caller holds clipboard_lock().
platform::clipboard::ClipboardAccess& access_locked();

// Runs `f` with the clipboard object, holding the lock for that one operation.
template <class F>
decltype(auto) with_access(F&& f) {
  std::scoped_lock lock(clipboard_lock());
  return std::forward<F>(f)(access_locked());
}

// Puts another clipboard object in place of the process's (a test's sim or
// a clipboard on a given display); the old one ends here.
void replace_access(std::unique_ptr<platform::clipboard::ClipboardAccess> access);

// The system's clipboard as this process opens it: the display of DISPLAY,
// with the application's PNG coding and text repair.
std::unique_ptr<platform::clipboard::ClipboardAccess> open_access(const std::optional<std::string>& display);

// Files first, then a text, then (when `images`) an image; every error reads
// as that kind being absent.
std::optional<ClipItem> read_local(bool images);
// Success, or the error text of the clipboard ("no file" for an empty list).
Result<Unit, std::string> write_local(const ClipItem& item);

}  // namespace kestrune::app::clipboard
