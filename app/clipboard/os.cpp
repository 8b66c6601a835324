/*
 * Reads and writes the machine's clipboard through one process-wide object that is opened on first
 * use. Reads and writes go through with_access, which takes clipboard_lock() and then calls
 * access_locked(), so the object is reached with the lock held. read_local turns what is there
 * into one ClipItem, and write_local does the reverse. open_access builds the object and hands it
 * the PNG and UTF-8 conversions, among them a decoder that applies the pixel limit first.
 */
#include "app/clipboard/os.hpp"

#include <png.h>

#include <cstring>

#include "app/clipboard/encode.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::clipboard {
namespace {

namespace pc = platform::clipboard;

// Guarded by clipboard_lock().
std::unique_ptr<pc::ClipboardAccess>& slot() {
  static std::unique_ptr<pc::ClipboardAccess> access;
  return access;
}

// The size from the header alone, so an oversized picture never gets a
// pixel buffer.
Result<pc::Image, std::string> decode_for_clipboard(std::span<const std::uint8_t> png) {
  png_image header;
  // libpng wants the struct zeroed and its version set before the first read call, and refuses it
  // otherwise.
  std::memset(&header, 0, sizeof header);
  header.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&header, png.data(), png.size())) {
    std::string message = header.message;
    png_image_free(&header);
    return err(std::move(message));
  }
  const std::uint64_t w = header.width;
  const std::uint64_t h = header.height;
  png_image_free(&header);
  // Both sides are 32-bit in libpng, so the 64-bit product cannot overflow. 8000 x 5000 is exactly
  // 40,000,000 and is still decoded; 8000 x 5001 comes back as a size without pixels, to be told
  // from a real picture by the same limit.
  if (w * h > kMaxReadPixels) return pc::Image{w, h, {}};
  auto decoded = decode_image(png);
  if (!decoded) return err(std::move(decoded).error());
  return pc::Image{decoded->width, decoded->height, std::move(decoded->rgba)};
}

bool bare_web_address(std::string_view s) {
  return s.size() >= kBareAddressMinBytes && s.starts_with(kBareAddressPrefix) &&
         core::text::split_white_space(s).size() == 1 && core::text::trim(s).size() == s.size();
}

}  // namespace

std::mutex& clipboard_lock() {
  static std::mutex lock;
  return lock;
}

platform::clipboard::ClipboardAccess& access_locked() {
  auto& access = slot();
  // Also the case after replace_access with a null pointer: the next use opens the system
  // clipboard.
  if (!access) access = open_access(std::nullopt);
  return *access;
}

void replace_access(std::unique_ptr<pc::ClipboardAccess> access) {
  // Declared outside the locked block, so the old object is destroyed after the lock is released.
  std::unique_ptr<pc::ClipboardAccess> old;
  {
    std::scoped_lock lock(clipboard_lock());
    old = std::exchange(slot(), std::move(access));
  }
}

std::unique_ptr<pc::ClipboardAccess> open_access(const std::optional<std::string>& display) {
  pc::Conversions conversions;
  conversions.encode_png = [](std::uint64_t w, std::uint64_t h, std::span<const std::uint8_t> rgba) {
    return encode_png_once(w, h, rgba, PngCompression::Fast);
  };
  conversions.decode_png = decode_for_clipboard;
  conversions.valid_utf8 = [](std::string_view s) { return core::text::to_valid_utf8(s); };
  return pc::open_system_clipboard(display, std::move(conversions));
}

std::optional<ClipItem> read_local(bool images) {
  // A list that is empty or holds only empty paths counts as no files, and the text is tried next.
  if (auto files = with_access([](pc::ClipboardAccess& a) { return a.get_file_list(); })) {
    std::vector<std::filesystem::path> kept;
    for (auto& p : *files) {
      if (!p.empty()) kept.push_back(std::move(p));
    }
    if (!kept.empty()) return Files{std::move(kept)};
  }
  std::optional<std::string> fallback;
  auto text = with_access([](pc::ClipboardAccess& a) { return a.get_text(); });
  if (!text) {
    if (!images) return std::nullopt;
  } else {
    const std::string_view trimmed = core::text::trim(*text);
    if (!trimmed.empty() && !bare_web_address(trimmed)) return Text{std::move(*text)};
    if (!images) {
      if (text->empty()) return std::nullopt;
      return Text{std::move(*text)};
    }
    if (!text->empty()) fallback = std::move(*text);
  }
  auto image = with_access([](pc::ClipboardAccess& a) { return a.get_image(); });
  if (!image) {
    if (fallback) return Text{std::move(*fallback)};
    return std::nullopt;
  }
  if (image->width * image->height > kMaxReadPixels) {
    core::log::info(kOsTarget, kImageTooManyPixels, {{"w", image->width}, {"h", image->height}});
    return std::nullopt;
  }
  return Image{std::move(image->rgba), image->width, image->height};
}

Result<Unit, std::string> write_local(const ClipItem& item) {
  return std::visit(
      overloaded{
          [](const Text& t) { return with_access([&](pc::ClipboardAccess& a) { return a.set_text(t.text); }); },
          [](const Image& i) {
            return with_access([&](pc::ClipboardAccess& a) { return a.set_image(i.width, i.height, i.rgba); });
          },
          [](const Files& f) -> Result<Unit, std::string> {
            if (f.paths.empty()) return err(std::string(kNoFile));
            return with_access([&](pc::ClipboardAccess& a) { return a.set_file_list(f.paths); });
          },
      },
      item);
}

}  // namespace kestrune::app::clipboard
