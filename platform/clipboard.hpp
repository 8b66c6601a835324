#pragma once
// The machine's clipboard: text, images and file lists in and out, and a
// change counter. Every call blocks for a bounded time; callers run it off
// the runtime's worker threads and serialise it with the application's
// clipboard lock.
//
// On X11 the content we write lives in our own process (a selection owner
// thread answers the other programs' requests); it is lost when the process
// exits, since nothing hands it over to a clipboard manager.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::clipboard {

// The five kinds of failure, with the texts the application passes on as
// they are.
inline constexpr std::string_view kNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kHeldByOther = "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kConversionFailed =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
inline constexpr std::string_view kUnknownPrefix = "Unknown error while interacting with the clipboard: ";

enum class ErrorKind : std::uint8_t { NotAvailable, NotSupported, HeldByOther, ConversionFailed, Unknown };
// The text of a failure; `detail` is the system's description, used by Unknown only.
std::string error_text(ErrorKind kind, std::string_view detail = {});

struct Image {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // width × height × 4 bytes of RGBA, rows top to bottom; empty when the
  // image is larger than the reader may decode (its size is still told).
  std::vector<std::uint8_t> rgba;
};

// The conversions the application owns, handed to the real clipboard: PNG
// both ways and the repair of text that is not valid UTF-8.
struct Conversions {
  // RGBA to PNG with the encoder's fast setting; an error text on failure.
  std::function<Result<std::vector<std::uint8_t>, std::string>(std::uint64_t width, std::uint64_t height,
                                                                 std::span<const std::uint8_t> rgba)>
      encode_png;
  // PNG bytes to RGBA. An image over the pixel limit answers its size with
  // no pixels, found from the header before any pixel buffer exists.
  std::function<Result<Image, std::string>(std::span<const std::uint8_t> png)> decode_png;
  // Any bytes to valid UTF-8 (each invalid sequence becomes U+FFFD).
  std::function<std::string(std::string_view)> valid_utf8;
};

using Error = std::string;

class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;

  virtual Result<std::vector<std::filesystem::path>, Error> get_file_list() = 0;
  virtual Result<std::string, Error> get_text() = 0;
  virtual Result<Image, Error> get_image() = 0;
  virtual Result<Unit, Error> set_text(std::string_view text) = 0;
  virtual Result<Unit, Error> set_image(std::uint64_t width, std::uint64_t height,
                                        std::span<const std::uint8_t> rgba) = 0;
  // Offered as files to copy (not to move).
  virtual Result<Unit, Error> set_file_list(std::span<const std::filesystem::path> paths) = 0;
  // Grows by one whenever the clipboard's owner changes; a write of ours is
  // counted before the write returns. None when the system gives no count.
  virtual std::optional<std::uint32_t> change_count() = 0;
  // The forms this reader asked other programs for, oldest first (the last
  // 64), so a caller can tell what a read did.
  virtual std::vector<std::string> asked_targets() = 0;
};

// The machine's clipboard on `display` (DISPLAY when none). Never fails:
// without a display every call answers the "not supported" text.
std::unique_ptr<ClipboardAccess> open_system_clipboard(const std::optional<std::string>& display,
                                                       Conversions conversions);

// File lists as X11 and file managers exchange them (text/uri-list).
// file:// URIs with every byte of a path outside the unreserved set
// percent-encoded (the separators stay), CRLF after each.
std::string uri_list_from_paths(std::span<const std::filesystem::path> paths);
// The paths of the file URIs of a list (empty or "localhost" host only),
// percent-decoded to the bytes they stand for; other lines are skipped.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list);

}  // namespace kestrune::platform::clipboard
